// The GTK 3 + WebKitGTK backend of the shell: real windows, each with a web view that serves
// the application's pages from the asset table under the asset scheme.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "shell/shell.h"

namespace parlino::shell {

// The system resume comes from logind on the system bus: PrepareForSleep(false) delivers the
// Resumed run event.
inline constexpr const char* kLogindName = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

class GtkShell final : public Shell {
 public:
  // Opens the display named by DISPLAY; fails when there is none. Call on the main thread.
  [[nodiscard]] static Result<std::unique_ptr<GtkShell>> create(ShellConfig config, Handlers handlers);
  ~GtkShell() override;

  App app() override;
  [[nodiscard]] Result<int> run() override;

  // Creates the configured windows, runs set-up and delivers Ready; run() does this first.
  [[nodiscard]] Result<void> start();
  // Runs the event loop until `done` holds or the bound passes; false on time-out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound);
  // Writes the visible content of a window's web view as a PNG file (runs the loop meanwhile);
  // with `transparent`, what the page leaves unpainted keeps alpha 0.
  [[nodiscard]] Result<void> snapshot_png(std::string_view label, const std::filesystem::path& path,
                                          std::chrono::milliseconds bound, bool transparent = false);
  // Makes a round trip to the display server and handles the events it brought (in a bounded
  // number of the loop's iterations).
  void sync_display();

  struct State;

 private:
  explicit GtkShell(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace parlino::shell
