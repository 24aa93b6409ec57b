// The front of the signed, audited update machinery for application components: a snapshot of
// what can be staged or applied with recent records and observations, staging through the audited
// host, applying by launching the pinned external bootstrapper, and reconciling its result.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/process_launcher.h"
#include "updates/audit_store.h"
#include "updates/audited_host.h"
#include "updates/maintenance_requests.h"
#include "updates/observations.h"

namespace parlino::updates::maintenance {

inline constexpr std::string_view kLogTarget = "parlino_client::updates::maintenance";
inline constexpr std::size_t kSnapshotRecords = 100;
inline constexpr std::size_t kSnapshotLines = 200;

struct UpdateComponentStatus {
  std::string component = "app";
  bool stage_available = false;
  bool apply_available = false;
  bool rollback_available = false;
  std::optional<std::string> blocked_reason;
};

struct MaintenanceSnapshot {
  std::vector<UpdateComponentStatus> update_components;
  std::vector<store::UpdateRecord> updates;
  std::vector<nlohmann::ordered_json> diagnostics;
  std::optional<std::string> diagnostics_unavailable_reason;
  std::size_t recent_records = 0;
  std::size_t healthy = 0;
  std::size_t degraded = 0;
  std::size_t blocked = 0;
  bool update_trust_available = false;
  bool diagnostics_local_only = true;
  bool diagnostics_available = false;
};
nlohmann::ordered_json to_json(const MaintenanceSnapshot& snapshot);

struct MaintenanceApplyOutcome {
  MaintenanceSnapshot snapshot;
  std::unique_ptr<platform::ChildProcess> updater;
};

struct MaintenanceSettings {
  std::filesystem::path database;       // the update audit database file
  std::filesystem::path host_root;      // the update host's root directory
  std::filesystem::path installed_app;  // the live file the bootstrapper replaces
  std::shared_ptr<observation_store::LocalObservationStore> observation_store;
  std::optional<std::string> observation_unavailable;
  std::optional<std::string> adapter_unavailable;
  bool trust_available = false;
  std::function<update_host::PinnedUpdateKeyring()> keyring = &update_host::PinnedUpdateKeyring::from_build_time;
  std::shared_ptr<platform::ProcessLauncher> launcher;
};

class MaintenanceService {
 public:
  // `hosts`: the audited host of each component that has a safe activation adapter.
  MaintenanceService(MaintenanceSettings settings,
                     std::optional<std::map<std::string, update_runtime::AuditedUpdateHost>> hosts);

  [[nodiscard]] Result<MaintenanceSnapshot> snapshot();
  [[nodiscard]] Result<MaintenanceSnapshot> stage_update(StageUpdateInput input);
  [[nodiscard]] Result<MaintenanceApplyOutcome> apply_update(std::string_view audit_key);
  // "update-downloads" beside the update database file.
  [[nodiscard]] Result<std::filesystem::path> download_dir() const;
  // Under the hosts lock for the whole call.
  [[nodiscard]] Result<void> reconcile_external_app_result();

  static std::vector<UpdateComponentStatus> component_statuses(const std::vector<store::UpdateRecord>& records,
                                                               const std::set<std::string>& with_host, bool trust,
                                                               const std::optional<std::string>& adapter_unavailable);

  const store::UpdateStore& store() const { return store_; }

 private:
  MaintenanceSettings settings_;
  store::UpdateStore store_;
  std::mutex hosts_lock_;
  std::optional<std::map<std::string, update_runtime::AuditedUpdateHost>> hosts_;
};

// Verify the external result, reconcile its audit row, then clear its files.
[[nodiscard]] Result<void> reconcile_external_app_result(const store::UpdateStore& store,
                                                         const std::filesystem::path& host_root,
                                                         const std::filesystem::path& installed_app,
                                                         const update_host::PinnedUpdateKeyring& keyring);

}  // namespace parlino::updates::maintenance
