// Native menus and alerts of the desktop: a context menu popped up in one of the program's
// windows, a confirmation modal for one window, and the modal alert shown before any window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace parlino::platform {

struct NativeMenuItem {
  std::string label;
  bool separator = false;
  bool enabled = true;
};

// A point of a window's content as fractions of its width and height, each from 0 to 1.
struct ContentPoint {
  double x = 0;
  double y = 0;
};

// Two buttons; the first is the default. Responses: 1000 for the first button, 1001 for the
// second, another number when the dialog closed otherwise (Escape, the window manager).
struct ConfirmDialog {
  std::string title;
  std::string description;
  std::string first_button;
  std::string second_button;
  bool warning = false;             // warning style instead of informational
  bool second_destructive = false;  // the second button destroys something
};
inline constexpr int kFirstButtonResponse = 1000;
inline constexpr int kSecondButtonResponse = 1001;

class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // Main thread. Pops the menu up over the window `parent_id` at `at`; returns once the menu has
  // closed: the index of the chosen item, none when nothing was chosen.
  [[nodiscard]] virtual Result<std::optional<std::size_t>> menu(std::uint64_t parent_id,
                                                                const std::vector<NativeMenuItem>& items,
                                                                ContentPoint at) = 0;
  // Main thread. Shows the dialog modal for the visible window `parent_id` and returns at once;
  // `done` receives the response later, exactly once, on the main thread.
  [[nodiscard]] virtual Result<void> confirm(std::uint64_t parent_id, const ConfirmDialog& dialog,
                                             std::function<void(int response)> done) = 0;
  // Main thread. A modal alert with one OK button; returns once it was dismissed.
  [[nodiscard]] virtual Result<void> alert(const std::string& title, const std::string& body) = 0;
};

// The process-wide dialogs: GTK's unless others were installed.
std::shared_ptr<NativeDialogs> native_dialogs();
void install_native_dialogs(std::shared_ptr<NativeDialogs> dialogs);

}  // namespace parlino::platform
