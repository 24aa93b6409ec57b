/*
 * Builds and takes apart URLs of the application's own origin, decides which URLs count as its
 * pages, and supplies the content type and policy a page is served with. The origin test in
 * is_app_url underlies both asset_path and navigation_allowed, so a change there alters all three.
 */
#include "shell/asset_protocol.h"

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

std::string_view content_type(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".webp", "image/webp"},    {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},    {".txt", "text/plain"},     {".wasm", "application/wasm"},
  };
  // Suffixes are compared case-sensitively, and the leading dot keeps "x.mjs" from matching ".js",
  // so the table's order does not matter.
  for (const auto& t : kTypes)
    if (path.ends_with(t.extension)) return t.type;
  return "application/octet-stream";
}

std::string page_policy(std::string_view policy, std::span<const assets::PolicyHash> hashes) {
  std::string sources;
  for (const auto& h : hashes)
    if (h.kind == assets::PolicyHash::Kind::Script) sources += fmt::format(" {}", h.value);
  std::string out;
  bool found = false;
  std::size_t start = 0;
  // With `<=` a trailing semicolon yields one more, empty directive, which is skipped; after the
  // last directive start becomes size + 1 and the loop ends.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      // The space in the prefix test keeps "script-src-elem" from being taken for "script-src".
      if (directive == "script-src" || directive.starts_with("script-src ")) {
        out += sources;
        found = true;
      }
    }
    start = end + 1;
  }
  if (!found && !sources.empty()) out += fmt::format("{}script-src{}", out.empty() ? "" : "; ", sources);
  return out;
}

}  // namespace parlino::shell
