// Private per-user directories (owner-only, never symbolic links), optionally redirected into an
// isolated test root by PARLINO_TEST_DATA_ROOT.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::platform_paths {

enum class AppDirectoryKind { Config, Data, State, Cache, Logs };

struct Environment {
  std::optional<std::string> home;            // HOME
  std::optional<std::string> test_data_root;  // PARLINO_TEST_DATA_ROOT (present even when empty)
  // XDG base directories, each as set in the environment.
  std::optional<std::string> xdg_config_home, xdg_data_home, xdg_state_home, xdg_cache_home;

  static Environment read();
};

[[nodiscard]] Result<std::filesystem::path> create_app_directory(std::string_view product_id, AppDirectoryKind kind);
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& path);
[[nodiscard]] Result<std::filesystem::path> test_directory_for(const std::filesystem::path& root,
                                                               std::string_view product_id, AppDirectoryKind kind);
[[nodiscard]] Result<void> ensure_isolated_test_directory(const std::filesystem::path& path);

}  // namespace parlino::platform_paths
