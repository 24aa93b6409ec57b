/*
 * Builds an account's view from the cache row and the queued rows, and derives the effective
 * toolkit, the page state and the frozen rules from it. Stored JSON passes a size check, parsing
 * and validation or normalisation before use, and one bad row fails the whole load instead of
 * being skipped. The functions here only read and open no transaction, so a caller that needs
 * several reads to agree must hold one itself.
 */
#include "productivity/local_state.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>


#include <nlohmann/json.hpp>

#include "productivity/rules.h"

namespace parlino::productivity {
namespace {

// 64 MiB for a snapshot and 1 MiB for a payload, in bytes of JSON text; both are tested before the
// text is parsed.
constexpr std::size_t kMaxSnapshotBytes = 67'108'864;
constexpr std::size_t kMaxPayloadBytes = 1'048'576;

std::unexpected<Error> invalid_cache() { return fail(ProductivityFailure{kInvalidCache}); }

// Keeps the key in the output with a JSON null instead of leaving it out.
nlohmann::json nullable(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nullptr; }

// Revision 0, formal, no snippets, transforms or tombstones; raw only for the first account of a
// device whose cleanup was switched off.
Result<CloudSnapshot> default_snapshot(sqlite::Connection& connection) {
  CloudSnapshot snapshot;
  auto any = PARLINO_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM productivity_cache)"));
  // Asks for a row of any account, not of this one. With cleanup switched off, the first account
  // therefore starts raw, and an account that is loaded after some row exists starts with the
  // usual mode.
  const bool any_cached = PARLINO_TRY(any.step()) && PARLINO_TRY(any.int64(0)) != 0;
  auto setting = PARLINO_TRY(connection.prepare("SELECT value FROM settings WHERE key='voice_cleanup_enabled'"));
  std::optional<std::string> cleanup;
  // A missing row and a NULL value both leave `cleanup` empty, which does not equal "false", so
  // the default mode stays.
  if (PARLINO_TRY(setting.step())) cleanup = PARLINO_TRY(setting.optional_text(0));
  if (!any_cached && cleanup == std::optional<std::string>("false")) snapshot.settings.cleanup_mode = CleanupMode::Raw;
  return snapshot;
}

}  // namespace

