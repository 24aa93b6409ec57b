// The generated application context: what the build compiles into the program and the process
// entry builds once, on a thread of its own, before anything else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "assets/asset_table.h"
#include "shell/window.h"

namespace parlino::app {

struct PackageInfo {
  std::string name;          // "Parlino"
  std::string version;       // the running release's, "0.1.20" in this build
  std::string package_name;  // "parlino-client"
};

struct AppContext {
  PackageInfo package;
  std::string product_name;                    // "Parlino"
  std::string identifier;                      // "com.parlino.desktop"
  std::vector<shell::WindowOptions> windows;   // the configured windows: "main"
  std::string content_security_policy;         // the shell adds each page's script hashes
  std::vector<std::string> deep_link_schemes;  // "parlino"
  const assets::AssetTable* assets = nullptr;  // the compiled pages; constant data
  std::span<const std::uint8_t> window_icon;   // 32 × 32 RGBA, on every window
};

// Builds the context around the compiled asset table.
AppContext build_context(const assets::AssetTable& assets = assets::web_assets());

}  // namespace parlino::app
