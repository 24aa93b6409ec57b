// A second X client for tests: speaks to a test's windows as a window manager or another program would.
#pragma once

#include <string>

namespace parlino::test {

// Sends WM_DELETE_WINDOW (the WM_PROTOCOLS message of a window manager's close button) to the
// top-level window titled `title` on `display`. False when the display or the window is not found.
bool request_window_close(const std::string& display, const std::string& title);
// The WM_NAME of the window that has the keyboard focus, or of its nearest titled ancestor; empty when
// none has a title.
std::string focused_window_title(const std::string& display);
// Whether a window with this title is mapped (viewable).
bool window_viewable(const std::string& display, const std::string& title);

}  // namespace parlino::test
