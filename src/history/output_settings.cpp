/*
 * Stores the cleanup flags, the translation target and up to three favourite languages as text
 * settings, and reads them back as one settings object. The rule kept throughout is that the
 * target is one of the favourites, or absent when the list is empty. Both reading and updating end
 * in the same alignment step, which writes back what it had to change, so a read can write too. An
 * update writes setting by setting and opens no transaction, so the caller's transaction decides
 * whether a rejected change leaves earlier ones stored.
 */
#include "history/output_settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "history/hotkeys.h"
#include "history/settings.h"
#include "history/store.h"
#include "output_mode/languages.h"

namespace parlino::history {

Result<output_mode::OutputSettings> HistoryStore::output_settings() const {
  auto connection = PARLINO_TRY(connect());
  return output_settings::read(connection);
}

namespace output_settings {
namespace {

constexpr std::string_view kFavoritesNotStoredArray = "translation favorites must be a JSON array";
constexpr std::string_view kFavoritesNotArray = "translation favorites must be an array";
constexpr std::string_view kFavoritesLimited = "translation favorites are limited to 3";
constexpr std::string_view kInvalidFavorite = "invalid translation favorite";
constexpr std::string_view kDuplicateFavorite = "duplicate translation favorite";
constexpr std::string_view kInvalidTarget = "invalid translation target language";
constexpr std::size_t kMaxFavorites = 3;

// Names that an update refuses. initialize deletes the same six from the settings table, so the
// two lists must change together.
constexpr std::string_view kRetiredKeys[] = {
    "output_mode", "translation_output_mode", "cleanup_enabled", "translation_enabled",
    "voice_translation_enabled", "translation_hotkey_enabled",
};

bool contains(const std::vector<std::string>& list, std::string_view code) {
  return std::ranges::find(list, code) != list.end();
}

// An absent setting and an unknown language code both come back as no target.
// align_translation_targets rereads the stored text where it has to tell them apart.
Result<std::optional<std::string>> stored_target(sqlite::Connection& connection) {
  auto stored = PARLINO_TRY(get_setting(connection, kTargetLanguageKey));
  if (!stored) return std::optional<std::string>();
  return output_mode::normalize_target_language(*stored);
}

// A flag that was not stored counts as on, matching the default that initialize writes. Stored
// text other than "true" counts as off.
Result<bool> read_flag(sqlite::Connection& connection, std::string_view key) {
  auto stored = PARLINO_TRY(get_setting(connection, key));
  return !stored || *stored == "true";
}

// An absent key leaves the stored flag alone, while a JSON null is present but not a boolean and
// is refused.
Result<void> update_flag(sqlite::Connection& connection, const nlohmann::json& changes, std::string_view key) {
  auto it = changes.find(key);
  if (it == changes.end()) return {};
  if (!it->is_boolean()) return fail(fmt::format("{} must be a boolean", key));
  return set_setting(connection, key, it->get<bool>() ? "true" : "false");
}

}  // namespace

Result<void> initialize(sqlite::Connection& connection) {
  // Defaults are written only where nothing is stored, so a flag the user turned off survives the
  // next start.
  if (!PARLINO_TRY(get_setting(connection, kVoiceCleanupEnabledKey)))
    PARLINO_TRY(set_setting(connection, kVoiceCleanupEnabledKey, "true"));
  if (!PARLINO_TRY(get_setting(connection, kTranslationShortcutCleanupEnabledKey)))
    PARLINO_TRY(set_setting(connection, kTranslationShortcutCleanupEnabledKey, "true"));
  PARLINO_TRY(connection.execute(
      "DELETE FROM settings WHERE key IN ('voice_translation_enabled', 'translation_hotkey_enabled', 'output_mode', "
      "'translation_output_mode', 'cleanup_enabled', 'translation_enabled')"));
  return set_setting(connection, kOutputRulesVersionKey, "1");
}

Result<std::vector<std::string>> read_favorites(sqlite::Connection& connection) {
  auto stored = PARLINO_TRY(get_setting(connection, kTargetLanguageFavoritesKey));
  std::vector<std::string> favorites;
  if (stored) {
    // With exceptions off, malformed JSON yields a discarded value that is not an array, so broken
    // text and a wrong JSON type end in the same error.
    auto parsed = nlohmann::json::parse(*stored, nullptr, false);
    if (!parsed.is_array()) return fail(std::string(kFavoritesNotStoredArray));
    for (const auto& entry : parsed) {
      // The limit counts accepted entries, not visited ones. If "de" and "fr" are known codes,
      // ["de", 5, "de", "fr"] gives de and fr: the number and the repeat are skipped without using
      // up a place.
      if (favorites.size() == kMaxFavorites) break;
      if (!entry.is_string()) continue;
      auto code = output_mode::normalize_target_language(entry.get_ref<const std::string&>());
      if (!code || contains(favorites, *code)) continue;
      favorites.push_back(std::move(*code));
    }
    // A stored empty list returns here as it is and is not refilled from the target below.
    return favorites;
  }
  // Fill the favourites once from an older installation's single target.
  if (auto target = PARLINO_TRY(stored_target(connection))) {
    favorites.push_back(*target);
    PARLINO_TRY(set_setting(connection, kTargetLanguageFavoritesKey, nlohmann::json(favorites).dump()));
  }
  return favorites;
}

Result<Targets> align_translation_targets(sqlite::Connection& connection, std::vector<std::string> favorites,
                                          std::optional<std::string> target, bool add_target) {
  // With favourites a and b and target c, add_target gives a, b, c and keeps c. Without it, or
  // when three favourites are already stored, the list stays and the target falls back to the
  // first favourite.
  if (add_target && target && !contains(favorites, *target) && favorites.size() < kMaxFavorites)
    favorites.push_back(*target);
  if (favorites.empty())
    target.reset();
  else if (!target || !contains(favorites, *target))
    target = favorites.front();

  // The comparison uses the cleaned list, so stored text that already reads as the same favourites
  // is not rewritten.
  if (PARLINO_TRY(read_favorites(connection)) != favorites)
    PARLINO_TRY(set_setting(connection, kTargetLanguageFavoritesKey, nlohmann::json(favorites).dump()));

  auto stored = PARLINO_TRY(get_setting(connection, kTargetLanguageKey));
  if (!stored) {
    if (target) PARLINO_TRY(set_setting(connection, kTargetLanguageKey, *target));
  } else if (auto normalized = output_mode::normalize_target_language(*stored)) {
    // An unknown stored code with no target to replace it matches none of these branches and stays
    // in the table, where stored_target reads it as absent.
    if (!target)
      PARLINO_TRY(delete_setting(connection, kTargetLanguageKey));
    else if (*normalized != *target)
      PARLINO_TRY(set_setting(connection, kTargetLanguageKey, *target));
  } else if (target) {
    PARLINO_TRY(set_setting(connection, kTargetLanguageKey, *target));
  }
  return Targets{std::move(favorites), std::move(target)};
}

Result<output_mode::OutputSettings> read(sqlite::Connection& connection) {
  output_mode::OutputSettings s;
  s.voice_cleanup_enabled = PARLINO_TRY(read_flag(connection, kVoiceCleanupEnabledKey));
  s.translation_shortcut_cleanup_enabled = PARLINO_TRY(read_flag(connection, kTranslationShortcutCleanupEnabledKey));
  s.translation_hotkey = PARLINO_TRY(read_hotkey(connection, kTranslationHotkey));
  auto favorites = PARLINO_TRY(read_favorites(connection));
  auto target = PARLINO_TRY(stored_target(connection));
  // An empty favourites list must not be refilled by a leftover target, so the target is cleared
  // instead.
  const bool add_target = !favorites.empty();
  auto aligned = PARLINO_TRY(align_translation_targets(connection, std::move(favorites), std::move(target), add_target));
  s.target_language_favorites = std::move(aligned.favorites);
  s.target_language = std::move(aligned.target);
  // Both modes are derived from the flags on each read and have no setting of their own.
  s.output_mode = s.voice_cleanup_enabled ? output_mode::OutputMode::SmartCleanup : output_mode::OutputMode::Raw;
  s.translation_output_mode =
      s.translation_shortcut_cleanup_enabled ? output_mode::OutputMode::CleanupTranslate : output_mode::OutputMode::RawTranslate;
  return s;
}

Result<void> update(sqlite::Connection& connection, const nlohmann::json& changes) {
  if (!changes.is_object()) return {};
  // Checked before the first write, so a request naming a retired key changes nothing.
  for (auto key : kRetiredKeys)
    if (changes.contains(key)) return fail(fmt::format("{} is not a writable setting", key));
  PARLINO_TRY(update_flag(connection, changes, kVoiceCleanupEnabledKey));
  PARLINO_TRY(update_flag(connection, changes, kTranslationShortcutCleanupEnabledKey));

  if (auto it = changes.find(kTargetLanguageFavoritesKey); it != changes.end()) {
    if (!it->is_array()) return fail(std::string(kFavoritesNotArray));
    if (it->size() > kMaxFavorites) return fail(std::string(kFavoritesLimited));
    std::vector<std::string> favorites;
    // Stricter than read_favorites: a bad entry fails the update instead of being skipped.
    // Duplicates are compared after normalisation, so two spellings of one code are refused.
    for (const auto& entry : *it) {
      std::optional<std::string> code;
      if (entry.is_string()) code = output_mode::normalize_target_language(entry.get_ref<const std::string&>());
      if (!code) return fail(std::string(kInvalidFavorite));
      if (contains(favorites, *code)) return fail(std::string(kDuplicateFavorite));
      favorites.push_back(std::move(*code));
    }
    PARLINO_TRY(set_setting(connection, kTargetLanguageFavoritesKey, nlohmann::json(favorites).dump()));
  }

  if (auto it = changes.find(kTargetLanguageKey); it != changes.end()) {
    // Null or blank text clears the target, but the alignment below picks the first favourite
    // again while the list has one.
    if (it->is_null() || (it->is_string() && utf8::trim_whitespace(it->get_ref<const std::string&>()).empty())) {
      PARLINO_TRY(delete_setting(connection, kTargetLanguageKey));
    } else if (it->is_string()) {
      auto code = output_mode::normalize_target_language(it->get_ref<const std::string&>());
      if (!code) return fail(std::string(kInvalidTarget));
      PARLINO_TRY(set_setting(connection, kTargetLanguageKey, *code));
    } else {
      return fail(std::string(kInvalidTarget));
    }
  }

  // A target sent alone may join the favourites. When the list is sent too, that list decides, and
  // a target outside it is replaced by its first entry.
  const bool add_target = changes.contains(kTargetLanguageKey) && !changes.contains(kTargetLanguageFavoritesKey);
  auto favorites = PARLINO_TRY(read_favorites(connection));
  auto target = PARLINO_TRY(stored_target(connection));
  PARLINO_TRY(align_translation_targets(connection, std::move(favorites), std::move(target), add_target));
  return update_hotkey(connection, changes, kTranslationHotkey);
}

}  // namespace output_settings
}  // namespace parlino::history
