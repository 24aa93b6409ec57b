// The signed-feed updater with staged install: reads the signed feed on the update host, downloads
// the release artifact within its signed size and digest, hands it to the maintenance service for
// staging, and, once accepted, has the maintenance service apply it while the application is idle.
// Interactive operations are tied to the signed-in account through a task id.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "core/error.h"
#include "core/running_release.h"
#include "core/exclusive_flag.h"
#include "core/task.h"
#include "updates/app_maintenance.h"
#include "updates/desktop/feed.h"
#include "updates/service.h"
#include "updates/update_host/keyring.h"

namespace parlino::updates::online {

inline constexpr std::string_view kLogTarget = "parlino_client::updates::online";
inline constexpr std::uint64_t kMaxArtifactBytes = 536870912;

// The artifact address must lie under this path on the update host ("/linux/<arch>/").
std::string artifact_prefix();
// The feed's checks: the artifact address, the signature's form, the manifest, the signature.
[[nodiscard]] Result<desktop::ValidatedFeed> validate_online_feed(const desktop::SignedFeed& feed,
                                                                  const update_host::PinnedUpdateKeyring& keyring,
                                                                  const desktop::UpdateHost& host);

struct OnlineHooks {
  EmitToAll emit = [](std::string_view, nlohmann::json) {};
  // The stored update mode, none when unset.
  std::function<Result<std::optional<std::string>>()> update_mode = [] {
    return Result<std::optional<std::string>>(std::nullopt);
  };
  std::function<std::string(std::string_view id)> message_text = [](std::string_view id) { return std::string(id); };
  // The voice bar.
  std::function<void()> clear_system_notice = [] {};
  std::function<void()> show_update_ready = [] {};
  std::function<void()> show_update_failed = [] {};
  // Engages the forced-update gate for a mandatory release of this version.
  std::function<void(std::string version)> require_release = [](std::string) {};
  // The identity of interface-started updates; none without an account manager.
  std::function<std::optional<auth::CachedIdentity>()> identity = [] { return std::optional<auth::CachedIdentity>(); };
  // True while the history retry service holds its operation permit.
  std::function<bool()> history_retry_busy = [] { return false; };
};

struct OnlineSettings {
  desktop::UpdateHost host;
  std::function<update_host::PinnedUpdateKeyring()> keyring = &update_host::PinnedUpdateKeyring::from_build_time;
  std::uint64_t running_sequence = running_release().sequence;
  std::vector<std::filesystem::path> extra_roots;  // CA certificates trusted besides the system's
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_timeout{300'000};
  std::string initial_phase = "current";
  std::string initial_message_id = "native.update.up_to_date";
};

struct OnlineAccount {
  std::string key;
  std::uint64_t revision = 0;
  bool operator==(const OnlineAccount&) const = default;
};

struct OnlineState {
  std::optional<OnlineAccount> account;
  std::optional<std::string> task_id;
  std::string phase;
  std::string message_id;
  std::optional<std::string> version;
  std::optional<desktop::SignedFeed> candidate;
  std::optional<std::string> staged_key;
  bool accepted = false;
};

class OnlineUpdates final : public UpdateService, public std::enable_shared_from_this<OnlineUpdates> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<OnlineUpdates>> make(OnlineSettings settings, OnlineHooks hooks,
                                                                   std::shared_ptr<AppMaintenanceService> maintenance);

  void request_start() override;
  void auto_download_if_enabled() override;
  [[nodiscard]] rt::Task<Result<bool>> apply_when_idle() override;
  void set_pending_result_wait(bool waiting) override;

  [[nodiscard]] Result<nlohmann::ordered_json> snapshot() const;
  void emit() const;
  OnlineState state() const;

  // The request task that request_start spawns, with its task id and account key.
  [[nodiscard]] rt::Task<void> run_request(std::optional<std::string> task_id, std::optional<std::string> account_key,
                                           std::chrono::steady_clock::time_point start);
  [[nodiscard]] rt::Task<Result<void>> accept();
  [[nodiscard]] rt::Task<Result<void>> check_inner();
  [[nodiscard]] rt::Task<Result<void>> download();
  // The background download that auto_download_if_enabled spawns.
  [[nodiscard]] rt::Task<void> run_background_download();

 private:
  OnlineUpdates(OnlineSettings settings, OnlineHooks hooks, std::shared_ptr<AppMaintenanceService> maintenance,
                std::shared_ptr<void> client);
  [[nodiscard]] Result<void> status(std::string_view phase, std::string_view message_id);
  [[nodiscard]] Result<std::string> mode() const;
  // apply_when_idle's work, on the blocking pool: the mode read and the maintenance service's apply.
  [[nodiscard]] Result<bool> apply_now();
  [[nodiscard]] rt::Task<Result<void>> download_to(const desktop::SignedFeed& feed, const desktop::ValidatedFeed& valid,
                                                   const std::filesystem::path& file);

  OnlineSettings settings_;
  OnlineHooks hooks_;
  std::shared_ptr<AppMaintenanceService> maintenance_;
  std::shared_ptr<void> client_;  // net::Client
  ExclusiveFlag operation_;  // one check, download or install at a time
  mutable std::mutex mutex_;
  OnlineState state_;
};

}  // namespace parlino::updates::online
