// The desktop updater: checks the signed feed on the update host, downloads and verifies the
// release archive, unpacks and seals it, and has the swap script install it after the
// application exits. Its state, status documents and driving operations serve the page commands,
// the controller's ticks and the forced-update gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/running_release.h"
#include "core/exclusive_flag.h"
#include "core/task.h"
#include "platform/process_launcher.h"
#include "updates/desktop/feed.h"
#include "updates/desktop/swap_script.h"
#include "updates/service.h"
#include "updates/update_host/keyring.h"

namespace parlino::updates::desktop {

inline constexpr std::string_view kUpdateChangedEvent = "parlino:update-changed";
inline constexpr std::string_view kUpdateStatusEvent = "parlino:update-status";
inline constexpr std::string_view kLogTarget = "parlino_client::updates::desktop";

// What the updater reaches outside itself; the set-up fills these from the application.
struct DesktopHooks {
  // Sends an event to every window; failures are the sender's.
  std::function<void(std::string_view event, nlohmann::json payload)> emit = [](auto, auto) {};
  // The stored update mode text, none when unset.
  std::function<Result<std::optional<std::string>>()> update_mode = [] {
    return Result<std::optional<std::string>>(std::nullopt);
  };
  // A message id in the interface language.
  std::function<std::string(std::string_view id)> message_text = [](std::string_view id) { return std::string(id); };
  // The voice bar: clears its system notice; reports a failed update (it only logs).
  std::function<void()> clear_system_notice = [] {};
  std::function<void()> show_update_failed = [] {};
  // Raises the forced-update gate for a mandatory release of this version.
  std::function<void(std::string version)> require_release = [](std::string) {};
  // Told of every error phase (the forced-update gate shows the failure).
  std::function<void()> update_failed = [] {};
  // The history retry permit: none while a retry runs; otherwise a holder that keeps it.
  std::function<std::optional<std::shared_ptr<void>>()> take_history_permit = [] {
    return std::optional<std::shared_ptr<void>>(std::shared_ptr<void>());
  };
};

struct DesktopSettings {
  UpdateHost host;
  std::function<update_host::PinnedUpdateKeyring()> keyring = &update_host::PinnedUpdateKeyring::from_build_time;
  std::uint64_t running_sequence = running_release().sequence;
  std::vector<std::filesystem::path> extra_roots;  // CA certificates trusted besides the system's
  std::filesystem::path executable;                // the running executable
  std::filesystem::path data_dir;                  // the product's private data folder
  std::string tool_path = std::string(kDefaultToolPath);
  std::vector<std::string> session;  // the relaunch's environment (session_environment)
  std::shared_ptr<platform::ProcessLauncher> launcher;
  std::chrono::milliseconds first_check{20'000};
  std::chrono::milliseconds check_interval{21'600'000};
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_timeout{300'000};
  std::chrono::milliseconds verify_timeout{120'000};
};

struct StagedUpdate {
  std::filesystem::path work_dir;
  std::filesystem::path app;
  std::filesystem::path destination;
  std::string version;
  std::filesystem::path log;
  std::uint64_t release_sequence = 0;
  std::string requirement;  // the seal's SHA-256
};

struct DesktopState {
  std::string phase = "idle";
  std::string message_id = "native.update.not_checked";
  std::optional<std::string> version;
  std::optional<SignedFeed> candidate;
  std::optional<StagedUpdate> staged;
  bool install_requested = false;
  bool mandatory = false;
  std::uint8_t download_percent = 0;
};

// The installed release folder of the running executable: its folder, named "parlino" and
// holding "release-info".
[[nodiscard]] Result<std::filesystem::path> installed_release(const std::filesystem::path& executable);
// Creates and removes a probe file beside the installed release.
[[nodiscard]] Result<void> ensure_replaceable(const std::filesystem::path& installed);

class DesktopUpdates final : public UpdateService, public std::enable_shared_from_this<DesktopUpdates> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<DesktopUpdates>> make(DesktopSettings settings, DesktopHooks hooks);

  // Spawns the background checks: the first after `first_check`, then `check_interval` after each.
  void start();
  [[nodiscard]] rt::Task<Result<nlohmann::json>> check(bool interactive);
  [[nodiscard]] rt::Task<Result<void>> check_inner();
  [[nodiscard]] rt::Task<Result<void>> download();

  [[nodiscard]] Result<void> status(std::string_view phase, std::string_view message_id);
  [[nodiscard]] Result<nlohmann::ordered_json> snapshot() const;
  nlohmann::ordered_json sidebar_status() const;
  void emit() const;
  void emit_sidebar() const;

  void request_start() override;
  void auto_download_if_enabled() override;
  void set_pending_result_wait(bool pending) override;
  [[nodiscard]] rt::Task<Result<bool>> apply_when_idle() override;
  void engage_mandatory_gate();
  void defer();

  DesktopState state() const;
  // The stored update mode changed: the next read goes to its store again.
  void forget_mode();
  // The install-request task itself, which request_start spawns.
  [[nodiscard]] rt::Task<void> run_install_request();

 private:
  DesktopUpdates(DesktopSettings settings, DesktopHooks hooks, std::shared_ptr<void> client);
  // The contents of earlier runs' work folders under the data folder's "updates", keeping each
  // apply.log; and one work folder there.
  void remove_old_work_folders() const;
  void remove_work_folder(const std::filesystem::path& work) const;
  [[nodiscard]] rt::Task<Result<void>> install_steps();
  [[nodiscard]] rt::Task<Result<void>> download_into(const SignedFeed& feed, const ValidatedFeed& valid,
                                                     const std::filesystem::path& work);
  // Records each new percent of the download and tells the sidebar.
  std::function<void(std::uint8_t percent)> download_progress();
  // The update mode, read from its store once and again after each forget_mode.
  [[nodiscard]] Result<std::string> mode_text() const;
  std::optional<std::string> known_mode() const;
  // The status, snapshot and mode read on the blocking pool: each reads the update mode's store (the mode
  // alone only while it is not known).
  [[nodiscard]] rt::Task<Result<void>> set_status(std::string_view phase, std::string_view message_id);
  [[nodiscard]] rt::Task<Result<nlohmann::ordered_json>> blocking_snapshot();
  [[nodiscard]] rt::Task<Result<std::string>> blocking_mode();
  // emit on the blocking pool, for the controller's calls that cannot wait for it.
  void emit_from_pool() const;
  // Unpacks, seals and verifies the downloaded archive and proves the installation replaceable.
  [[nodiscard]] Result<StagedUpdate> stage_downloaded(const std::filesystem::path& work,
                                                      const std::filesystem::path& archive, const std::string& version,
                                                      std::uint64_t sequence) const;

  DesktopSettings settings_;
  DesktopHooks hooks_;
  std::shared_ptr<void> client_;  // net::Client
  ExclusiveFlag busy_;  // one check, download or install at a time
  mutable std::mutex mutex_;
  DesktopState state_;
  mutable std::optional<std::string> mode_;  // the last mode read, unless forgotten since
  std::uint64_t mode_generation_ = 0;         // counts forget_mode: a read begun before one keeps nothing
  bool swept_ = false;
  std::shared_ptr<void> history_permit_;  // kept from the swap's start until exit
};

}  // namespace parlino::updates::desktop
