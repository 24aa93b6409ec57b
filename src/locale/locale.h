// The localisation runtime: formats catalogue messages in the interface language and owns the
// process-wide language state. Every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "locale/message.h"

namespace parlino::locale {

inline constexpr std::array<std::string_view, 32> SUPPORTED_LOCALES = {
    "en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "de-DE", "fr-FR", "es-ES", "it-IT", "pt-BR", "pt-PT",
    "nl-NL", "sv-SE", "da-DK", "nb-NO", "fi-FI", "ar-SA", "vi-VN", "th-TH", "id-ID", "ms-MY", "fil-PH",
    "hi-IN", "ru-RU", "el-GR", "pl-PL", "cs-CZ", "hu-HU", "ro-RO", "bg-BG", "hr-HR", "sk-SK"};
// Languages the account web site offers; a list of its own that holds the same tags today.
inline constexpr std::array<std::string_view, 32> WEBSITE_LOCALES = SUPPORTED_LOCALES;
inline constexpr std::string_view DEFAULT_LOCALE = "en-US";

inline constexpr std::string_view UNAVAILABLE_MESSAGE_ID = "native.message.unavailable";
inline constexpr std::string_view UNAVAILABLE_TEXT = "This message is unavailable.";

// "system" (follow the desktop's preferred languages) or one supported tag.
class UiLanguagePreference {
 public:
  static UiLanguagePreference system() { return UiLanguagePreference({}); }
  // "system" or a supported tag, byte for byte; anything else is invalid.
  static std::optional<UiLanguagePreference> parse(std::string_view text);

  bool is_system() const noexcept { return tag_.empty(); }
  std::string_view text() const noexcept { return is_system() ? std::string_view("system") : tag_; }
  bool operator==(const UiLanguagePreference&) const = default;

 private:
  explicit UiLanguagePreference(std::string_view tag) : tag_(tag) {}
  std::string_view tag_;  // an element of SUPPORTED_LOCALES; empty for system
};

struct LanguageState {
  UiLanguagePreference preference = UiLanguagePreference::system();
  std::string_view resolved_locale = DEFAULT_LOCALE;  // an element of SUPPORTED_LOCALES
  std::uint64_t revision = 0;

  bool operator==(const LanguageState&) const = default;
};

// {"preference", "resolvedLocale", "revision"}.
void to_json(nlohmann::json& j, const LanguageState& s);
void to_json(nlohmann::ordered_json& j, const LanguageState& s);
std::string to_json_text(const LanguageState& s);  // compact, members in the order above

// The message in the current interface language; never fails (falls back to UNAVAILABLE_TEXT).
std::string format(std::string_view id, const LocalizedMessage::Pairs& values = {});
// Builds what every format reads (the bundled en-US catalogue, parsed) unless a format already
// has; a format that comes meanwhile waits for it. The start calls it off the main thread.
void prepare_messages();

// The state `preference` would give, with the current revision; stores nothing.
LanguageState state(UiLanguagePreference preference);
// Stores `state(preference)`; the revision grows when anything changed or on the first call.
LanguageState initialize(UiLanguagePreference preference);
std::string_view current_locale();
UiLanguagePreference current_preference();

// The localised title of a window, by label; none for windows without a fixed title.
std::optional<std::string> window_title(std::string_view window_label);
// The language code for the account web site.
std::string_view website_language();
// Maps one preferred-language identifier ("en_GB.UTF-8", "zh-Hant-HK") to a supported tag.
std::optional<std::string_view> match_locale(std::string_view language);

}  // namespace parlino::locale
