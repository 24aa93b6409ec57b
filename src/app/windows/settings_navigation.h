// In-app settings navigation: brings the main window forward and tells its page which settings
// section to show; serves the native side of a separate Settings window (label "settings") when
// one exists. Window work runs on the main thread; a caller elsewhere waits at most 3 seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"

namespace parlino::app::settings_navigation {

inline constexpr std::string_view kOpenEvent = "parlino:open-in-app-settings";
inline constexpr std::string_view kMainActionEvent = "parlino:settings-main-action";
inline constexpr std::string_view kAlreadyInstalled = "Settings service is already installed";
inline constexpr std::string_view kUnknownSection = "unknown Settings section";
inline constexpr std::string_view kUnknownAction = "unknown main-window action";
inline constexpr std::string_view kMainUnavailable = "main window is unavailable";
inline constexpr std::string_view kNotAllowed = "settings_window_not_allowed";
inline constexpr std::string_view kNeedsSettingsWindow = "this action requires the Settings window";
inline constexpr std::string_view kStateUnavailable = "Settings state unavailable";
inline constexpr std::string_view kExpired = "Settings window request expired";
inline constexpr std::string_view kNoResponse = "Settings window did not respond";
inline constexpr std::string_view kLoopUnavailable = "the main event loop no longer accepts work";
inline constexpr std::chrono::seconds kMainThreadWait{3};

// The section handed to the page for an accepted name; none for an unknown one.
std::optional<std::string_view> page_section(std::string_view name);

// What a Settings window page asks for when it loads. Never changed after installation.
struct Navigation {
  std::optional<std::string> section;
  std::uint64_t revision = 0;
};
struct SettingsState {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  Navigation navigation;
};

// Main thread, once: registers SettingsState and the Settings window's title refresher.
[[nodiscard]] Result<void> install(const shell::App& app);
// Any thread: presents the main window and emits kOpenEvent with the mapped section (or null).
[[nodiscard]] Result<void> open(const shell::App& app, std::optional<std::string> section);
// Main thread: unminimize, show and focus, then a quick-dock geometry check.
[[nodiscard]] Result<void> present(shell::Window window);
// Titles an existing Settings window in the current language; errors are dropped.
void refresh_language(const shell::App& app);

namespace detail {

// One reply from the main thread to a waiting caller; `closed` once the sender is gone.
template <class T>
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<T>> reply;
  bool closed = false;
};
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() { finish(std::nullopt); }
  void send(Result<T> value) { finish(std::move(value)); }

 private:
  void finish(std::optional<Result<T>> value) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      if (value) slot_->reply = std::move(value);
      slot_->closed = true;
    }
    slot_->ready.notify_all();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot<T>> slot_;
};

}  // namespace detail

// Runs `work` on the main thread: inline when called there; otherwise posted and awaited until
// a deadline kMainThreadWait away. Work the main thread reaches after the deadline never runs.
template <class T, class F>
Result<T> on_main(const shell::App& app, F work) {
  if (app.is_main_thread()) return work();
  const auto deadline = std::chrono::steady_clock::now() + kMainThreadWait;
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  auto job = [work = std::move(work), sender = std::make_shared<detail::ReplySender<T>>(slot), deadline]() mutable {
    if (std::chrono::steady_clock::now() >= deadline) return sender->send(fail(kExpired));
    sender->send(work());
  };
  if (!app.post(std::move(job))) return fail(kLoopUnavailable);
  std::unique_lock lock(slot->mutex);
  slot->ready.wait_until(lock, deadline, [&] { return slot->closed; });
  if (!slot->reply) return fail(kNoResponse);
  return std::move(*slot->reply);
}

// desktop_open_settings and the four macos_settings_* commands of the Settings window.
void register_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app::settings_navigation
