/*
 * Resolves a language preference to one of the supported locale tags and keeps the outcome, with a
 * revision number, in one process-wide state. `state` takes an explicit tag as it is, or walks the
 * desktop's languages through `match_locale`; `initialize` stores that outcome by the rule in
 * `next_stored_state`. Readers copy the state under a shared lock and the store replaces it under
 * an exclusive one. The views inside the state point at constants, so a copy stays valid after the
 * lock is released.
 */
#include "locale/locale.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "locale/state_rule.h"
#include "platform/preferred_languages.h"

namespace parlino::locale {

namespace {

struct WindowTitle {
  std::string_view label;
  std::string_view message_id;
};
constexpr WindowTitle kWindowTitles[] = {
    {"assistant", "native.window.assistant"},
    {"quick-dock", "native.window.quick_dock"},
    {"test-keyboard", "native.window.test_keyboard"},
    {"dictionary-notice", "native.window.dictionary"},
    {"forced-update", "native.update.required.title"},
};

struct SharedState {
  std::shared_mutex mutex;
  LanguageState state;
};

// Built on first use, so even a caller that runs during static initialisation finds a constructed
// mutex.
SharedState& shared_state() {
  static SharedState s;
  return s;
}

LanguageState read_state() {
  auto& s = shared_state();
  std::shared_lock lock(s.mutex);
  return s.state;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The result holds at least one element, since "" gives one empty subtag; callers rely on this for
// `front()` and `subspan(1)`. The views point into `s`.
std::vector<std::string_view> split_subtags(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto dash = s.find('-', start);
    out.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) return out;
    start = dash + 1;
  }
}

bool any_of(std::span<const std::string_view> subtags, std::initializer_list<std::string_view> wanted) {
  return std::ranges::any_of(subtags, [&](std::string_view s) { return std::ranges::find(wanted, s) != wanted.end(); });
}

// A script subtag beats a region: "zh-hans-hk" gives zh-CN, while "zh-hk" gives zh-TW and a bare
// "zh" gives zh-CN.
std::string_view chinese(std::span<const std::string_view> subtags) {
  if (any_of(subtags, {"hant"})) return "zh-TW";
  if (any_of(subtags, {"hans"})) return "zh-CN";
  if (any_of(subtags, {"tw", "hk", "mo"})) return "zh-TW";
  return "zh-CN";
}

// The language subtag is skipped because "pt" is also in the region list; otherwise a bare "pt"
// would give pt-PT instead of pt-BR.
std::string_view portuguese(std::span<const std::string_view> subtags) {
  return any_of(subtags.subspan(1), {"pt", "ao", "mz", "cv", "gw", "st", "tl"}) ? "pt-PT" : "pt-BR";
}

struct LanguageRule {
  std::string_view language;
  std::string_view locale;
};
// Each `locale` must be an element of SUPPORTED_LOCALES, because `rank` in the runtime ends in
// `fatal` for a tag it can't find there.
constexpr LanguageRule kLanguageRules[] = {
    {"en", "en-US"}, {"ja", "ja-JP"}, {"ko", "ko-KR"}, {"de", "de-DE"}, {"fr", "fr-FR"}, {"es", "es-ES"},
    {"it", "it-IT"}, {"nl", "nl-NL"}, {"sv", "sv-SE"}, {"da", "da-DK"}, {"nb", "nb-NO"}, {"no", "nb-NO"},
    {"fi", "fi-FI"}, {"ar", "ar-SA"}, {"vi", "vi-VN"}, {"th", "th-TH"}, {"id", "id-ID"}, {"ms", "ms-MY"},
    {"tl", "fil-PH"}, {"hi", "hi-IN"}, {"ru", "ru-RU"}, {"el", "el-GR"}, {"pl", "pl-PL"}, {"cs", "cs-CZ"},
    {"hu", "hu-HU"}, {"ro", "ro-RO"}, {"bg", "bg-BG"}, {"hr", "hr-HR"}, {"sk", "sk-SK"},
};

}  // namespace

