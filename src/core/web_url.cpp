/*
 * Parses absolute URLs into a WebUrl, writes them back as text, and reads and writes form-encoded
 * data. parse_web_url() cleans the input, reads the scheme and then splits the work: http, https,
 * ws and wss get slash repair, domain conversion and IPv4 shorthand, while other schemes go to
 * parse_with_authority(), which keeps the host mostly as written. In both paths the fragment is
 * cut off before the query, and the path that is left goes through serialize_path(). Failures come
 * back as a Result with a message.
 */
#include "core/web_url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>
#include <cstring>
#include <string_view>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <fmt/format.h>
#include <unicode/uidna.h>

namespace parlino {

namespace {

constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "ws", "wss"};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Changes ASCII letters and leaves other bytes alone, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void percent_encode(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

// Bytes RFC 3986 allows in an authority as they stand (unreserved, sub-delims, ":", "@", "[", "]",
// and "%" of an escape); everything else is escaped before the authority parser sees it.
bool authority_byte(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:[]%", c) != nullptr;
}

// The WHATWG path percent-encode set.
bool path_encoded(unsigned char c) {
  return c < 0x20 || c > 0x7E || std::strchr(" \"#<>?`{}", c) != nullptr;
}

// An escaped dot counts as a dot, so "/a/%2e/b" resolves like "/a/./b".
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l;
  // Lower-casing first lets four spellings cover the mixed ones, such as "%2E.".
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves dot segments with a stack of finished segments: "/a/../b" pushes "a", pops it again and
// ends as "/b". Empty segments are kept, so "/a//b" stays as it is.
std::string serialize_path(std::string_view raw) {
  // `raw` starts with "/" (or is empty); segments after it.
  std::vector<std::string> out;
  if (raw.empty()) raw = "/";
  raw.remove_prefix(1);
  for (;;) {
    const auto slash = raw.find('/');
    const std::string_view segment = raw.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (double_dot(segment)) {
      // Above the root there is nothing to pop, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty last segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) out.emplace_back();
    } else if (single_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      std::string encoded;
      for (char c : segment) {
        // "%" is not in the set, so escapes already in the text pass through and are not escaped
        // twice.
        if (path_encoded(static_cast<unsigned char>(c)))
          percent_encode(encoded, static_cast<unsigned char>(c));
        else
          encoded += c;
      }
      out.push_back(std::move(encoded));
    }
    if (last) break;
    raw.remove_prefix(slash + 1);
  }
  std::string path;
  for (const auto& s : out) path += "/" + s;
  return path.empty() ? "/" : path;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits behind it stays as it is, so "50%" survives. A decoded byte may
    // be anything, "/" included, which is why domain_to_ascii() tests the host after decoding.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  // A bare "0x" is zero. A lone "0" does not come here empty, since the octal branch needs two
  // characters.
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && is_hex(c))
      digit = lower(c) - 'a' + 10;
    else
      return std::nullopt;
    // Refuses 8 and 9 in an octal part: "010" is 8, but "08" is no number.
    if (digit >= base) return std::nullopt;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Pinning the value just above the 32-bit range after each digit keeps a long run of digits
    // from wrapping around to a small number.
    if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // out of range either way
  }
  return n;
}

// Whether the domain's last label is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view domain) {
  // One trailing dot does not count as a label, so "1.2.3.4." is still an address.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const auto dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  // Digits alone are enough even if they form no valid part: "a.09" goes to parse_ipv4() and fails
  // there instead of passing as a name.
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

Result<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    parts.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Every part but the last is one byte, and the last fills all the bytes that remain. "127.1" has
  // two parts, so the last may go up to 2^24 - 1, and (127 << 24) + 1 gives 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The shift runs from 8 with four parts to 32 with one, so the constant must be 64 bits wide. A
  // value pinned by ipv4_number() fails this test even as a single part.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs. A single zero piece is not
    // compressed and is written as "0".
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    // The piece before the run has already written its ":", so one more completes the "::", and
    // `i` then jumps over the run: 2001:db8:0:0:0:0:0:1 becomes "2001:db8::1". Without a run
    // best_start is 8, which `i` does not reach.
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

