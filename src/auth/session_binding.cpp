/*
 * Converts the session binding to and from one dot-separated text value, and derives the keys and
 * ids used in it. Encoding validates the binding before writing v2; decoding checks the version
 * first, splits the text, decodes the fields and then applies the same validation. Text fields are
 * hex-encoded, so a dot inside a value cannot be mistaken for a separator.
 */
#include "auth/session_binding.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/utf8.h"
#include "core/uuid.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kFormatV1 = "v1";
constexpr std::string_view kFormatV2 = "v2";
// Applies to the encoded text, where hex doubles each field: a 64-character account key alone
// takes 128 bytes.
constexpr std::size_t kMaxStoredBytes = 1024;

constexpr std::string_view kInvalidBinding = "stored auth session binding is invalid";
constexpr std::string_view kInvalidAccountKey = "session binding account key is invalid";
constexpr std::string_view kInvalidDeviceId = "session binding device id is invalid";
constexpr std::string_view kEmptyRefreshToken = "session binding refresh token is empty";
constexpr std::string_view kInvalidAttempt = "session binding refresh attempt is invalid";
constexpr std::string_view kTooLarge = "session binding is too large for secure storage";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty fields are kept so that positions stay fixed: "a..b" gives "a", "" and "b". The result has
// at least one part, even for empty text, so parts[0] can be read without a check.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Seconds that convert to a SystemTime without overflow.
std::optional<SystemTime> instant_from_seconds(std::int64_t seconds) {
  using Rep = SystemTime::duration::rep;
  constexpr auto per_second = std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(1)).count();
  // Compares against the limits divided by the ticks per second, because multiplying first could
  // already overflow.
  if (seconds > std::numeric_limits<Rep>::max() / per_second || seconds < std::numeric_limits<Rep>::min() / per_second)
    return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds)));
}

std::optional<std::int64_t> parse_seconds(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12x" stops at the x and is refused, and empty text fails in
  // from_chars.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<void> validate(const SessionBinding& b) {
  if (!b.account_key.empty() && !is_account_key(b.account_key)) return fail(kInvalidAccountKey);
  if (!is_stored_device_id(b.device_id)) return fail(kInvalidDeviceId);
  if (b.refresh_token.empty()) return fail(kEmptyRefreshToken);
  // canonical_uuid serves only as a check here; the binding keeps the attempt in the form it was
  // given.
  if (b.refresh_attempt && !canonical_uuid(*b.refresh_attempt)) return fail(kInvalidAttempt);
  return {};
}

}  // namespace

std::string display_text(const FutureSessionFormat&) { return "stored session requires a newer client"; }

bool is_account_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

bool is_stored_device_id(std::string_view text) { return text.size() >= 8 && text.size() <= 128; }

std::optional<std::string> canonical_uuid(std::string_view text) {
  auto id = Uuid::parse_any(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

std::string account_key_for_email(std::string_view email) {
  const auto trimmed = utf8::trim_whitespace(email);
  std::string lowered;
  // The root locale keeps the key independent of the machine's language. Under Turkish rules "I"
  // would lower to a dotless letter and the same address would hash to another key.
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(lowered.data(), lowered.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    fatal("SHA-256 is unavailable");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hex_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // The unsigned type matters: a byte such as 0xC3 could be negative as a plain char and index
  // outside the digits. Here it gives "c3".
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 << 4 | 10 = 0x4A, the letter J.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

Result<void> check_session_format(std::string_view stored) {
  auto dot = stored.find('.');
  // Text without a dot or a "v<digits>" prefix passes here, since this check only singles out
  // newer formats; decode_session_binding refuses it afterwards.
  if (dot == std::string_view::npos) return {};
  std::string_view prefix = stored.substr(0, dot);
  if (prefix.size() < 2 || prefix.front() != 'v') return {};
  std::string_view digits = prefix.substr(1);
  std::uint64_t version = 0;
  // Digits are checked one by one because from_chars would stop at the first other character and
  // read "3x" as 3.
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // A number too large for 64 bits is also a later version, so overflow counts as a newer format.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && version >= 3)) return fail(FutureSessionFormat{});
  return {};
}

Result<std::string> encode_session_binding(const SessionBinding& b) {
  PARLINO_TRY(validate(b));
  std::string expiry;
  if (b.refresh_expires_at) {
    // Floor rounds towards the past, so the stored expiry is never later than the real one: 10.9 s
    // is written as 10.
    auto seconds = std::chrono::floor<std::chrono::seconds>(b.refresh_expires_at->time_since_epoch());
    expiry = std::to_string(seconds.count());
  }
  // A missing attempt or expiry is written as an empty field, so a v2 value has six parts in every
  // case, as the decoder requires.
  std::string value = fmt::format("{}.{}.{}.{}.{}.{}", kFormatV2, hex_encode(b.account_key), hex_encode(b.device_id),
                                  hex_encode(b.refresh_token), b.refresh_attempt.value_or(""), expiry);
  if (value.size() > kMaxStoredBytes) return fail(kTooLarge);
  return value;
}

Result<SessionBinding> decode_session_binding(std::string_view stored) {
  // Must come before the part check, which would report a newer client's value as merely invalid.
  PARLINO_TRY(check_session_format(stored));
  const auto parts = split_dots(stored);
  const bool v1 = parts[0] == kFormatV1;
  const bool v2 = parts[0] == kFormatV2;
  if ((!v1 && !v2) || parts.size() != (v1 ? 4u : 6u)) return fail(kInvalidBinding);

  SessionBinding b;
  auto account_key = hex_decode(parts[1]);
  auto device_id = hex_decode(parts[2]);
  auto refresh_token = hex_decode(parts[3]);
  if (!account_key || !device_id || !refresh_token) return fail(kInvalidBinding);
  b.account_key = std::move(*account_key);
  b.device_id = std::move(*device_id);
  b.refresh_token = std::move(*refresh_token);
  if (v2) {
    if (!parts[4].empty()) {
      // Stores the canonical form, so a value read in another UUID form is written back in lower
      // case with hyphens.
      b.refresh_attempt = canonical_uuid(parts[4]);
      if (!b.refresh_attempt) return fail(kInvalidBinding);
    }
    if (!parts[5].empty()) {
      auto seconds = parse_seconds(parts[5]);
      if (!seconds) return fail(kInvalidBinding);
      b.refresh_expires_at = instant_from_seconds(*seconds);
      if (!b.refresh_expires_at) return fail(kInvalidBinding);
    }
  }
  // Fields can decode properly and still break a rule, such as a device id of 4 bytes. The
  // specific error is replaced by the general one for stored values.
  if (!validate(b)) return fail(kInvalidBinding);
  return b;
}

Result<std::optional<SessionBinding>> load_session_binding(platform::SecretStore& store, std::string_view service) {
  // A failed read is returned as an error and is kept apart from a missing item, which gives an
  // empty optional.
  std::optional<std::string> stored = PARLINO_TRY(platform::get_secret(store, service, kSessionItem));
  if (!stored) return std::optional<SessionBinding>();
  return std::optional<SessionBinding>(PARLINO_TRY(decode_session_binding(*stored)));
}

}  // namespace parlino::auth