// The result refers to the element of SUPPORTED_LOCALES, not to `text`, so the caller's buffer may
// go away afterwards.
std::optional<UiLanguagePreference> UiLanguagePreference::parse(std::string_view text) {
  if (text == "system") return system();
  for (auto tag : SUPPORTED_LOCALES)
    if (tag == text) return UiLanguagePreference(tag);
  return std::nullopt;
}

template <class Json>
static void write_state(Json& j, const LanguageState& s) {
  j = Json::object();
  j["preference"] = s.preference.text();
  j["resolvedLocale"] = s.resolved_locale;
  j["revision"] = s.revision;
}
void to_json(nlohmann::json& j, const LanguageState& s) { write_state(j, s); }
void to_json(nlohmann::ordered_json& j, const LanguageState& s) { write_state(j, s); }
std::string to_json_text(const LanguageState& s) { return nlohmann::ordered_json(s).dump(); }

// "en_GB.UTF-8" becomes "en-gb", equals no supported tag, and its first subtag "en" then gives
// en-US. What is returned never points into the local `text`.
std::optional<std::string_view> match_locale(std::string_view language) {
  std::string text(trim(language));
  std::ranges::replace(text, '_', '-');
  if (auto dot = text.find('.'); dot != std::string::npos) text.resize(dot);
  std::ranges::transform(text, text.begin(), text::ascii_lower);

  for (auto tag : SUPPORTED_LOCALES)
    if (text::equals_ignoring_ascii_case(tag, text)) return tag;

  const auto subtags = split_subtags(text);
  const std::string_view first = subtags.front();
  // Has to come before the length check, which turns away every first subtag that isn't two
  // letters long.
  if (first == "fil") return "fil-PH";
  if (first.size() != 2) return std::nullopt;
  if (first == "zh") return chinese(subtags);
  if (first == "pt") return portuguese(subtags);
  for (const auto& rule : kLanguageRules)
    if (rule.language == first) return rule.locale;
  return std::nullopt;
}

LanguageState state(UiLanguagePreference preference) {
  std::string_view resolved = DEFAULT_LOCALE;
  if (!preference.is_system()) {
    resolved = preference.text();
  } else {
    // The first language that matches wins and those without a match are passed over: "sr-RS",
    // "de-AT" gives de-DE. With no match at all the default stays.
    for (const auto& language : platform::preferred_languages()->languages()) {
      if (auto match = match_locale(language)) {
        resolved = *match;
        break;
      }
    }
  }
  return LanguageState{preference, resolved, read_state().revision};
}

namespace detail {

// The revision inside `computed` is ignored. From revision 0 the first store gives 1 even if
// nothing differs, an identical store keeps 1, and a change gives 2. At the maximum it stays put
// instead of wrapping to 0.
LanguageState next_stored_state(const LanguageState& stored, const LanguageState& computed) {
  const bool changed = computed.preference != stored.preference ||
                       computed.resolved_locale != stored.resolved_locale || stored.revision == 0;
  std::uint64_t revision = stored.revision;
  if (changed && revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
  return LanguageState{computed.preference, computed.resolved_locale, revision};
}

}  // namespace detail

LanguageState initialize(UiLanguagePreference preference) {
  // Computed before locking, because `state` takes the shared lock itself and the mutex isn't
  // recursive.
  const LanguageState computed = state(preference);
  auto& s = shared_state();
  std::unique_lock lock(s.mutex);
  // Reading the old revision and writing the new one under the same lock keeps two concurrent
  // changes from getting the same number.
  s.state = detail::next_stored_state(s.state, computed);
  return s.state;
}

std::string_view current_locale() { return read_state().resolved_locale; }
UiLanguagePreference current_preference() { return read_state().preference; }

std::optional<std::string> window_title(std::string_view window_label) {
  for (const auto& entry : kWindowTitles)
    if (entry.label == window_label) return format(entry.message_id);
  return std::nullopt;
}

std::string_view website_language() {
  // Read once, so the tag that is checked is also the tag returned, even if the language changes
  // in between.
  const auto locale = current_locale();
  return std::ranges::find(WEBSITE_LOCALES, locale) != WEBSITE_LOCALES.end() ? locale : std::string_view("en");
}

}  // namespace parlino::locale
