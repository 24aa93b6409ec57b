#include "productivity/cache.h"

#include <algorithm>

#include "net/backend_error.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/uuid.h"
#include "productivity/local_state.h"

namespace parlino::productivity {
namespace {

constexpr std::size_t kMaxSnapshotTextBytes = 67'108'864;
constexpr std::size_t kMaxServiceCodeBytes = 80;

// 1 to 80 bytes of ASCII letters, digits and "_": a code the service names that may be stored.
bool storable_code(const std::optional<std::string>& code) {
  return code && !code->empty() && code->size() <= kMaxServiceCodeBytes && std::ranges::all_of(*code, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// The seed applies once: neither side ever stored settings and this device chose no cleanup (the
// caller also checks that no queued change carries settings yet).
bool seed_candidate(const WritingSettings& cached, const WritingSettings& answered) {
  return answered.version == 0 && cached.version == 0 && cached.cleanup_mode == CleanupMode::Raw;
}

// Writes the cleanup mode of `cached` with the queued operations laid over it: the last queued
// settings change decides, as it would in LocalState::effective.
Result<void> mirror_over(sqlite::Connection& connection, std::string_view account, CleanupMode cached) {
  const auto queued = PARLINO_TRY(last_queued_settings(connection, account));
  const CleanupMode mode = queued ? queued->cleanup_mode : cached;
  const std::string_view value = mode == CleanupMode::Raw ? "false" : "true";
  auto upsert = PARLINO_TRY(
      connection.prepare("INSERT INTO settings(key,value) VALUES('voice_cleanup_enabled',?1) "
                         "ON CONFLICT(key) DO UPDATE SET value=excluded.value WHERE settings.value!=excluded.value"));
  PARLINO_TRY(upsert.bind_all(value));
  return upsert.run();
}

}  // namespace

std::string now() { return format_rfc3339(wall_now()); }

std::string payload_hash(std::string_view payload) { return sha256::hex(payload); }

namespace {

// save_server of a checked snapshot; `stored_revision`, when the caller knows the row's, stands
// for the one the row's text holds.
Result<void> store_server(sqlite::Connection& connection, std::string_view account, const CheckedSnapshot& snapshot,
                          std::optional<std::int64_t> stored_revision = {}) {
  if (snapshot.json.size() > kMaxSnapshotTextBytes) return fail(ProductivityFailure{kInvalidResponse});
  if (!stored_revision) {
    auto stored = PARLINO_TRY(
        connection.prepare("SELECT json_extract(snapshot_json,'$.revision') FROM productivity_cache WHERE account=?1"));
    PARLINO_TRY(stored.bind_all(account));
    if (PARLINO_TRY(stored.step())) stored_revision = PARLINO_TRY(stored.int64(0));
  }
  if (stored_revision && snapshot.revision < *stored_revision) return fail(ProductivityFailure{kStaleResponse});
  auto upsert = PARLINO_TRY(connection.prepare(
      "INSERT INTO productivity_cache(account,snapshot_json,last_synced_at,last_error_code) VALUES(?1,?2,?3,NULL) "
      "ON CONFLICT(account) DO UPDATE SET snapshot_json=excluded.snapshot_json,"
      "last_synced_at=excluded.last_synced_at,last_error_code=NULL"));
  PARLINO_TRY(upsert.bind_all(account, snapshot.json, now()));
  return upsert.run();
}

// The cached snapshot's settings, and its revision when that is known without reading the text.
struct CachedRow {
  WritingSettings settings;
  std::optional<std::int64_t> revision;
};

// Those of `previous` while the row holds its text, otherwise the settings of the row read and
// checked as load_local does.
Result<CachedRow> cached_row(sqlite::Connection& connection, std::string_view account,
                             const CheckedSnapshot* previous) {
  if (previous) {
    auto same = PARLINO_TRY(connection.prepare("SELECT snapshot_json=?2 FROM productivity_cache WHERE account=?1"));
    PARLINO_TRY(same.bind_all(account, previous->json));
    if (PARLINO_TRY(same.step()) && PARLINO_TRY(same.int64(0)) == 1) return CachedRow{previous->settings, previous->revision};
  }
  return CachedRow{PARLINO_TRY(load_cache(connection, account)).snapshot.settings, std::nullopt};
}

}  // namespace

Result<void> save_server(sqlite::Connection& connection, std::string_view account, const CloudSnapshot& snapshot) {
  const auto stored = checked(snapshot);
  if (!stored) return fail(ProductivityFailure{kInvalidResponse});
  return store_server(connection, account, *stored);
}

std::string sync_error_code(const Error& failure) {
  const auto* http = failure.find<net::BackendHttpError>();
  if (!http || http->status == 404) return std::string(kOffline);
  if (storable_code(http->code)) return *http->code;
  switch (http->status) {
    case 401:
    case 403:
    case 408:
    case 429: return std::string(kOffline);
    default: break;
  }
  if (http->status >= 400 && http->status <= 499) return std::string(kRemoteRejected);
  return std::string(kOffline);
}

Result<void> record_sync_error(sqlite::Connection& connection, std::string_view account, const Error& failure) {
  const std::string code = sync_error_code(failure);
  return write_transaction(connection, [&]() -> Result<void> {
    const auto local = PARLINO_TRY(load_local(connection, account));
    auto upsert = PARLINO_TRY(
        connection.prepare("INSERT INTO productivity_cache(account,snapshot_json,last_error_code) VALUES(?1,?2,?3) "
                           "ON CONFLICT(account) DO UPDATE SET last_error_code=excluded.last_error_code"));
    PARLINO_TRY(upsert.bind_all(account, write_snapshot(local.snapshot), code));
    return upsert.run();
  });
}

Result<void> insert_operation(sqlite::Connection& connection, std::string_view account, const SyncRequest& request) {
  const std::string payload = write_request(request);
  auto insert = PARLINO_TRY(connection.prepare(
      "INSERT INTO productivity_operations(account,operation_id,payload_json,payload_hash,status,created_at) "
      "VALUES(?1,?2,?3,?4,'pending',?5)"));
  PARLINO_TRY(insert.bind_all(account, request.operation_id, payload, payload_hash(payload), now()));
  return insert.run();
}

Result<void> commit_server_snapshot(sqlite::Connection& connection, std::string_view account,
                                    const CheckedSnapshot& snapshot,
                                    const std::optional<std::string>& applied_operation_id,
                                    const CheckedSnapshot* previous) {
  // No step reads the whole queue, nor the cached snapshot that the commit before left.
  return write_transaction(connection, [&]() -> Result<void> {
    const auto row = PARLINO_TRY(cached_row(connection, account, previous));
    const auto& cached = row.settings;
    if (seed_candidate(cached, snapshot.settings) && !PARLINO_TRY(last_queued_settings(connection, account))) {
      auto profile = cached.profile();
      profile.cleanup_mode = CleanupMode::Raw;
      SyncRequest seed{Uuid::new_v4().to_string(), {Mutation{SettingsMutation{0, std::move(profile)}}}};
      PARLINO_TRY(insert_operation(connection, account, seed));
    }
    PARLINO_TRY(store_server(connection, account, snapshot, row.revision));
    if (applied_operation_id) {
      auto applied = PARLINO_TRY(
          connection.prepare("UPDATE productivity_operations SET status='applied',payload_json='',error_code=NULL "
                             "WHERE account=?1 AND operation_id=?2"));
      PARLINO_TRY(applied.bind_all(account, *applied_operation_id));
      PARLINO_TRY(applied.run());
    }
    return mirror_over(connection, account, snapshot.settings.cleanup_mode);
  });
}

Result<void> mirror_cleanup_setting(sqlite::Connection& connection, std::string_view account) {
  const auto cached = PARLINO_TRY(load_cache(connection, account));
  return mirror_over(connection, account, cached.snapshot.settings.cleanup_mode);
}

}  // namespace parlino::productivity
