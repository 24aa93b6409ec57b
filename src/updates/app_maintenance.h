// Between the application and the maintenance service: logs every staging and applying as an
// "update operation", tells the pages that the maintenance state changed, and turns a launched
// external updater into an orderly shutdown. Also the account identity of interface-started
// updates.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "core/channel.h"
#include "core/error.h"
#include "tray/termination.h"
#include "updates/maintenance.h"

namespace parlino::updates {

inline constexpr std::string_view kMaintenanceChangedEvent = "parlino:maintenance-changed";
inline constexpr std::string_view kUpdatesLogTarget = "parlino_client::updates";
inline constexpr std::string_view kNoShutdownHandle = "application update has no safe shutdown handle";

// Sends an event to every window; failures are the sender's.
using EmitToAll = std::function<void(std::string_view event, nlohmann::json payload)>;

class AppMaintenanceService {
 public:
  // `emit` is absent when no application handle is held.
  AppMaintenanceService(std::optional<EmitToAll> emit, std::shared_ptr<maintenance::MaintenanceService> maintenance,
                        rt::Sender<tray::TrayAction> controller)
      : emit_(std::move(emit)), maintenance_(std::move(maintenance)), controller_(std::move(controller)) {}

  [[nodiscard]] Result<maintenance::MaintenanceSnapshot> stage_update(StageUpdateInput input);
  // After a successful hand-off the controller is asked to shut down; when it no longer listens the
  // launched updater is killed.
  [[nodiscard]] Result<maintenance::MaintenanceSnapshot> apply_update(std::string_view audit_key);
  void emit_changed() const;

  maintenance::MaintenanceService& maintenance() const { return *maintenance_; }

 private:
  std::optional<EmitToAll> emit_;
  std::shared_ptr<maintenance::MaintenanceService> maintenance_;
  rt::Sender<tray::TrayAction> controller_;
};

// The cached statistics identity, signed in or not; a failed read is retried once when signed in.
std::optional<auth::CachedIdentity> interactive_update_identity(const auth::SessionManager& session);

}  // namespace parlino::updates