const UIDNA* uts46() {
  // Opened at the first call and shared from then on; a function-local static is initialized once
  // even when several threads arrive together. Nothing here closes it.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) fatal("the UTS #46 converter cannot be opened");
    return made;
  }();
  return idna;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  std::array<char, 1024> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // Hyphen placement and DNS lengths are not checked by browsers.
  constexpr uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                               UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // A result longer than the buffer sets a failure status, so `n` lies within `out` when it is
  // used below.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail("invalid international domain name");
  std::string ascii(out.data(), static_cast<std::size_t>(n));
  if (ascii.empty()) return fail("empty host");
  // Tested after the conversion, because percent-decoding and character mapping can both bring in
  // such characters: "a%2Fb" arrives here as "a/b".
  for (unsigned char c : ascii)
    if (c <= 0x20 || c == 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr) return fail("forbidden host code point");
  return ascii;
}

Result<std::string> serialize_host(const boost::urls::authority_view& authority) {
  switch (authority.host_type()) {
    case boost::urls::host_type::ipv6: return serialize_ipv6(authority.host_ipv6_address().to_bytes());
    case boost::urls::host_type::ipvfuture: return fail("unsupported IP address form");
    case boost::urls::host_type::none: return fail("empty host");
    default: break;
  }
  // Plain IPv4 hosts come this way too, because "127.1" is a mere name to the authority grammar.
  // The order matters: the escapes hold the UTF-8 bytes that the domain conversion reads, and that
  // conversion turns full-width digits into ASCII ones before ends_in_number() looks.
  const std::string decoded = percent_decode(std::string_view(authority.encoded_host()));
  std::string ascii = PARLINO_TRY(domain_to_ascii(decoded));
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Port digits, or none when they are out of range.
std::optional<std::uint16_t> port_number(std::string_view digits) {
  std::uint32_t port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the product stays small and cannot wrap. The function expects
    // digits and nothing else; an empty text would give 0, so both callers leave it out.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// The part after "scheme:" of a URL of another scheme, which must start with "//" and an authority.
Result<WebUrl> parse_with_authority(WebUrl url, std::string_view rest) {
  if (!rest.starts_with("//")) return fail("a URL of this scheme needs an authority");
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority_text = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last "@" counts, so "u@v@host" has the user name "u@v", which is stored as written.
  if (const auto at = authority_text.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority_text.substr(0, at);
    const auto split = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
    authority_text = authority_text.substr(at + 1);
  }
  // The port is what follows the last ":" outside an IPv6 literal.
  const auto bracket = authority_text.rfind(']');
  const auto port_colon = authority_text.rfind(':');
  // "[::1]" has its last colon before the bracket and so no port; "[::1]:80" has one.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    const std::string_view digits = authority_text.substr(port_colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return fail("invalid port");
    // "host:" with nothing behind the colon counts as having no port.
    if (!digits.empty()) {
      url.port = port_number(digits);
      if (!url.port) return fail("port out of range");
    }
    authority_text = authority_text.substr(0, port_colon);
  }
  if (authority_text.starts_with('[')) {
    // Only a whole IPv6 literal may hold brackets and colons; it is kept in its canonical text.
    if (!authority_text.ends_with(']')) return fail("forbidden host code point");
    auto address = boost::urls::parse_ipv6_address(authority_text.substr(1, authority_text.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    url.host = serialize_ipv6(address->to_bytes());
    // Emptied so that the loop below adds nothing to the finished host.
    authority_text = {};
  }
  for (unsigned char c : authority_text) {
    // A ":", "[" or "]" left here would read back as a port or an IPv6 literal.
    if (c == 0 || std::strchr("\t\n\r <>\\^|:[]", c) != nullptr) return fail("forbidden host code point");
    // No domain conversion happens on this path: letter case stays, and "ü" becomes "%C3%BC".
    if (c < 0x20 || c > 0x7E)
      percent_encode(url.host, c);
    else
      url.host += static_cast<char>(c);
  }
  if (url.host.empty() && (url.port || !url.username.empty())) return fail("empty host");
  // The fragment goes first because it may contain a "?", which would otherwise start a query:
  // "/a#b?c" has no query.
  const auto hash = after.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(after.substr(hash + 1));
    after = after.substr(0, hash);
  }
  const auto question = after.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(after.substr(question + 1));
    after = after.substr(0, question);
  }
  // Without a path the field keeps its initial value, whereas parse_web_url() stores "/" for the
  // special schemes.
  if (!after.empty()) url.path = serialize_path(after);
  return url;
}

}  // namespace

