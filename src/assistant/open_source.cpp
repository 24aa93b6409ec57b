#include "assistant/open_source.h"

#include "core/utf8.h"
#include "platform/url_opener.h"

namespace parlino::assistant {

namespace {

constexpr std::string_view kInvalidSourceUrl = "invalid source URL";

}  // namespace

Result<WebUrl> validate_source_url(std::string_view url) {
  std::size_t characters = 0;
  for (unsigned char c : url) {
    characters += (c & 0xC0) != 0x80;
    if (c <= 0x20 || c == 0x7F) return fail(kInvalidSourceUrl);
  }
  if (characters > kMaxSourceUrlCharacters || !utf8::is_valid(url)) return fail(kInvalidSourceUrl);
  auto parsed = parse_web_url(url);
  if (!parsed) return fail(Error::with_cause(std::string(kInvalidSourceUrl), std::move(parsed.error())));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return fail(kInvalidSourceUrl);
  return parsed;
}

Result<void> open_source(std::string_view url) {
  const WebUrl parsed = PARLINO_TRY(validate_source_url(url));
  if (auto opened = platform::url_opener()->open(serialize(parsed)); !opened)
    return fail(Error::with_cause(std::string("failed to open source URL"), std::move(opened.error())));
  return {};
}

}  // namespace parlino::assistant
