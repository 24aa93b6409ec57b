// The cleanup context of a recording: titles, page address, the text around the caret and nearby
// visible texts, privacy-bounded by character and byte limits. Pure functions only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "context/cleanup/context_policy.h"

namespace parlino::context::cleanup {

using context::cleanup::CleanupContextPolicy;

inline constexpr std::size_t kTitleLimit = 256;
inline constexpr std::size_t kUrlLimit = 512;
inline constexpr std::size_t kBeforeLimit = 1500;
inline constexpr std::size_t kSelectedLimit = 2000;
inline constexpr std::size_t kAfterLimit = 1000;
inline constexpr std::size_t kNearbyEntries = 32;
inline constexpr std::size_t kNearbyLimit = 3500;  // one text and all of them together
inline constexpr std::size_t kTextCharsLimit = 8000;
inline constexpr std::uint64_t kPayloadLimit = 12288;
// The policy the capture itself works with.
inline constexpr CleanupContextPolicy kBuiltInPolicy{1, kPayloadLimit};

struct TextFragment {
  std::string text;  // never trimmed
  bool head_truncated = false;
  bool tail_truncated = false;
  bool operator==(const TextFragment&) const = default;
};

enum class NearbyTextSource : std::uint8_t { InputVisible, VisibleWindow };
std::string_view name(NearbyTextSource source);

struct CleanupNearbyText {
  NearbyTextSource source = NearbyTextSource::VisibleWindow;
  TextFragment fragment;
  bool operator==(const CleanupNearbyText&) const = default;
};

struct CleanupDocumentContext {
  std::optional<TextFragment> window_title;
  std::optional<TextFragment> page_title;
  std::optional<std::string> url;
  bool operator==(const CleanupDocumentContext&) const = default;
};

struct CleanupInputContext {
  std::optional<TextFragment> before;
  std::optional<TextFragment> selected;
  std::optional<TextFragment> after;
  bool operator==(const CleanupInputContext&) const = default;
};

struct CleanupContextV1 {
  std::uint8_t version = 1;
  CleanupDocumentContext document;
  CleanupInputContext input;
  std::vector<CleanupNearbyText> nearby_text;
  bool operator==(const CleanupContextV1&) const = default;

  // Characters of before, selected, after and every nearby text.
  std::uint64_t text_chars() const;
  // Bytes of the compact JSON form; the largest value when it cannot be written (text that is not
  // UTF-8).
  std::uint64_t payload_bytes() const;
  bool has_information() const;
  bool validate() const;
  // Cleaned, clipped and shrunk to the policy; none when nothing valid remains.
  static std::optional<CleanupContextV1> normalized_for_policy(CleanupContextV1 record,
                                                               const CleanupContextPolicy& policy);
};

// CR LF and CR become LF; control characters other than tab and LF are removed.
std::string clean_text(std::string_view text);
// Scheme, host, port and path of an absolute http(s) address of at most 512 characters.
std::optional<std::string> clean_url(std::string_view address);
// Shortens to at most `max` characters at grapheme-cluster boundaries, keeping the start or the end.
void clip_fragment(TextFragment& fragment, std::size_t max, bool keep_end);

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);

// The compact JSON form, members in their fixed order; throws nlohmann's type_error for text that
// is not UTF-8.
std::string write_compact(const CleanupContextV1& record);
// The generic value of the record (the same members), for embedding in other messages.
nlohmann::ordered_json to_ordered_json(const CleanupContextV1& record);
// The strict reader: missing, unknown and repeated members fail, naming the member.
[[nodiscard]] Result<CleanupContextV1> read_cleanup_context(std::string_view json);

}  // namespace parlino::context::cleanup
