// The headless shell: no display. Windows are records, pages are absent; tests invoke commands
// as a page of a given window would and observe the events emitted to the pages. The main
// thread is the thread that created the shell; its job queue is pumped by run() or by the test.
#pragma once

#include <future>
#include <memory>

#include "shell/shell.h"

namespace parlino::shell {

struct EmittedEvent {
  std::string event;
  Json payload;
  std::optional<std::string> target;  // none: every window
};

struct Answer {
  bool ok = false;
  Json value;                  // null for a binary answer
  std::optional<Bytes> bytes;  // a binary answer's bytes
};

struct HeadlessWindowRecord {
  WindowOptions options;
  std::string url;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  std::size_t drags = 0;  // how often a drag of the window was started
  std::optional<Theme> theme;  // none: follows the system
  std::optional<Rgba> background;
  std::optional<Position> position;  // physical; none until moved
  std::optional<Size> inner_size;    // physical; none: the created size at the monitor's scale
  bool ignores_cursor = false;       // mouse events pass through
  bool overlay = false;              // overlay hints set
  std::size_t raises = 0;            // shown and raised without focus
  bool watches_screen_presses = false;  // ScreenPress events are wanted (window_event sends them)
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(ShellConfig config, Handlers handlers);
  ~HeadlessShell() override;

  App app() override;
  [[nodiscard]] Result<int> run() override;

  // Creates the configured windows, runs set-up and delivers Ready; run() does this first.
  [[nodiscard]] Result<void> start();
  // Runs the queued main-thread jobs; returns how many ran.
  std::size_t pump();
  // Pumps until `done` holds or the time bound passes; false on time-out.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10));

  // As the page of window `label` would invoke a command (main thread).
  std::future<Answer> invoke(std::string_view label, std::string command, Json args);
  // How many times the invocations so far were answered (exactly once each, when all is well).
  std::size_t answers_given() const;
  // As the system would report an event of a window (close requests close the window unless prevented).
  void window_event(std::string_view label, WindowEvent event);
  void run_event(RunEvent event);
  // As a key pressed with Control held in the window would ("Control+q"); whether it was handled.
  bool shortcut(std::string_view label, std::string_view chord);
  // As SIGTERM would: asks the termination handler.
  void request_termination();
  // The system theme that windows following the system report (light at start); a change is
  // reported to every window, as the desktop's theme change is.
  void set_system_theme(Theme theme);
  // The work area every monitor choice answers (one 1920 x 1080 monitor at start); none: no monitor.
  void set_monitor(std::optional<Rect> area);
  // The screen: monitors in physical pixels, the primary one (an index) and the pointer.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
  void set_cursor(Position physical);
  // Window and screen calls by name ("scale_factor", "current_monitor", "cursor_position",
  // "set_inner_size" ...) that fail from now on; empty: none.
  void fail_calls(std::vector<std::string> names);
  // The window and screen calls made so far, "<label>:<call>" or "screen:<call>", in order.
  std::vector<std::string> calls() const;

  std::vector<EmittedEvent> events() const;
  // Waits at most `bound` until `count` events were emitted in all, without pumping.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds bound) const;
  std::optional<HeadlessWindowRecord> record(std::string_view label) const;
  std::optional<int> exit_code() const;

  struct State;  // shared with the window records

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlino::shell