std::string serialize(const WebUrl& url) {
  std::string out = url.scheme + "://";
  // A password without a user name still needs its colon and "@", as in ":pw@host".
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  // An empty query differs from none: a URL ending in "?" holds an empty string and gets its "?"
  // back. The same goes for "#".
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view s) {
    std::string plus(s);
    // "+" becomes a space before the escapes are decoded, so an escaped plus, "%2B", stays a plus.
    std::ranges::replace(plus, '+', ' ');
    return percent_decode(plus);
  };
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces vanish and a missing "=" means an empty value: "a=1&&b" gives ("a", "1") and
    // ("b", ""). Repeated names stay as separate pairs in their order.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // The first "=" splits, so "k=a=b" has the value "a=b".
    pairs.emplace_back(decode(piece.substr(0, eq)), eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Works on bytes, so a character outside ASCII becomes several escapes. "a b&c" gives "a+b%26c".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      percent_encode(out, c);
  }
  return out;
}

std::uint16_t WebUrl::effective_port() const {
  if (port) return *port;
  // Any scheme other than https and wss falls back to 80, the non-web ones included.
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

Result<WebUrl> parse_web_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  WebUrl url;
  // The first colon ends the scheme, so "localhost:8080" reads as a scheme "localhost" and then
  // fails for want of "//".
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return fail("relative URL without a base");
  for (char c : std::string_view(text).substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail("relative URL without a base");
    url.scheme += lower(c);
  }
  // ftp and file are special schemes too, which this parser does not serve.
  if (url.scheme == "ftp" || url.scheme == "file") return fail("unsupported URL scheme");
  const bool special = std::ranges::find(kSchemes, url.scheme) != kSchemes.end();
  std::string rest = text.substr(colon + 1);
  if (!special) return parse_with_authority(std::move(url), rest);
  // Special schemes read "\" as "/" before the query, and ignore any slashes before the authority.
  const auto query_or_fragment = rest.find_first_of("?#");
  // Without a "?" or "#" the position is npos, and the minimum then covers the whole text.
  for (std::size_t i = 0; i < std::min(rest.size(), query_or_fragment); ++i)
    if (rest[i] == '\\') rest[i] = '/';
  const auto authority_start = rest.find_first_not_of('/');
  if (authority_start == std::string::npos) return fail("empty host");
  rest.erase(0, authority_start);

  const auto authority_end = rest.find_first_of("/?#");
  // This view and `after` point into `rest`, which must not change from here on.
  std::string_view authority_text = std::string_view(rest).substr(0, authority_end);
  std::string_view after = authority_end == std::string::npos ? std::string_view() : std::string_view(rest).substr(authority_end);

  // The last "@" ends the user information.
  std::string authority;
  if (const auto at = authority_text.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority_text.substr(0, at);
    const auto split = userinfo.find(':');
    const auto encode_all = [](std::string_view s) {
      std::string out;
      for (unsigned char c : s) {
        // "%" is kept so that an existing escape is not escaped again. Other marks are encoded: a
        // second ":" in the user information becomes "%3A" in the password.
        if (std::isalnum(c) || std::strchr("-._~%", c) != nullptr)
          out += static_cast<char>(c);
        else
          percent_encode(out, c);
      }
      return out;
    };
    url.username = encode_all(userinfo.substr(0, split));
    if (split != std::string_view::npos) url.password = encode_all(userinfo.substr(split + 1));
    authority_text = authority_text.substr(at + 1);
  }
  // Escaping gets non-ASCII names through the strict authority grammar, and serialize_host()
  // undoes it. "ü" travels as "%C3%BC"; a space travels as "%20" and is refused after decoding.
  for (unsigned char c : authority_text) {
    if (authority_byte(c))
      authority += static_cast<char>(c);
    else
      percent_encode(authority, c);
  }
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return fail(fmt::format("invalid URL authority: {}", parsed.error().message()));
  url.host = PARLINO_TRY(serialize_host(*parsed));
  // The grammar has already limited the port to digits, as port_number() needs. An empty port, as
  // in "host:", counts as none.
  if (parsed->has_port() && !parsed->port().empty()) {
    const auto port = port_number(parsed->port());
    if (!port) return fail("port out of range");
    const auto value = *port;
    const bool is_default = value == ((url.scheme == "https" || url.scheme == "wss") ? 443 : 80);
    if (!is_default) url.port = value;
  }

  const auto hash = after.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(after.substr(hash + 1));
    after = after.substr(0, hash);
  }
  const auto question = after.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(after.substr(question + 1));
    after = after.substr(0, question);
  }
  url.path = serialize_path(after);
  return url;
}

}  // namespace parlino
