// The translation language catalogue compiled into the program, the normalisation of target
// languages against it, and the casual message styles applied to finished texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "productivity/toolkit.h"

namespace parlino::output_mode {

struct TranslationLanguage {
  std::string code;  // "en", "zh-Hans", "es-419"
  std::string name_en;
  std::string name_zh;
  std::string native_name;
  std::string direction;  // "ltr" or "rtl"
};

struct TranslationCatalog {
  std::string version;
  std::vector<TranslationLanguage> languages;  // in document order
};
// Every field required; unknown keys are skipped.
void from_json(const nlohmann::json& j, TranslationLanguage& language);
void from_json(const nlohmann::json& j, TranslationCatalog& catalog);

// Strict reading of a catalogue document (trailing text after the document is an error).
[[nodiscard]] Result<TranslationCatalog> parse_translation_catalog(std::string_view document);
// The built-in catalogue, parsed once on first use; a broken one ends the process.
const TranslationCatalog& translation_catalog();

// The catalogue code matching the trimmed text with ASCII letters compared without regard to
// case ("EN-us" -> "en-US"); none for blank or unknown texts. No aliases: "zh" finds nothing.
std::optional<std::string> normalize_target_language(std::string_view text);

// One side of the text around the caret, as the cleanup context captured it.
struct InputFragment {
  std::string text;
  bool head_truncated = false;
  bool tail_truncated = false;
};
// The part of the cleanup context that the message style reads.
struct CaretFragments {
  std::optional<InputFragment> before;
  std::optional<InputFragment> after;
};

// The casual styles: drops a single sentence-final full stop and, in the very casual style,
// lowercases a common sentence opener at a sentence start. Without protected terms (none, as
// opposed to an empty list) no word is lowercased. Never fails; undecidable cases keep the text.
std::string apply_message_style(std::string_view text, const std::optional<productivity::CleanupProfile>& profile,
                                const std::optional<CaretFragments>& context,
                                std::optional<std::span<const std::string>> protected_terms);

}  // namespace parlino::output_mode
