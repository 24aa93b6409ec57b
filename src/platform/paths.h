// Private per-user directories (owner-only, never symbolic links), optionally redirected into an
// isolated test root by PARLINO_TEST_DATA_ROOT.
//
// Normal locations follow the XDG base directories: config $XDG_CONFIG_HOME/<product_id>, data
// $XDG_DATA_HOME/<product_id>, state $XDG_STATE_HOME/<product_id>, cache $XDG_CACHE_HOME/<product_id>
// (an unset, empty or relative variable falls back to $HOME/.config, .local/share, .local/state and
// .cache), logs <state>/logs. Under a test root the layout is ROOT/parlino/<kind>.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::platform::paths {

enum class AppDirectoryKind { Config, Data, State, Cache, Logs };

// "config", "data", "state", "cache", "logs": the directory name under a test root.
std::string_view test_root_name(AppDirectoryKind kind);

struct Environment {
  std::optional<std::string> home;            // HOME
  std::optional<std::string> test_data_root;  // PARLINO_TEST_DATA_ROOT (present even when empty)
  // XDG base directories, each as set in the environment.
  std::optional<std::string> xdg_config_home, xdg_data_home, xdg_state_home, xdg_cache_home;

  static Environment read();
};

// Resolves the directory of `kind` for `product_id`, creates it when missing, makes it private and
// returns its path.
// Non-empty, not starting with ".", only ASCII letters, digits, ".", "_" and "-".
bool is_safe_product_id(std::string_view product_id);

[[nodiscard]] Result<std::filesystem::path> create_app_directory(std::string_view product_id, AppDirectoryKind kind);
// Creates `path` with its missing parents (new ones 0700) and sets the directory itself to 0700;
// refuses a symbolic link or a non-directory.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& path);
// Creates `path` with its missing parents, each new one 0700; existing directories are left as they are.
[[nodiscard]] Result<void> create_directories_private(const std::filesystem::path& path);
// $<variable> when it names an absolute path, otherwise $HOME/<home_relative>; an error when HOME is
// not an absolute path either.
[[nodiscard]] Result<std::filesystem::path> xdg_base_directory(const char* variable, std::string_view home_relative);
// Where the user's desktop-integration files go (autostart and application entries, mimeapps.list):
// for `Data` the XDG data base directory, for any other kind the XDG config base directory. Under
// PARLINO_TEST_DATA_ROOT it is the root's directory of that kind instead, so that a run in a test
// root writes nothing outside it.
[[nodiscard]] Result<std::filesystem::path> desktop_integration_directory(std::string_view product_id,
                                                                          AppDirectoryKind kind);
// ROOT/parlino/<kind> after checking the root (absolute, no "..") and the product id; no file access.
[[nodiscard]] Result<std::filesystem::path> test_directory_for(const std::filesystem::path& root,
                                                               std::string_view product_id, AppDirectoryKind kind);
// Creates a missing directory (0700) or checks an existing one: a real directory owned by the
// effective user with mode exactly 0700. Never repairs.
[[nodiscard]] Result<void> ensure_isolated_test_directory(const std::filesystem::path& path);

}  // namespace parlino::platform::paths
