/*
 * Stages a signed application update, launches its installation and reports the stored state as
 * one snapshot. Applying goes on only from a record whose status is "staged" and hands the work to
 * a separate bootstrapper process. That process's verified result is carried into the update store
 * when a later snapshot is taken with trust available. hosts_lock_ covers the hosts and this
 * reconciliation. Staging and applying release it before they call snapshot(), which takes it
 * again.
 */
#include "updates/maintenance.h"

#include <sys/stat.h>

#include "core/log.h"
#include "updates/update_host/bootstrapper_result.h"

// Declared at global scope: inside the namespace this would name a different variable from the C
// library's.
extern char** environ;

namespace parlino::updates::maintenance {

namespace fs = std::filesystem;
namespace up = update_policy;

namespace {

constexpr std::string_view kNoAdapter = "this component has no registered safe activation adapter";
constexpr std::string_view kNoSigningKeys = "build-time update signing keys are unavailable";
constexpr std::string_view kAdapterUnavailable = "signed application update adapter is unavailable";

// Copies each entry, so the list stays valid if the process environment changes later. A null
// environ gives an empty list.
std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Uses lstat because stat would follow the link and report its target. A path that does not exist
// fails too, with the system error.
Result<void> refuse_links(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("maintenance path cannot be a symbolic link");
  return {};
}

}  // namespace

// Optional reasons are written as null rather than left out, so the keys are the same in every
// document.
nlohmann::ordered_json to_json(const MaintenanceSnapshot& s) {
  nlohmann::ordered_json j;
  // ordered_json keeps its members in a vector, so adding a key can invalidate this reference.
  // Each array is therefore filled before the next key is added.
  auto& components = j["updateComponents"] = nlohmann::ordered_json::array();
  for (const auto& c : s.update_components) {
    nlohmann::ordered_json entry;
    entry["component"] = c.component;
    entry["stageAvailable"] = c.stage_available;
    entry["applyAvailable"] = c.apply_available;
    entry["rollbackAvailable"] = c.rollback_available;
    entry["blockedReason"] = c.blocked_reason ? nlohmann::ordered_json(*c.blocked_reason) : nullptr;
    components.push_back(std::move(entry));
  }
  auto& updates = j["updates"] = nlohmann::ordered_json::array();
  for (const auto& r : s.updates) updates.push_back(store::to_json(r));
  auto& diagnostics = j["diagnostics"] = nlohmann::ordered_json::array();
  for (const auto& d : s.diagnostics) diagnostics.push_back(d);
  j["diagnosticsUnavailableReason"] =
      s.diagnostics_unavailable_reason ? nlohmann::ordered_json(*s.diagnostics_unavailable_reason) : nullptr;
  j["recentRecords"] = s.recent_records;
  j["healthy"] = s.healthy;
  j["degraded"] = s.degraded;
  j["blocked"] = s.blocked;
  j["updateTrustAvailable"] = s.update_trust_available;
  j["diagnosticsLocalOnly"] = s.diagnostics_local_only;
  j["diagnosticsAvailable"] = s.diagnostics_available;
  return j;
}

// The store is opened from settings_, not from the parameter, which has been moved from by then.
// This needs settings_ to be declared before store_ in the class.
MaintenanceService::MaintenanceService(MaintenanceSettings settings,
                                       std::optional<std::map<std::string, update_runtime::AuditedUpdateHost>> hosts)
    : settings_(std::move(settings)), store_(settings_.database), hosts_(std::move(hosts)) {
  if (!settings_.launcher) settings_.launcher = platform::process_launcher();
}

// Derives what can be done with "app" from trust, the presence of a host and the latest record.
// With both trust and a host, a "staged" record allows staging and applying, while an "applied"
// one allows staging and carries a reason. Without trust the missing keys are the reason given,
// even if a host exists.
std::vector<UpdateComponentStatus> MaintenanceService::component_statuses(
    const std::vector<store::UpdateRecord>& records, const std::set<std::string>& with_host, bool trust,
    const std::optional<std::string>& adapter_unavailable) {
  UpdateComponentStatus app;
  // The first "app" record found counts as the newest, so the records must arrive newest first.
  const store::UpdateRecord* newest = nullptr;
  for (const auto& r : records)
    if (r.component == "app") {
      newest = &r;
      break;
    }
  const bool has_host = with_host.contains("app");
  if (has_host && trust) {
    app.stage_available = true;
    if (newest && newest->status == "applied")
      app.blocked_reason = "automatic health rollback is complete; manual executable rollback is not exposed";
    else if (newest && newest->status == "staged")
      app.apply_available = true;
  } else if (!trust) {
    app.blocked_reason = std::string(kNoSigningKeys);
  } else {
    app.blocked_reason = adapter_unavailable.value_or(std::string(kAdapterUnavailable));
  }
  return {app};
}

Result<MaintenanceSnapshot> MaintenanceService::snapshot() {
  // Runs before the records are read, so that they already show a finished bootstrapper's result.
  // A failure is only logged, and the snapshot goes on with the records as stored.
  if (settings_.trust_available) {
    if (auto reconciled = reconcile_external_app_result(); !reconciled)
      log::warn(kLogTarget, "update operation",
                {{"event", "update_recovery"}, {"phase", "snapshot"}, {"status", "pending"}, {"code", "reconcile_failed"}});
  }
  MaintenanceSnapshot s;
  s.updates = PARLINO_TRY(store_.update_records(kSnapshotRecords));
  // A configured reason wins even when an observation store is present.
  if (settings_.observation_unavailable || !settings_.observation_store) {
    s.diagnostics_unavailable_reason =
        settings_.observation_unavailable.value_or(std::string(observation_store::kUnavailable));
  } else if (auto lines = settings_.observation_store->recent_lines(kSnapshotLines); lines) {
    for (const auto& line : *lines) {
      // Parsing without exceptions marks a malformed line as discarded. Such a line is skipped and
      // does not count in recent_records.
      auto value = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!value.is_discarded()) s.diagnostics.push_back(std::move(value));
    }
    s.diagnostics_available = true;
  } else {
    log::warn(kLogTarget, "update operation",
              {{"event", "update_observation"}, {"phase", "read_snapshot"}, {"code", "local_store_unavailable"}});
    s.diagnostics_unavailable_reason = std::string(observation_store::kUnavailable);
  }
  s.recent_records = s.diagnostics.size();
  // Records with no outcome, or another one, stay uncounted, so the three counters may add up to
  // less than recent_records. For example, "accepted", "rejected", "blocked" and one record
  // without an outcome give 4 recent, 1 healthy, 1 degraded and 1 blocked.
  for (const auto& d : s.diagnostics) {
    // The checks run from the outside in because operator[] on a const JSON object requires the
    // key to exist. The pointer refers into s.diagnostics and copies nothing.
    const auto* outcome = d.is_object() && d.contains("observation") && d["observation"].is_object() &&
                                  d["observation"].contains("outcome") && d["observation"]["outcome"].is_string()
                              ? d["observation"]["outcome"].get_ptr<const std::string*>()
                              : nullptr;
    if (!outcome) continue;
    if (*outcome == "accepted" || *outcome == "healthy" || *outcome == "completed") ++s.healthy;
    else if (*outcome == "degraded" || *outcome == "rejected") ++s.degraded;
    else if (*outcome == "blocked") ++s.blocked;
  }
  std::set<std::string> with_host;
  {
    std::lock_guard lock(hosts_lock_);
    if (hosts_)
      for (const auto& [component, host] : *hosts_) with_host.insert(component);
  }
  s.update_components =
      component_statuses(s.updates, with_host, settings_.trust_available, settings_.adapter_unavailable);
  s.update_trust_available = settings_.trust_available;
  return s;
}

