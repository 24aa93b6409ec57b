// A private desktop with an accessibility bus: Xvfb, a private session bus and
// at-spi-bus-launcher (which brings the accessibility bus and its registry), all stopped when the
// object goes; and the GTK program whose windows the tests read over it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace parlino::test {

// While it lives, the thread that started it runs at a raised scheduling priority, and so does
// every process and thread started from that thread afterwards (its servers, the programs under
// test and their threads): the code under test bounds every accessibility call tightly, and the
// desktop must answer within those bounds while other work loads the machine. Without the
// privilege to raise it the priority stays as it was.
class AccessibilityDesktop {
 public:
  // None, with the reason in `why_not`, when Xvfb, dbus-daemon or at-spi2-core is missing.
  static std::unique_ptr<AccessibilityDesktop> start(std::string& why_not);
  ~AccessibilityDesktop();

  // Starts the window manager `program` (openbox or fluxbox) on the display and waits until it
  // manages it; false, with the reason in `why_not`, when it is missing or does not come up. It
  // stops with the desktop.
  bool start_window_manager(std::string& why_not, std::string_view program = "openbox");
  // Starts picom (XRender, no configuration file: no shadows, no fading) and waits until it
  // composites the screen; false, with the reason, when it is missing or does not come up. It stops
  // with the desktop.
  bool start_compositor(std::string& why_not);
  // Stops the compositor started above and waits until the screen has none; false when it still
  // has one after a while.
  bool stop_compositor();

  const std::string& display() const { return xvfb_->display(); }
  const std::string& session_bus() const { return bus_->address(); }
  const std::string& accessibility_bus() const { return accessibility_bus_; }
  std::string runtime_dir() const { return runtime_->path().string(); }

  // AT-SPI's role number of a push button (web content names no roles, it numbers them).
  static constexpr std::uint32_t kPushButton = 43;
  static constexpr std::uint32_t kCheckBox = 7;
  static constexpr std::uint32_t kSlider = 51;
  static constexpr std::uint32_t kToggleButton = 62;

  // Finds, in the accessible tree of the program `pid` (web content included), an element of the
  // role `role` whose name is `name` that is enabled and showing and names an action, and does its
  // first action (looking again when the element goes before its action); false, with the reason
  // in `why_not`, when none is ready within `bound` or the action fails.
  bool press(pid_t pid, std::uint32_t role, std::string_view name, std::chrono::milliseconds bound,
             std::string& why_not) const;
  // Sets the value (the Value interface's current value) of the first element of the role `role`
  // named `name` in the accessible tree of `pid`, as a slider's user would; false, with the reason
  // in `why_not`, when none takes it within `bound`.
  bool set_value(pid_t pid, std::uint32_t role, std::string_view name, double value, std::chrono::milliseconds bound,
                 std::string& why_not) const;
  // Whether the accessible tree of `pid` (web content included) holds an element of the role `role`
  // named `name` (checked or not, when `checked` is given) within `bound`; false, with the reason in
  // `why_not`, when none does.
  bool holds(pid_t pid, std::uint32_t role, std::string_view name, std::chrono::milliseconds bound,
             std::string& why_not, std::optional<bool> checked = std::nullopt) const;
  // The whole text of the first element (web content included) of the program `pid` whose text
  // holds `needle`; none, with the reason in `why_not`, when none shows within `bound`.
  std::optional<std::string> read_text(pid_t pid, std::string_view needle, std::chrono::milliseconds bound,
                                       std::string& why_not) const;

 private:
  AccessibilityDesktop() = default;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<TempDir> runtime_;
  pid_t launcher_ = 0;
  pid_t window_manager_ = 0;
  pid_t compositor_ = 0;
  std::string accessibility_bus_;
  std::optional<int> lowered_from_;  // the starting thread's nice value before the desktop
};

// The GTK test program (tests/support/gtk_target) on a desktop.
class GtkTarget {
 public:
  // `program`: a copy of the program under another name, when the test needs one.
  static std::unique_ptr<GtkTarget> start(const AccessibilityDesktop& desktop, std::vector<std::string> args,
                                          std::string& why_not, const std::string& program = {});
  static std::string executable();
  ~GtkTarget();

  pid_t pid() const { return pid_; }
  unsigned long first_window() const { return first_; }
  unsigned long second_window() const { return second_; }
  // Sends a command line and waits for its "ok".
  bool command(const std::string& line);
  // The first window's entry text once it holds `length` characters (any text, without one); none
  // when it does not within `bound`.
  std::optional<std::string> await_entry_text(std::chrono::milliseconds bound, std::size_t length = 1);

 private:
  GtkTarget() = default;
  std::string read_line(std::chrono::milliseconds bound = kAnswerBound);
  static constexpr std::chrono::milliseconds kAnswerBound{10000};
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  unsigned long first_ = 0, second_ = 0;
};

}  // namespace parlino::test
