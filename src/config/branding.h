// The application resource root (registered once per process) and the branding configuration.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::config {

// A once-cell holding the canonical resource directory. The process has one, behind
// initialize_resource_root and bundled_config_path; other instances serve tests of the once rules.
class ResourceRootCell {
 public:
  ResourceRootCell() = default;
  ~ResourceRootCell();
  ResourceRootCell(const ResourceRootCell&) = delete;
  ResourceRootCell& operator=(const ResourceRootCell&) = delete;

  // Stores the canonical form of an absolute directory path; a later call succeeds only with the
  // same canonical path and never replaces it.
  [[nodiscard]] Result<void> initialize(std::filesystem::path path);
  // ROOT/resources/config/<file_name>, without touching the file system.
  [[nodiscard]] Result<std::filesystem::path> bundled_config_path(std::string_view file_name) const;

 private:
  std::atomic<const std::filesystem::path*> root_{nullptr};
};

[[nodiscard]] Result<void> initialize_resource_root(std::filesystem::path path);
[[nodiscard]] Result<std::filesystem::path> bundled_config_path(std::string_view file_name);

// The directory holding resources/ beside the running executable.
[[nodiscard]] Result<std::filesystem::path> find_resource_directory();

struct BrandConfig {
  std::string display_name;
  std::string company_name;
  std::string product_id;  // always "parlino" after a successful load
  std::string website;
  std::string support_email;
  // Addresses the pages link to; each key may be left out, which leaves the address empty and its
  // link hidden.
  std::string terms_url;
  std::string privacy_url;
  std::string help_url;
  std::string release_notes_url;

  // Reads PARLINO_BRANDING, else PARLINO_BRANDING_CONFIG (a set variable counts even when empty),
  // else the bundled "branding.toml".
  [[nodiscard]] static Result<BrandConfig> load();
};

}  // namespace parlino::config