Result<MaintenanceSnapshot> MaintenanceService::stage_update(StageUpdateInput input) {
  if (input.component != "app") return fail(kNoAdapter);
  const auto signature = up::decode_hex<64>(input.signature_hex);
  if (!signature) return fail("update signature encoding is invalid");
  {
    // The inner scope ends the lock before snapshot() takes it.
    std::lock_guard lock(hosts_lock_);
    auto* host = hosts_ && hosts_->contains("app") ? &hosts_->at("app") : nullptr;
    if (!host) return fail("signed update trust is unavailable");
    PARLINO_TRY(host->stage_signed_artifact(input.manifest_json, input.key_id, *signature, input.artifact_path));
  }
  return snapshot();
}

Result<MaintenanceApplyOutcome> MaintenanceService::apply_update(std::string_view audit_key) {
  const auto record = PARLINO_TRY(store_.update_record(audit_key));
  if (!record) return fail("update does not exist");
  if (record->component != "app") return fail(kNoAdapter);
  // Declared outside the locked scope so the process handle outlives the lock and can be passed to
  // the caller.
  std::unique_ptr<platform::ChildProcess> updater;
  {
    std::lock_guard lock(hosts_lock_);
    auto* host = hosts_ && hosts_->contains(record->component) ? &hosts_->at(record->component) : nullptr;
    if (!host) return fail(kAdapterUnavailable);
    // Checked under the lock and before the handoff is prepared, so a record with another status
    // starts nothing.
    PARLINO_TRY(update_runtime::require_update_status(store_, audit_key, "staged"));
    auto handoff = host->host().prepare_app_handoff();
    // Observations are flushed before the handoff's error is examined, so those of a failed
    // preparation are flushed as well.
    host->flush_observations();
    if (!handoff) return fail(std::move(handoff.error()));
    PARLINO_TRY(refuse_links(handoff->bootstrapper));
    PARLINO_TRY(refuse_links(handoff->handoff_document));
    // The handoff document's path is the bootstrapper's only argument.
    auto started = settings_.launcher->start(platform::ProcessCommand{
        handoff->bootstrapper.string(), {handoff->handoff_document.string()}, current_environment()});
    if (!started) return fail(std::move(started.error()).context("pinned application updater could not be launched"));
    updater = std::move(*started);
  }
  auto after = snapshot();
  if (!after) return fail(std::move(after.error()));
  return MaintenanceApplyOutcome{std::move(*after), std::move(updater)};
}

