/*
 * Picks out URLs of the application's schemes from launch arguments and passes open-URL events to
 * native handlers as parsed JSON.
 */
#include "shell/deep_link.h"

#include <algorithm>

namespace parlino::shell {

DeepLinks::DeepLinks(std::vector<std::string> schemes, std::span<const std::string> launch_args)
    : schemes_(std::move(schemes)) {
  // The min keeps subspan in range when there are no arguments at all.
  for (const auto& a : launch_args.subspan(std::min<std::size_t>(1, launch_args.size())))
    if (is_scheme_url(a)) launch_urls_.push_back(a);
}

bool DeepLinks::is_scheme_url(std::string_view text) const {
  return std::any_of(schemes_.begin(), schemes_.end(), [&](const std::string& s) {
    // Something must follow the colon: for a scheme "abc", "abc:x" passes and "abc:" does not.
    return text.size() > s.size() + 1 && text.starts_with(s) && text[s.size()] == ':';
  });
}

std::optional<std::vector<std::string>> DeepLinks::opening(std::span<const std::string> args) const {
  // Needed because all_of is true for an empty range.
  if (args.size() < 2) return std::nullopt;
  const auto urls = args.subspan(1);
  if (!std::all_of(urls.begin(), urls.end(), [&](const std::string& a) { return is_scheme_url(a); }))
    return std::nullopt;
  return std::vector<std::string>(urls.begin(), urls.end());
}

void DeepLinks::on_open_url(const App& app, std::function<void(const Json& payload)> handler) {
  app.listen(kDeepLinkEvent, [handler = std::move(handler)](std::string_view payload) {
    // Parsing does not throw; malformed text reaches the handler as a discarded value.
    handler(Json::parse(payload, nullptr, false));
  });
}

}  // namespace parlino::shell
