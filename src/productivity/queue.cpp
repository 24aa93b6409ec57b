/*
 * Admits changes to the operation queue and marks those that the account service refuses. A
 * request is normalised and hashed before the transaction starts; inside it, the effective state
 * of the loaded queue serves both for the version checks and as the baseline for validation. The
 * status set by `record_operation_conflict` is the one `resolve_queued_conflict` later looks for.
 */
#include "productivity/queue.h"

#include <algorithm>

#include "net/backend_error.h"
#include "core/uuid.h"
#include "productivity/cache.h"
#include "productivity/local_state.h"
#include "productivity/rules.h"

namespace parlino::productivity {
namespace {

constexpr std::string_view kToolkitWindows[] = {"main", "settings", "assistant", "transforms", "quick-dock"};
constexpr std::string_view kConflictCodes[] = {kOperationConflict, kCapacityExceeded, kVersionConflict,
                                               kTriggerConflict};

}  // namespace

Result<void> enqueue_operation(sqlite::Connection& connection, std::string_view account, SyncRequest request) {
  PARLINO_TRY(request.normalize());
  // Hashed after normalising, so a repeated request that differs only in what normalising evens
  // out is still recognised.
  const std::string hash = payload_hash(write_request(request));
  return write_transaction(connection, [&]() -> Result<void> {
    auto known = PARLINO_TRY(
        connection.prepare("SELECT payload_hash FROM productivity_operations WHERE account=?1 AND operation_id=?2"));
    PARLINO_TRY(known.bind_all(account, request.operation_id));
    // The lookup ignores the status, so an id whose row has since been discarded still counts as
    // known and is not queued again.
    if (PARLINO_TRY(known.step())) {
      if (PARLINO_TRY(known.text(0)) == hash) return {};
      return fail(ProductivityFailure{kOperationConflict});
    }
    const auto loaded = PARLINO_TRY(load_local(connection, account));
    const CloudSnapshot before = loaded.effective();
    Overlay overlay(before);
    for (const auto& mutation : request.mutations) {
      // Checked one by one against the growing overlay: a second mutation of the same entity must
      // expect the version that the first one left.
      if (overlay.version_for(mutation.key()) != mutation.expected_version())
        return fail(ProductivityFailure{kVersionConflict});
      overlay.apply(mutation);
    }
    const CloudSnapshot working = std::move(overlay).take();
    // Refused only for what this batch breaks itself or makes worse: a clash already in the working
    // state (two devices that made the same trigger offline) does not lock every later change.
    if (!working.validate_change_from(before)) return fail(ProductivityFailure{kTriggerOrCapacityConflict});
    // Stores the starting snapshot, because the default one depends on device state and could come
    // out differently at the next load. OR IGNORE leaves a row that already exists untouched.
    if (!loaded.last_synced_at) {
      auto cache = PARLINO_TRY(
          connection.prepare("INSERT OR IGNORE INTO productivity_cache(account,snapshot_json) VALUES(?1,?2)"));
      PARLINO_TRY(cache.bind_all(account, write_snapshot(loaded.snapshot)));
      PARLINO_TRY(cache.run());
    }
    PARLINO_TRY(insert_operation(connection, account, request));
    return mirror_cleanup_setting(connection, account);
  });
}

Result<bool> record_operation_conflict(sqlite::Connection& connection, std::string_view account,
                                       std::string_view operation_id, const Error& failure) {
  const auto* http = failure.find<net::BackendHttpError>();
  if (!http || http->status != 409 || !http->code ||
      std::ranges::find(kConflictCodes, std::string_view(*http->code)) == std::end(kConflictCodes))
    return false;
  // The filter on 'pending' keeps a late report from reviving a discarded operation or overwriting
  // the code of one already in conflict.
  auto mark =
      PARLINO_TRY(connection.prepare("UPDATE productivity_operations SET status='conflict',error_code=?3 "
                                     "WHERE account=?1 AND operation_id=?2 AND status='pending'"));
  PARLINO_TRY(mark.bind_all(account, operation_id, *http->code));
  PARLINO_TRY(mark.run());
  return true;
}

Result<void> allowed_window(std::string_view label) {
  if (std::ranges::find(kToolkitWindows, label) == std::end(kToolkitWindows))
    return fail(ProductivityFailure{kInvalidWindow});
  return {};
}

Result<std::string> checked_request_id(const std::optional<std::string>& request_id) {
  if (!request_id) return Uuid::new_v4().to_string();
  if (!rules::is_uuid_text(*request_id)) return fail(ProductivityFailure{kInvalidId});
  // The result is dereferenced unchecked, so `is_uuid_text` must not accept a text that
  // `parse_any` rejects.
  return Uuid::parse_any(*request_id)->to_string();
}

}  // namespace parlino::productivity
