// The origin of the application's own pages, served from the compiled asset table.
#pragma once

#include <string>
#include <string_view>

namespace parlino::shell {

inline constexpr std::string_view kAssetScheme = "parlino-app";
inline constexpr std::string_view kAssetOrigin = "parlino-app://localhost";

// "/index.html" -> "parlino-app://localhost/index.html".
std::string asset_url(std::string_view path);
// The asset path of a URL of the asset origin ("/index.html"), query and fragment removed;
// empty when the URL belongs to another origin.
std::string asset_path(std::string_view url);
// Whether a page at this URL belongs to the application (only such pages may invoke commands).
bool is_app_url(std::string_view url);
// Whether a frame may navigate to this URL: the asset origin, or an empty document that
// inherits its parent's origin.
bool navigation_allowed(std::string_view url);

}  // namespace parlino::shell
