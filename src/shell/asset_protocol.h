// The asset protocol: the origin of the application's own pages, served from the compiled
// asset table, and how a page is served (content type, content security policy).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "assets/asset_table.h"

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

// The content type by file extension.
std::string_view content_type(std::string_view path);
// The policy with the hashes appended to its script-src directive (added when it has none).
std::string page_policy(std::string_view policy, std::span<const assets::PolicyHash> hashes);

}  // namespace parlino::shell
