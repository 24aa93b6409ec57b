// The program's own GTK windows behind X11 window numbers, for dialogs and menus that belong to
// one of them; and the hold on GTK's main context that keeps them on the thread running GTK.
#pragma once

#include <cstdint>

#include <gtk/gtk.h>

namespace parlino::platform::linux_desktop {

// The program's own top-level GTK window behind an X11 window number, if any.
GtkWindow* own_window(std::uint64_t xid);
// Mapped, viewable and not minimised.
bool window_shown(GtkWindow* window);

// Holds the default main context for a nested loop; refused off the thread that runs it.
class MainContextHold {
 public:
  MainContextHold();
  ~MainContextHold();
  MainContextHold(const MainContextHold&) = delete;
  MainContextHold& operator=(const MainContextHold&) = delete;
  bool on_main_thread() const;

 private:
  bool acquired_;
};

}  // namespace parlino::platform::linux_desktop
