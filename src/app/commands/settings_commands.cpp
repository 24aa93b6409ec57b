/*
 * Stores settings changes or re-applies stored ones, and brings the running application in line.
 * Both entry points go through apply_settings_command, which takes the settings lock, obtains the
 * stored settings and hands them to settings_receipt. That function merges in the keys left
 * pending by earlier calls, runs the matching side effects through apply_saved_settings, keeps the
 * failures for next time, then sends events and builds the answer. The pending set lives in
 * DesktopState under its own mutex, taken after the settings lock.
 */
#include "app/commands/settings_commands.h"

#include <algorithm>

#include "app/windows/appearance.h"
#include "app/desktop_state.h"
#include "app/windows/language_shell.h"
#include "app/neighbours.h"
#include "app/ui_error.h"
#include "app/commands/ui_state_commands.h"
#include "core/utf8.h"
#include "history/output_settings.h"
#include "history/settings.h"
#include "locale/language_switch.h"
#include "output_mode/languages.h"
#include "updates/desktop/updater.h"

namespace parlino::app {
namespace {

using nlohmann::json;

// A payload naming one of these makes settings_receipt publish the output settings as well.
constexpr std::array<std::string_view, 5> kOutputKeys{"voice_cleanup_enabled", "translation_shortcut_cleanup_enabled",
                                                      "target_language", "target_language_favorites",
                                                      "translation_hotkey"};

// A missing key reads as null, which the type checks in the effects then reject like any other
// wrong value.
json value_or_null(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// The JSON library keeps signed and unsigned integers apart: 5 parsed from text is unsigned, 5
// built from an int is signed. Both give 5 here; a missing, negative or non-integer revision gives
// 0.
std::uint64_t revision_of(const json& settings) {
  auto it = settings.find("settings_revision");
  if (it != settings.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it != settings.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// The same two integer forms as in revision_of, but -1, 1.5 or a string gives no value, so the
// caller can tell it from a real 0.
std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

json message_descriptor(std::string_view id) { return json{{"id", id}, {"values", json::object()}}; }

// One side effect: its trigger keys and the action, which reports success.
struct Effect {
  // One present key is enough to run the action, and several present keys still run it once.
  std::vector<std::string_view> triggers;
  std::function<bool()> run;
};

// Accepts "system" or a listed locale. Other text returns false, which leaves the key pending.
bool apply_language(const shell::App& app, const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  std::optional<locale::UiLanguagePreference> preference;
  if (text == "system")
    preference = locale::UiLanguagePreference::system();
  else if (std::find(locale::SUPPORTED_LOCALES.begin(), locale::SUPPORTED_LOCALES.end(), text) !=
           locale::SUPPORTED_LOCALES.end())
    preference = locale::UiLanguagePreference::parse(text);
  if (!preference) return false;
  AppLanguageShell shell(app);
  (void)locale::apply(shell, *preference);
  return true;
}

}  // namespace

// The keys choose which effects run, but the values come from `settings`, so what was stored
// counts and not what the page sent. Most hooks in Neighbours may be empty: the effect then counts
// as done, though a value of the wrong type still fails where it is checked.
std::set<std::string> apply_saved_settings(const shell::App& app, DesktopState&, const json& keys_to_apply,
                                           const json& settings) {
  const Neighbours n = neighbours();
  auto get = [&](std::string_view key) { return value_or_null(settings, key); };
  auto as_bool = [](const json& v) { return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt; };

  // The actions capture this function's locals by reference, so the list must not outlive the
  // call. They run in the order written here.
  const std::vector<Effect> effects{
      {{"appearance", "appearance_palette"},
       [&] {
         if (!get("appearance").is_string()) return false;
         // The palette is applied before the event goes out, because the event's payload needs the
         // resulting dark flag.
         const bool dark = apply_appearance(app, settings);
         return bool(app.emit(kThemeChangedEvent, theme_payload(settings, dark)));
       }},
      {{"ui_language"}, [&] { return apply_language(app, get("ui_language")); }},
      {{"input_languages", "input_language"},
       [&] {
         const json codes = get("input_languages");
         if (!codes.is_array() || !std::all_of(codes.begin(), codes.end(), [](const json& c) { return c.is_string(); }))
           return false;
         return bool(app.emit(kInputLanguagesChangedEvent, codes));
       }},
      {{"recording_sounds_enabled"},
       [&] {
         auto on = as_bool(get("recording_sounds_enabled"));
         if (!on) return false;
         if (n.set_cue_sounds_enabled) n.set_cue_sounds_enabled(*on);
         return true;
       }},
      {{"recording_sounds_volume"},
       [&] {
         auto volume = non_negative(get("recording_sounds_volume"));
         if (!volume) return false;
         // Capped before the narrowing cast: 300 becomes 100, where the bare cast would wrap it to
         // 44.
         if (n.set_cue_volume) n.set_cue_volume(static_cast<std::uint8_t>(std::min<std::uint64_t>(*volume, 100)));
         return true;
       }},
      {{"mute_other_audio_while_recording"},
       [&] {
         auto on = as_bool(get("mute_other_audio_while_recording"));
         if (!on) return false;
         if (n.set_mute_enabled) n.set_mute_enabled(*on);
         return true;
       }},
      {{"quick_dock_enabled"},
       [&] {
         auto on = as_bool(get("quick_dock_enabled"));
         if (!on) return false;
         return !n.quick_dock_set_enabled || bool(n.quick_dock_set_enabled(*on));
       }},
      {{"quick_dock_buttons"},
       [&] { return !n.quick_dock_set_buttons || bool(n.quick_dock_set_buttons({"assistant", "voice", "translation"})); }},
      {{"voice_hotkey", "assistant_hotkey", "translation_hotkey"},
       [&] {
         // All three hotkeys are handed over together even if one changed; a missing or non-text
         // one is passed as an empty string.
         auto text = [&](std::string_view key) {
           const json v = get(key);
           return v.is_string() ? v.get<std::string>() : std::string();
         };
         return !n.apply_saved_hotkeys ||
                bool(n.apply_saved_hotkeys(text("voice_hotkey"), text("assistant_hotkey"), text("translation_hotkey")));
       }},
      {{"microphone_device"},
       [&] {
         const json v = get("microphone_device");
         if (!v.is_string()) return false;
         // A name of nothing but whitespace trims to empty and is passed on as no device.
         const std::string device(utf8::trim_whitespace(v.get_ref<const std::string&>()));
         return !n.switch_microphone ||
                n.switch_microphone(device.empty() ? std::nullopt : std::optional<std::string>(device));
       }},
  };

  std::set<std::string> failed;
  for (const auto& effect : effects) {
    std::vector<std::string_view> present;
    for (auto key : effect.triggers)
      if (keys_to_apply.contains(key)) present.push_back(key);
    if (present.empty()) continue;
    // The keys that asked for the effect fail together. If just voice_hotkey was present, the
    // other two hotkeys are not reported.
    if (!effect.run())
      for (auto key : present) failed.emplace(key);
  }
  return failed;
}

// Expects settings that are already stored. The events go out even when a side effect failed or
// the revision did not match, so the pages still see the stored values.
json settings_receipt(const shell::App& app, DesktopState& state, const json& payload, json settings,
                      std::optional<std::uint64_t> expected_revision) {
  const std::uint64_t revision = revision_of(settings);
  json keys_to_apply = payload.is_object() ? payload : json::object();

  bool applied = false;
  bool settings_applied = false;
  {
    // Held from reading the pending keys until the new set replaces them, side effects included,
    // so that no other call can slip in between.
    std::lock_guard pending_lock(state.pending_settings_mutex);
    for (const auto& key : state.pending_settings) keys_to_apply[key] = value_or_null(settings, key);
    // A reapply expecting 7 while 8 is stored runs no side effects and leaves the pending keys
    // alone. An update has no expected revision and is never out of date.
    const bool out_of_date = expected_revision && *expected_revision != revision;
    if (!out_of_date) {
      // Replacing the whole set is right because the old pending keys were merged in above: those
      // that worked drop out and those that failed stay.
      state.pending_settings = apply_saved_settings(app, state, keys_to_apply, settings);
      applied = state.pending_settings.empty();
    }
    // Differs from `applied` when out of date: with nothing pending this is true, although this
    // call applied nothing.
    settings_applied = state.pending_settings.empty();
    settings["settings_applied"] = settings_applied;
  }

  if (auto shortcuts = quick_dock_shortcut_payload(settings)) (void)app.emit(kQuickDockShortcutsEvent, *shortcuts);
  const json changed{{"settings", settings}, {"settings_applied", settings_applied}, {"settings_revision", revision}};
  (void)app.emit_to("main", kSettingsChangedEvent, changed);
  (void)app.emit_to("settings", kSettingsChangedEvent, changed);

  // Looks at the payload and not at the merged keys, so a retried pending key does not publish the
  // output settings again.
  if (payload.is_object() &&
      std::any_of(kOutputKeys.begin(), kOutputKeys.end(), [&](std::string_view k) { return payload.contains(k); })) {
    if (auto connection = state.history.connect())
      if (auto output = history::output_settings::read(*connection)) {
        nlohmann::ordered_json record = *output;
        (void)app.emit(kOutputSettingsChangedEvent, json(record));
      }
  }

  // Stays null when everything was applied; otherwise it tells a revision mismatch from a side
  // effect that is still pending.
  json issues = nullptr;
  if (!applied)
    issues = message_descriptor(expected_revision && *expected_revision != revision ? kSettingsChangedId
                                                                                    : kSettingsApplyPendingId);
  // The stored part is reported as a success without condition, since apply_settings_command
  // returns before this point if the store failed.
  return json{{"applied", applied},          {"issues", std::move(issues)}, {"ok", true},
              {"persisted", true},           {"settings", std::move(settings)},
              {"settings_revision", revision}};
}

SettingsAnswer apply_settings_command(const shell::App& app, DesktopState& state, const json& payload,
                                      std::optional<std::uint64_t> expected_revision) {
  // A std::mutex cannot be poisoned: the poisoned-lock answer has no counterpart here.
  std::lock_guard settings_lock(state.settings_lock);
  // With an expected revision nothing is written; the stored settings are just read. The lock is
  // still held while side effects run, so an effect must not call a settings command on the same
  // thread.
  auto settings = expected_revision ? state.history.ui_settings_snapshot() : state.history.update_ui_settings(payload);
  if (!expected_revision && payload.is_object() && payload.contains(history::kUpdateModeKey))
    if (auto updates = app.state<updates::desktop::DesktopUpdates>()) updates->forget_mode();
  if (!settings) return std::unexpected(ui_error_ref(settings.error()));
  return settings_receipt(app, state, payload, std::move(*settings), expected_revision);
}

SettingsAnswer ui_update_settings(const shell::App& app, DesktopState& state, const json& payload) {
  bool target_set = false;
  // Worked out from the payload in advance; a target language that cannot be normalized does not
  // count as set.
  if (payload.is_object())
    if (auto it = payload.find("target_language"); it != payload.end() && it->is_string())
      target_set = output_mode::normalize_target_language(it->get_ref<const std::string&>()).has_value();
  auto answer = apply_settings_command(app, state, payload, std::nullopt);
  // The notice is withdrawn once the change is stored, even if some side effects are still
  // pending.
  if (answer && target_set)
    if (auto invalidate = neighbours().invalidate_voice_bar_notice) invalidate(kTranslationLanguageNotice);
  return answer;
}

SettingsAnswer ui_reapply_settings(const shell::App& app, DesktopState& state, std::uint64_t expected_revision) {
  // The empty payload means that just the pending keys are applied.
  return apply_settings_command(app, state, json::object(), expected_revision);
}

}  // namespace parlino::app
