// One private X server and desktop environment for every GTK test of this program. GTK binds to the
// display it first opens, so the server, once started, lives as long as the process.
#pragma once

#include <memory>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace parlino::test {

struct GtkTestDisplay {
  std::unique_ptr<Xvfb> xvfb;  // none: why_not says why
  std::string why_not;
  TempDir home;
  ScopedEnv env;
};

// Starts the server on first use and points DISPLAY, HOME and the XDG directories at it.
inline GtkTestDisplay& gtk_test_display() {
  static GtkTestDisplay* display = [] {
    auto* d = new GtkTestDisplay;  // never freed: GTK keeps using the display until the process ends
    d->xvfb = Xvfb::start(d->why_not);
    if (!d->xvfb) return d;
    const auto home = d->home.path();
    d->env.set("DISPLAY", d->xvfb->display())
        .unset("WAYLAND_DISPLAY")
        .set("GDK_BACKEND", "x11")
        .set("NO_AT_BRIDGE", "1")
        .set("HOME", home.string())
        .set("XDG_DATA_HOME", (home / "data").string())
        .set("XDG_CACHE_HOME", (home / "cache").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.string());
    return d;
  }();
  return *display;
}

}  // namespace parlino::test
