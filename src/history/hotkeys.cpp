/*
 * Reads, updates and reconciles the voice, Assistant and translation shortcuts kept as settings
 * rows. Reading is lenient and falls back to defaults, while updating rejects bad input. Conflicts
 * are settled by rank: voice stays as it is, the Assistant gives way to voice, and translation
 * gives way to both. The bootstrap step may move translation to a free shortcut, whereas the
 * repair at every start only clears it.
 */
#include "history/hotkeys.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/hotkey.h"
#include "history/output_settings.h"
#include "history/settings.h"
#include "history/store.h"

namespace parlino::history {
namespace {

constexpr std::string_view kNoFreeAssistantShortcut = "no free Assistant shortcut";

// Order is preference, as first_free takes the earliest candidate that is not taken.
constexpr std::string_view kAssistantCandidates[] = {
    "AltRight+Space", "ShiftRight+Space", "ShiftLeft+Space", "AltRight+Enter", "ControlLeft+ShiftRight+Space",
};
constexpr std::string_view kTranslationCandidates[] = {
    "AltRight+ShiftRight",  "ShiftLeft+AltRight",  "ControlRight+AltRight",
    "ControlLeft+AltRight", "ShiftRight+AltLeft",  "ControlRight+AltLeft",
    "ControlLeft+AltLeft",  "ControlLeft+ShiftRight", "ControlRight+ShiftLeft",
};

// Whether two stored texts name the same shortcut. Key order does not matter ("Space+AltRight" is
// "AltRight+Space"), so a byte comparison would leave such a pair unrepaired and the final check
// would then refuse to start.
bool same_shortcut(std::string_view a, std::string_view b) {
  // Equal bytes match even when neither text parses, two empty texts included. Differing texts
  // match only if both parse.
  if (a == b) return true;
  auto left = platform::hotkey::VoiceHotkey::parse(a);
  auto right = platform::hotkey::VoiceHotkey::parse(b);
  return left && right && *left == *right;
}

// The first candidate that names none of the taken shortcuts, in canonical form.
std::optional<std::string> first_free(std::span<const std::string_view> candidates,
                                      std::initializer_list<std::string_view> taken) {
  for (auto candidate : candidates) {
    auto canonical = platform::hotkey::normalize_voice_hotkey(candidate);
    // A candidate that normalization rejects is skipped and does not fail the search.
    if (!canonical) continue;
    if (std::ranges::none_of(taken, [&](std::string_view t) { return same_shortcut(t, *canonical); }))
      return std::move(*canonical);
  }
  return std::nullopt;
}

Result<void> store_if_changed(sqlite::Connection& connection, std::string_view key, std::string_view value) {
  // An absent row differs from every value, even the empty one, so a cleared translation shortcut
  // still gets its row and later reads as cleared, not as the default.
  if (PARLINO_TRY(get_setting(connection, key)) == value) return {};
  return set_setting(connection, key, value);
}

}  // namespace

// An absent row and an empty one differ: without a row the translation shortcut reads as its
// default, with an empty row as "", meaning none. For voice and Assistant both cases give the
// default. Unreadable text also becomes the default, so only database errors are returned.
Result<std::string> read_hotkey(sqlite::Connection& connection, const HotkeySetting& setting) {
  auto stored = PARLINO_TRY(get_setting(connection, setting.key));
  if (!stored) return std::string(setting.default_value);
  if (stored->empty()) return std::string(setting.allow_empty ? "" : setting.default_value);
  auto canonical = platform::hotkey::normalize_voice_hotkey(*stored);
  if (!canonical) return std::string(setting.default_value);
  return std::move(*canonical);
}

// Handles one setting and compares it with no other shortcut. Changes that are not an object, or
// lack the key, leave the stored value alone.
Result<void> update_hotkey(sqlite::Connection& connection, const nlohmann::json& changes,
                           const HotkeySetting& setting) {
  if (!changes.is_object()) return {};
  auto it = changes.find(setting.key);
  if (it == changes.end()) return {};
  if (!it->is_string()) return fail(fmt::format("{} must be a string", setting.key));
  // Trimmed first, so text of nothing but whitespace counts as empty: it clears the translation
  // shortcut and is refused for the other two.
  auto text = utf8::trim_whitespace(it->get_ref<const std::string&>());
  if (text.empty()) {
    if (!setting.allow_empty) return fail(fmt::format("{} is required", setting.key));
    return set_setting(connection, setting.key, "");
  }
  auto canonical = PARLINO_TRY(platform::hotkey::normalize_voice_hotkey(text));
  return set_setting(connection, setting.key, canonical);
}

Result<void> initialize_hotkeys(sqlite::Connection& connection) {
  auto voice = PARLINO_TRY(read_hotkey(connection, kVoiceHotkey));
  auto assistant = PARLINO_TRY(read_hotkey(connection, kAssistantHotkey));
  // If both read as AltRight+Space, the first candidate is taken by voice, so the Assistant moves
  // on to ShiftRight+Space.
  if (same_shortcut(assistant, voice)) {
    auto free = first_free(kAssistantCandidates, {voice});
    if (!free) return fail(std::string(kNoFreeAssistantShortcut));
    assistant = std::move(*free);
  }
  auto translation = PARLINO_TRY(read_hotkey(connection, kTranslationHotkey));
  // Compared after the Assistant has settled, so a shortcut it has just moved to counts as taken.
  // When every candidate is taken, translation ends up empty.
  if (!translation.empty() && (same_shortcut(translation, voice) || same_shortcut(translation, assistant)))
    translation = first_free(kTranslationCandidates, {voice, assistant}).value_or("");
  // Checked before the first write, so a refused combination leaves the rows unchanged.
  PARLINO_TRY(platform::hotkey::validate_hotkeys(voice, assistant, translation));
  PARLINO_TRY(set_setting(connection, kTransformsHotkeyKey, ""));
  PARLINO_TRY(store_if_changed(connection, kVoiceHotkey.key, voice));
  PARLINO_TRY(store_if_changed(connection, kAssistantHotkey.key, assistant));
  PARLINO_TRY(store_if_changed(connection, kTranslationHotkey.key, translation));
  return {};
}

namespace {

struct HotkeyRepair {
  std::optional<std::string> assistant;  // the free shortcut the Assistant moves to
  // The view points at the key of a constant setting, so it outlives the plan.
  std::optional<std::string_view> translation_collides_with;  // the key of the shortcut it equals
  bool needed() const { return assistant || translation_collides_with; }
};

// Only reads, so it can run both without a lock and again inside the write transaction.
Result<HotkeyRepair> plan_hotkey_repair(sqlite::Connection& connection) {
  HotkeyRepair repair;
  const auto voice = PARLINO_TRY(read_hotkey(connection, kVoiceHotkey));
  auto assistant = PARLINO_TRY(read_hotkey(connection, kAssistantHotkey));
  if (same_shortcut(assistant, voice)) {
    auto free = first_free(kAssistantCandidates, {voice});
    if (!free) return fail(std::string(kNoFreeAssistantShortcut));
    // The new shortcut is also kept locally, because translation must be compared with where the
    // Assistant will be, not where it was. If it moves to ShiftRight+Space, a translation shortcut
    // of ShiftRight+Space is now the one in conflict.
    assistant = *free;
    repair.assistant = std::move(*free);
  }
  const auto translation = PARLINO_TRY(read_hotkey(connection, kTranslationHotkey));
  if (!translation.empty()) {
    if (same_shortcut(translation, voice))
      repair.translation_collides_with = kVoiceHotkey.key;
    else if (same_shortcut(translation, assistant))
      repair.translation_collides_with = kAssistantHotkey.key;
  }
  return repair;
}

}  // namespace

Result<void> repair_hotkey_collisions(sqlite::Connection& connection) {
  // Most starts need no repair and take no write lock.
  if (!PARLINO_TRY(plan_hotkey_repair(connection)).needed()) return {};
  // Takes the write lock at once. Another connection may have changed the shortcuts since the
  // first plan, so the plan is made again under the lock and only the second one is applied; it
  // may find nothing left to do.
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  const auto repair = PARLINO_TRY(plan_hotkey_repair(connection));
  if (repair.assistant) {
    PARLINO_TRY(set_setting(connection, kAssistantHotkey.key, *repair.assistant));
    log::warn(kLogTarget, "a saved shortcut collided with another and was moved to a free one",
              {{"key", kAssistantHotkey.key}, {"collides_with", kVoiceHotkey.key}});
  }
  if (repair.translation_collides_with) {
    PARLINO_TRY(set_setting(connection, kTranslationHotkey.key, ""));
    log::warn(kLogTarget, "a saved shortcut collided with another and was cleared",
              {{"key", kTranslationHotkey.key}, {"collides_with", *repair.translation_collides_with}});
  }
  return transaction.commit();
}

// Texts are compared byte for byte with the defaults. A cleared translation shortcut is not the
// default, so it makes the answer false.
Result<bool> HistoryStore::uses_default_hotkeys() const {
  auto settings = PARLINO_TRY(output_settings());
  if (PARLINO_TRY(voice_hotkey()) != kVoiceHotkey.default_value) return false;
  if (PARLINO_TRY(assistant_hotkey()) != kAssistantHotkey.default_value) return false;
  return settings.translation_hotkey == kTranslationHotkey.default_value;
}

}  // namespace parlino::history