CloudSnapshot LocalState::effective() const {
  // Mutations go on in queue order, so for an entity changed twice the later change is laid over
  // the earlier.
  Overlay overlay(snapshot);
  for (const auto& operation : operations)
    for (const auto& mutation : operation.mutations) overlay.apply(mutation);
  CloudSnapshot out = std::move(overlay).take();
  // The id settles equal times, so the order does not depend on how the overlay arranged the list.
  // `freeze` relies on a steady order, since it cuts the list at a maximum.
  std::ranges::stable_sort(out.snippets, [](const Snippet& a, const Snippet& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  std::ranges::stable_sort(out.transforms, [](const Transform& a, const Transform& b) {
    return std::tie(a.sort_order, a.created_at, a.id) < std::tie(b.sort_order, b.created_at, b.id);
  });
  return out;
}

nlohmann::json LocalState::value(std::uint64_t account_revision, bool syncing) const {
  nlohmann::json state = effective();
  nlohmann::json conflicts = nlohmann::json::array();
  for (const auto& operation : operations) {
    if (operation.status != "conflict") continue;
    conflicts.push_back({{"operation_id", operation.operation_id},
                         {"mutations", operation.mutations},
                         {"error_code", nullable(operation.error_code)}});
  }
  // The order of the tests is the precedence. Three queued operations with the last error
  // "offline" show as "offline", not "pending"; during a sync they show as "syncing", and one
  // conflict outranks all of that. An account that has never synced is "pending" even with an
  // empty queue.
  std::string_view status = "synced";
  if (!conflicts.empty())
    status = "conflict";
  else if (syncing)
    status = "syncing";
  else if (last_error_code)
    status = *last_error_code == "offline" ? "offline" : "error";
  else if (!operations.empty() || !last_synced_at)
    status = "pending";
  state["account_revision"] = account_revision;
  state["conflicts"] = std::move(conflicts);
  // The count includes the operations in conflict, and the last error code is reported whatever
  // the status says.
  state["sync"] = {{"status", status},
                   {"pending_operations", operations.size()},
                   {"last_synced_at", nullable(last_synced_at)},
                   {"error_code", nullable(last_error_code)}};
  return state;
}

namespace {

Result<void> load_cached(sqlite::Connection& connection, std::string_view account, LocalState& state) {
  auto cached = PARLINO_TRY(connection.prepare(
      "SELECT snapshot_json,last_synced_at,last_error_code FROM productivity_cache WHERE account=?1"));
  PARLINO_TRY(cached.bind_all(account));
  if (PARLINO_TRY(cached.step())) {
    const auto json = PARLINO_TRY(cached.text(0));
    if (json.size() > kMaxSnapshotBytes) return invalid_cache();
    auto snapshot = read_snapshot(json);
    // A snapshot that parses but breaks the toolkit's rules is refused like an unreadable one,
    // before anything is put into `state`.
    if (!snapshot || !snapshot->validate()) return invalid_cache();
    state.snapshot = std::move(*snapshot);
    state.last_synced_at = PARLINO_TRY(cached.optional_text(1));
    state.last_error_code = PARLINO_TRY(cached.optional_text(2));
  } else {
    // The sync fields stay empty here. An empty `last_synced_at` is how `value` and
    // `enqueue_operation` recognise an account that has not synced.
    state.snapshot = PARLINO_TRY(default_snapshot(connection));
  }
  return {};
}

// The queue in order, and its head alone: the first pending and the first conflicted operation,
// each found by the index, and the earlier of the two, so that no query sorts the whole queue.
constexpr std::string_view kQueueQuery =
    "SELECT payload_json,status,error_code FROM productivity_operations "
    "WHERE account=?1 AND status IN ('pending','conflict') ORDER BY sequence";
// SQLite takes no ORDER BY or LIMIT on a single arm of a UNION ALL, hence the wrapping SELECTs.
// The outer sort sees two rows at most: with pending 7 and conflict 5 it returns 5.
constexpr std::string_view kHeadQuery =
    "SELECT payload_json,status,error_code FROM ("
    "SELECT * FROM (SELECT sequence,payload_json,status,error_code FROM productivity_operations "
    "WHERE account=?1 AND status='pending' ORDER BY sequence LIMIT 1) UNION ALL "
    "SELECT * FROM (SELECT sequence,payload_json,status,error_code FROM productivity_operations "
    "WHERE account=?1 AND status='conflict' ORDER BY sequence LIMIT 1)) ORDER BY sequence LIMIT 1";

// The operations that `query` lists for `account`, each read back and normalised.
Result<std::vector<PendingOperation>> queued_operations(sqlite::Connection& connection, std::string_view account,
                                                        std::string_view query) {
  // Both queries must give payload, status and error code in this order, as the columns are read
  // by position.
  auto queue = PARLINO_TRY(connection.prepare(query));
  PARLINO_TRY(queue.bind_all(account));
  std::vector<PendingOperation> out;
  while (PARLINO_TRY(queue.step())) {
    const auto payload = PARLINO_TRY(queue.text(0));
    if (payload.size() > kMaxPayloadBytes) return invalid_cache();
    auto request = read_request(payload);
    if (!request || !request->normalize()) return invalid_cache();
    auto status = PARLINO_TRY(queue.text(1));
    auto error_code = PARLINO_TRY(queue.optional_text(2));
    // The id is taken from the payload, not from a column. `resolve_queued_conflict` updates the
    // row by it, so the stored payload and the `operation_id` column have to agree.
    out.push_back(PendingOperation{std::move(request->operation_id), std::move(request->mutations),
                                   std::move(status), std::move(error_code)});
  }
  return out;
}

}  // namespace

Result<LocalState> load_local(sqlite::Connection& connection, std::string_view account) {
  LocalState state;
  PARLINO_TRY(load_cached(connection, account, state));
  // A second query after the cache row: without a surrounding transaction, another connection
  // could change the queue between the two.
  state.operations = PARLINO_TRY(queued_operations(connection, account, kQueueQuery));
  return state;
}

Result<LocalState> load_cache(sqlite::Connection& connection, std::string_view account) {
  LocalState state;
  PARLINO_TRY(load_cached(connection, account, state));
  return state;
}

Result<std::optional<PendingOperation>> load_head(sqlite::Connection& connection, std::string_view account) {
  auto head = PARLINO_TRY(queued_operations(connection, account, kHeadQuery));
  if (head.empty()) return std::nullopt;
  return std::move(head.front());
}

Result<std::optional<CleanupProfile>> last_queued_settings(sqlite::Connection& connection, std::string_view account) {
  // A settings change is written with the kind "settings", so only the operations whose text holds
  // that string are read, newest first, until one carries one; the partial index
  // idx_productivity_settings holds just those rows, so the search does not grow with the queue.
  auto candidates = PARLINO_TRY(connection.prepare(
      "SELECT payload_json FROM productivity_operations WHERE account=?1 AND status IN ('pending','conflict') "
      "AND instr(payload_json,'\"settings\"')>0 ORDER BY sequence DESC"));
  PARLINO_TRY(candidates.bind_all(account));
  // The text search only narrows the rows down. A snippet whose title is just "settings" can pass
  // it as well, so a row without a settings change is stepped over and the search goes on.
  while (PARLINO_TRY(candidates.step())) {
    const auto payload = PARLINO_TRY(candidates.text(0));
    if (payload.size() > kMaxPayloadBytes) return invalid_cache();
    auto request = read_request(payload);
    if (!request || !request->normalize()) return invalid_cache();
    // Read from the back, so that the last settings change in an operation wins, as it does when
    // the queue is laid over the snapshot.
    for (auto it = request->mutations.rbegin(); it != request->mutations.rend(); ++it)
      if (const auto* settings = std::get_if<SettingsMutation>(&it->change)) return settings->value;
  }
  return std::nullopt;
}

FrozenProductivity freeze(const CloudSnapshot& effective) {
  FrozenProductivity frozen{effective.settings.profile(), {}};
  std::unordered_map<std::string, std::size_t> enabled_keys;
  // All enabled snippets are counted before one is taken, because a later duplicate must also rule
  // out an earlier snippet. Keys a, b, a leave only b: neither a is preferred.
  for (const auto& s : effective.snippets)
    if (s.enabled) ++enabled_keys[trigger_key(s.trigger)];
  for (const auto& s : effective.snippets) {
    if (frozen.snippets.size() == rules::kMaxRules) break;
    // Testing `enabled` first keeps disabled snippets out; they do not count as duplicates either,
    // so one that shares a key leaves the enabled snippet usable.
    if (s.enabled && enabled_keys[trigger_key(s.trigger)] == 1)
      frozen.snippets.push_back(SnippetRule{s.id, s.trigger, s.replacement});
  }
  return frozen;
}

}  // namespace parlino::productivity
