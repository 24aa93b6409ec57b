#include "app/context.h"

#include "app/windows/window_icon.h"
#include "core/running_release.h"

namespace parlino::app {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data: blob: https:; media-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; worker-src 'self' blob:";

shell::WindowOptions main_window() {
  shell::WindowOptions w;
  w.label = "main";
  w.url = "/index.html";
  w.title = "Parlino";
  w.size = {1200, 800};
  w.min_size = shell::Size{900, 640};
  w.center = true;
  w.decorations = false;  // the page draws its own chrome until the run turns them on
  w.drag_drop = false;
  return w;
}

}  // namespace

AppContext build_context(const assets::AssetTable& assets) {
  AppContext c;
  c.package = {.name = "Parlino", .version = running_release().version, .package_name = "parlino-client"};
  c.product_name = "Parlino";
  c.identifier = "com.parlino.desktop";
  c.windows.push_back(main_window());
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.deep_link_schemes = {"parlino"};
  c.assets = &assets;
  c.window_icon = window_icon();
  return c;
}

}  // namespace parlino::app