Result<fs::path> MaintenanceService::download_dir() const {
  const fs::path parent = settings_.database.parent_path();
  // A bare file name has an empty parent, and a root path is its own parent; both are refused.
  // "/data/updates.db" gives "/data/update-downloads".
  if (parent.empty() || parent == settings_.database) return fail("update database has no parent");
  return parent / "update-downloads";
}

Result<void> MaintenanceService::reconcile_external_app_result() {
  // Keeps reconciliation from overlapping with staging or the launch of an update.
  std::lock_guard lock(hosts_lock_);
  return maintenance::reconcile_external_app_result(store_, settings_.host_root, settings_.installed_app,
                                                    settings_.keyring());
}

Result<void> reconcile_external_app_result(const store::UpdateStore& store, const fs::path& host_root,
                                           const fs::path& installed_app,
                                           const update_host::PinnedUpdateKeyring& keyring) {
  const auto result = PARLINO_TRY(update_host::verified_external_bootstrapper_result(host_root, installed_app, keyring));
  // No result waiting is the ordinary case and counts as success.
  if (!result) return {};
  // The store is updated before the result is cleared. If the update fails, the result stays in
  // place for a later snapshot to try again; clearing first would lose it.
  PARLINO_TRY(update_runtime::reconcile_external_bootstrapper_result(store, *result));
  return update_host::clear_external_bootstrapper_result(host_root, result->transaction_id);
}

}  // namespace parlino::updates::maintenance
