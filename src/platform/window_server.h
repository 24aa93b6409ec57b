// The window server as target capture sees it: the on-screen windows front to back, the
// frontmost application and its activation. Backends: sim/ and linux/ (X11 with EWMH).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/accessibility.h"

namespace parlino::platform {

// One entry of the window list as the server reports it; a field the server left out is absent.
struct WindowEntry {
  std::optional<std::int64_t> number;
  std::optional<std::int64_t> owner_pid;
  std::optional<std::int64_t> layer;
  std::optional<ax::Rect> bounds;  // the client area
  // The bounds with the decoration a window manager framed the window in; absent without one.
  std::optional<ax::Rect> frame{};
  bool active = false;  // the window the window manager names active
};

// What a window says of the program that made it; a field it does not set is empty.
struct WindowClass {
  std::string instance;        // WM_CLASS res_name
  std::string name;            // WM_CLASS res_class
  std::string application_id;  // the toolkit's application id (_GTK_APPLICATION_ID)
  bool operator==(const WindowClass&) const = default;
};

enum class Activation : std::uint8_t { Done, Refused, Exited };

// What ended a wait for a focus change.
enum class FocusWait : std::uint8_t { Changed, TimedOut, Lost };

// A wait for the window server's announcements that the active window or the window stack
// changed, on a connection of its own; one thread waits, any thread may wake it.
class FocusWatch {
 public:
  virtual ~FocusWatch() = default;
  // Blocks until the focus may have changed (an announcement, or `wake`), `timeout` passed (none:
  // without end) or the connection was lost, which ends the watch.
  virtual FocusWait wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  virtual void wake() = 0;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // On-screen windows, front to back.
  [[nodiscard]] virtual Result<std::vector<WindowEntry>> on_screen_windows() = 0;
  // The process id of the frontmost application; 0 when none is in front.
  [[nodiscard]] virtual Result<std::int64_t> frontmost_pid() = 0;
  // Brings the application `pid` with its window `window` to the front.
  [[nodiscard]] virtual Result<Activation> activate(std::int32_t pid, std::uint64_t window) = 0;
  // Raises the window within its application; an accessibility status code.
  virtual int raise(std::uint64_t window) = 0;
  // The class of the window `window` (a number of `on_screen_windows`); empty when it has none or
  // is gone. One bounded round trip per property.
  virtual WindowClass window_class(std::uint64_t window) = 0;
  // A watch of focus changes; none when the server does not announce them.
  virtual std::unique_ptr<FocusWatch> watch_focus() { return nullptr; }
};

std::shared_ptr<WindowServer> window_server();
void install_window_server(std::shared_ptr<WindowServer> server);

// The kernel's record of a process: its id and start time.
struct ProcessRecord {
  std::int64_t pid = 0;
  std::uint64_t start_seconds = 0;
  std::uint64_t start_microseconds = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::optional<ProcessRecord> record(std::int32_t pid) = 0;
  // The executable path's bytes (at most 4096); absent when it cannot be read.
  virtual std::optional<std::string> executable(std::int32_t pid) = 0;
  // The script the process runs when its executable is an interpreter (`interpreter_script`);
  // empty otherwise or when its command line cannot be read.
  virtual std::string script(std::int32_t pid) = 0;
  virtual std::int32_t own_pid() = 0;
};

std::shared_ptr<ProcessTable> process_table();
void install_process_table(std::shared_ptr<ProcessTable> table);

}  // namespace parlino::platform
