/*
 * Turns stored history entries into what a reader of the list needs: a kind, a category, and flags
 * for the actions an entry offers. Decoration first runs the text transform step over all entries,
 * then classifies each JSON object in place from its text fields. The other functions stand alone
 * and turn outside ids into row ids, pick a short title and tell whether a retry is allowed.
 */
#include "history/decoration.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "history/text_transforms.h"

namespace parlino::history {
namespace {

using nlohmann::json;

constexpr std::size_t kTitleScalars = 200;

// A missing key or a value that is not a string counts as no match; the type check comes first
// because get_ref throws on another type.
bool text_is(const json& entry, std::string_view key, std::string_view value) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool text_in(const json& entry, std::string_view key, std::initializer_list<std::string_view> values) {
  for (auto value : values)
    if (text_is(entry, key, value)) return true;
  return false;
}

}  // namespace

// Takes an optional sign and decimal digits across the whole text, so "12a", " 12" and "+-5" give
// nothing.
std::optional<std::int64_t> parse_entry_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative side reaches one further than the positive. That magnitude, 9223372036854775808,
  // has no positive int64 to negate, so the minimum is returned directly.
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> entry_id_of(const json& id) {
  if (id.is_number_integer()) {
    // A larger unsigned number would wrap to a negative id in the conversion below.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return id.get<std::int64_t>();
  }
  if (id.is_string()) return parse_entry_id(id.get_ref<const std::string&>());
  return std::nullopt;
}

// Returns a view into the given text, valid as long as that text is. For "héllo" and a count of 2
// the cut comes at byte 3, where the first "l" starts, so the two bytes of "é" stay together.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A scalar starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (scalars == count) return text.substr(0, i);
      ++scalars;
    }
  }
  return text;
}

std::string history_title(std::string_view raw_text, std::string_view clean_text, std::string_view retry_raw_text) {
  // Stays the choice if all three texts are blank, so the title can be blank too.
  std::string_view chosen = retry_raw_text;
  for (auto candidate : {clean_text, raw_text, retry_raw_text}) {
    if (!utf8::is_blank(candidate)) {
      chosen = candidate;
      break;
    }
  }
  return std::string(first_scalars(chosen, kTitleScalars));
}

bool history_retry_allowed(const json& entry) {
  return text_in(entry, "status", {"error", "no_text", "dismissed"});
}

Result<void> decorate_history_entries(sqlite::Connection& connection, std::vector<json>& entries,
                                      std::optional<std::string_view> account) {
  PARLINO_TRY(text_transforms::decorate_text_transforms(connection, entries, account));
  for (auto& entry : entries) {
    std::string kind;
    // The order decides: an entry that matches both the transform and the assistant tests becomes
    // a transform.
    if (text_is(entry, "source", "text_transform") || text_is(entry, "kind", "transform")) {
      kind = "transform";
      entry["history_category"] = "transform";
    } else if (text_is(entry, "kind", "assistant") || text_is(entry, "history_category", "assistant")) {
      kind = "assistant";
      entry["history_category"] = "assistant";
    } else {
      kind = "voice";
      // A translation remains of kind voice and differs only in its category, so it keeps the
      // voice capabilities below.
      const bool translation = text_is(entry, "recording_entry_kind", "translation_shortcut") ||
                               text_in(entry, "output_mode", {"raw_translate", "cleanup_translate"}) ||
                               text_in(entry, "recording_output_mode", {"raw_translate", "cleanup_translate"});
      entry["history_category"] = translation ? "translation" : "voice";
    }
    entry["kind"] = kind;
    const bool voice = kind == "voice";
    auto audio = entry.find("has_audio");
    // Only a JSON true counts; a missing field, null or the number 1 means no audio.
    const bool has_audio = audio != entry.end() && audio->is_boolean() && audio->get<bool>();
    // Reprocessing and versions depend on the kind alone, so a voice entry without audio still has
    // both set.
    entry["capabilities"] = json{{"audio", voice && has_audio}, {"reprocess", voice}, {"versions", voice}};
  }
  return {};
}

}  // namespace parlino::history
