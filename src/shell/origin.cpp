#include "shell/origin.h"

#include <fmt/format.h>

namespace parlino::shell {

std::string asset_url(std::string_view path) { return fmt::format("{}{}", kAssetOrigin, path); }

std::string asset_path(std::string_view url) {
  if (!is_app_url(url)) return {};
  std::string_view path = url.substr(kAssetOrigin.size());
  return std::string(path.substr(0, path.find_first_of("?#")));
}

bool is_app_url(std::string_view url) {
  return url.starts_with(kAssetOrigin) && url.size() > kAssetOrigin.size() && url[kAssetOrigin.size()] == '/';
}

bool navigation_allowed(std::string_view url) {
  return is_app_url(url) || url == "about:blank" || url == "about:srcdoc";
}

}  // namespace parlino::shell
