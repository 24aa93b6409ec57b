#include "updates/app_maintenance.h"

#include <chrono>

#include "core/log.h"

namespace parlino::updates {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

void AppMaintenanceService::emit_changed() const {
  if (emit_) (*emit_)(kMaintenanceChangedEvent, nullptr);
}

Result<maintenance::MaintenanceSnapshot> AppMaintenanceService::stage_update(StageUpdateInput input) {
  const auto start = Clock::now();
  log::info(kUpdatesLogTarget, "update operation", {{"event", "update_stage"}, {"phase", "started"}});
  auto snapshot = maintenance_->stage_update(std::move(input));
  if (!snapshot) {
    log::warn(kUpdatesLogTarget, "update operation",
              {{"event", "update_stage"}, {"phase", "finished"}, {"status", "failed"}, {"code", "stage_failed"},
               {"elapsed_ms", elapsed_ms_since(start)}});
    return snapshot;
  }
  emit_changed();
  log::info(kUpdatesLogTarget, "update operation",
            {{"event", "update_stage"}, {"phase", "finished"}, {"status", "staged"},
             {"elapsed_ms", elapsed_ms_since(start)}});
  return snapshot;
}

Result<maintenance::MaintenanceSnapshot> AppMaintenanceService::apply_update(std::string_view audit_key) {
  const auto start = Clock::now();
  log::info(kUpdatesLogTarget, "update operation", {{"event", "update_apply"}, {"phase", "started"}});
  auto outcome = maintenance_->apply_update(audit_key);
  if (!outcome) {
    log::warn(kUpdatesLogTarget, "update operation",
              {{"event", "update_apply"}, {"phase", "finished"}, {"status", "failed"}, {"code", "apply_failed"},
               {"elapsed_ms", elapsed_ms_since(start)}});
    return fail(std::move(outcome.error()));
  }
  if (!controller_.send(tray::action::ShutdownRequest{})) {
    if (outcome->updater) {
      outcome->updater->kill();
      outcome->updater->wait();
    }
    log::warn(kUpdatesLogTarget, "update operation",
              {{"event", "update_apply"}, {"phase", "handoff"}, {"status", "failed"}, {"code", "shutdown_unavailable"},
               {"elapsed_ms", elapsed_ms_since(start)}});
    return fail(kNoShutdownHandle);
  }
  outcome->updater.reset();  // the updater keeps running; the controller quits the application
  emit_changed();
  log::info(kUpdatesLogTarget, "update operation",
            {{"event", "update_apply"}, {"phase", "handoff"}, {"status", "started"},
             {"elapsed_ms", elapsed_ms_since(start)}});
  return std::move(outcome->snapshot);
}

std::optional<auth::CachedIdentity> interactive_update_identity(const auth::SessionManager& session) {
  const bool signed_in = session.require_signed_in().has_value();
  auto identity = session.statistics_cached_identity();
  if (!identity && signed_in) identity = session.statistics_cached_identity();
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

}  // namespace parlino::updates
