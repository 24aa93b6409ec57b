/*
 * Checks a web address and passes it to the platform's URL opener. The opener gets the parsed
 * address written out again, not the caller's text. merge_sources uses the same check, so a change
 * of its rules also changes which sources an answer keeps.
 */
#include "assistant/open_source.h"

#include "core/utf8.h"
#include "platform/url_opener.h"

namespace parlino::assistant {

namespace {

constexpr std::string_view kInvalidSourceUrl = "invalid source URL";

// White space in the Unicode sense and the C0, DEL and C1 controls.
bool refused_in_url(char32_t c) {
  // The first range covers the C0 controls and the space, the second DEL and the C1 controls.
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

Result<WebUrl> validate_source_url(std::string_view url) {
  // Must come first: the loop below trusts the lead byte for the length and reads the following
  // bytes without a bounds check.
  if (!utf8::is_valid(url)) return fail(kInvalidSourceUrl);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < url.size();) {
    const auto lead = static_cast<unsigned char>(url[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte. For E2 80 A8 the length is 3, the lead gives 2, and
    // the next bytes make it 0x80 and then 0x2028, which is refused.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(url[i + k]) & 0x3F);
    if (refused_in_url(c)) return fail(kInvalidSourceUrl);
    ++characters;
    i += length;
  }
  // Counts characters, not bytes, so an address with multi-byte characters may be longer than
  // 8,192 bytes.
  if (characters > kMaxSourceUrlCharacters) return fail(kInvalidSourceUrl);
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
