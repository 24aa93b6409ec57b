#include "config/branding.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "config/toml_file.h"

namespace parlino::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRootNotAbsolute = "the application resource root must be absolute";
constexpr std::string_view kRootUnresolvable = "failed to resolve application resource directory ";
constexpr std::string_view kRootNotDirectory = "the application resource root must be a directory";
constexpr std::string_view kRootConflict = "the application resource directory was already initialized with a different path";
constexpr std::string_view kRootMissing =
    "the application resource directory is not initialized: call initialize_resource_root with the desktop shell's "
    "resource directory before loading {}, or set an explicit configuration override (PARLINO_CONFIG, "
    "PARLINO_BRANDING or PARLINO_BRANDING_CONFIG)";
constexpr std::string_view kNoResourceDirectory = "no resources directory beside the executable: looked for {}";
constexpr std::string_view kExecutableUnknown = "cannot locate the running executable through /proc/self/exe";
constexpr std::string_view kProductIdFixed =
    "branding product_id must remain parlino so platform builds share a stable application identity";

constexpr std::string_view kProductId = "parlino";
constexpr std::string_view kBrandingFile = "branding.toml";
constexpr const char* kBrandingVariable = "PARLINO_BRANDING";
constexpr const char* kBrandingConfigVariable = "PARLINO_BRANDING_CONFIG";

ResourceRootCell& process_resource_root() {
  // Never destroyed: readers may run during static destruction.
  static ResourceRootCell& cell = *new ResourceRootCell;
  return cell;
}

Result<BrandConfig> decode_brand(const toml::table& document) {
  const detail::TableReader top(document, "");
  BrandConfig brand;
  brand.display_name = PARLINO_TRY(top.string("display_name"));
  brand.company_name = PARLINO_TRY(top.string("company_name"));
  brand.product_id = PARLINO_TRY(top.string("product_id"));
  brand.website = PARLINO_TRY(top.string("website"));
  brand.support_email = PARLINO_TRY(top.string("support_email"));
  for (auto [key, field] : {std::pair{"terms_url", &brand.terms_url}, std::pair{"privacy_url", &brand.privacy_url},
                            std::pair{"help_url", &brand.help_url}, std::pair{"release_notes_url", &brand.release_notes_url}})
    if (top.find(key)) *field = PARLINO_TRY(top.string(key));
  return brand;
}

}  // namespace

ResourceRootCell::~ResourceRootCell() { delete root_.load(); }

Result<void> ResourceRootCell::initialize(fs::path path) {
  if (!path.is_absolute()) return fail(kRootNotAbsolute);
  std::error_code ec;
  auto canonical = std::make_unique<const fs::path>(fs::canonical(path, ec));
  if (ec) return fail(os_error(ec.value()).context(fmt::format("{}{}", kRootUnresolvable, detail::display_path(path))));
  if (!fs::is_directory(*canonical, ec)) return fail(kRootNotDirectory);

  const fs::path* expected = nullptr;
  if (root_.compare_exchange_strong(expected, canonical.get(), std::memory_order_acq_rel)) {
    canonical.release();
    return {};
  }
  if (*expected == *canonical) return {};
  return fail(kRootConflict);
}

Result<fs::path> ResourceRootCell::bundled_config_path(std::string_view file_name) const {
  const fs::path* root = root_.load(std::memory_order_acquire);
  if (!root) return fail(fmt::format(fmt::runtime(kRootMissing), file_name));
  return *root / "resources" / "config" / file_name;
}

Result<void> initialize_resource_root(fs::path path) { return process_resource_root().initialize(std::move(path)); }

Result<fs::path> bundled_config_path(std::string_view file_name) {
  return process_resource_root().bundled_config_path(file_name);
}

Result<fs::path> find_resource_directory() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error(ec.value()).context(kExecutableUnknown));
  fs::path directory = executable.parent_path();
  if (!fs::is_directory(directory / "resources", ec))
    return fail(fmt::format(fmt::runtime(kNoResourceDirectory), detail::display_path(directory / "resources")));
  return directory;
}

Result<BrandConfig> BrandConfig::load() {
  auto chosen = PARLINO_TRY(detail::source_from_environment({kBrandingVariable, kBrandingConfigVariable}));
  const detail::ConfigSource source =
      chosen ? std::move(*chosen) : detail::ConfigSource{PARLINO_TRY(bundled_config_path(kBrandingFile)), {}};
  const fs::path& path = source.path;

  const std::string text = PARLINO_TRY(detail::read_text(source));
  const auto parse_context = [&] { return fmt::format("{}{}", detail::kParseFailed, detail::display_path(path)); };
  const toml::table document = PARLINO_TRY(detail::parse_document(text).with_context(parse_context));
  BrandConfig brand = PARLINO_TRY(decode_brand(document).with_context(parse_context));
  if (brand.product_id != kProductId) return fail(kProductIdFixed);
  return brand;
}

}  // namespace parlino::config
