#include "app/commands/ui_state_commands.h"

#include "app/desktop_state.h"
#include "app/windows/language_shell.h"
#include "app/ui_error.h"
#include "app/log_target.h"
#include "auth/session_manager.h"
#include "core/log.h"
#include "core/sha256.h"
#include "platform/hotkey.h"
#include "history/output_settings.h"
#include "locale/language_switch.h"
#include "keyboard/key_names.h"

namespace parlino::app {
namespace {

using nlohmann::json;

locale::UiError action_failed() { return locale::UiError{locale::LocalizedMessage(std::string(kActionFailedId)), {}, {}, {}}; }

std::string string_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

UiAnswer<json> ui_state_snapshot(DesktopState& state, const auth::SessionManager& account, std::uint32_t limit,
                                 std::uint32_t offset, std::optional<std::string_view> known_tag) {
  if (limit < 1 || limit > kUiStateMaxLimit) return std::unexpected(action_failed());
  std::lock_guard settings_lock(state.settings_lock);
  std::optional<std::string> scope;
  std::uint64_t revision = account.account_revision();
  if (auto identity = account.statistics_cached_identity()) {
    scope = std::move(identity->identity);
    revision = identity->revision;
  }
  auto snapshot = account.with_stable_account_revision(revision, [&] {
    return state.history.ui_state_for_account(state.display_name, state.product_id, limit, offset, scope);
  });
  if (!snapshot) return std::unexpected(ui_error_ref(snapshot.error()));
  bool applied;
  {
    std::lock_guard pending_lock(state.pending_settings_mutex);
    applied = state.pending_settings.empty();
  }
  (*snapshot)["brand"].update(state.brand_links);
  (*snapshot)["settings_applied"] = applied;
  (*snapshot)["settings"]["settings_applied"] = applied;
  (*snapshot)["keyboard"] = {{"right_alt_is_alt_gr", keyboard::right_alt_is_alt_gr()}};
  std::string tag = sha256::hex(snapshot->dump(-1, ' ', false, json::error_handler_t::replace));
  if (known_tag == tag) return json{{"unchanged", true}, {"state_tag", std::move(tag)}};
  (*snapshot)["state_tag"] = std::move(tag);
  return std::move(*snapshot);
}

UiAnswer<json> ui_output_settings(const DesktopState& state) {
  auto connection = state.history.connect();
  if (!connection) return std::unexpected(ui_error_ref(connection.error()));
  auto output = history::output_settings::read(*connection);
  if (!output) return std::unexpected(ui_error_ref(output.error()));
  nlohmann::ordered_json record = *output;
  return json(record);
}

UiAnswer<json> ui_language_state(const shell::App& app, const DesktopState& state) {
  auto stored = stored_language_preference(state.history);
  if (!stored) return std::unexpected(ui_error_ref(stored.error()));
  const locale::UiLanguagePreference preference = *stored;
  const locale::LanguageState wanted = locale::state(preference);
  if (wanted.resolved_locale == locale::current_locale() && wanted.preference == locale::current_preference())
    return json(wanted);
  AppLanguageShell shell(app);
  return json(locale::apply(shell, preference));
}

json app_maintenance_state() {
  return json{
      {"diagnosticSummary", {{"blocked", 0}, {"degraded", 0}, {"healthy", 0}, {"recentRecords", 0}}},
      {"diagnostics", json::array()},
      {"diagnosticsAvailable", false},
      {"diagnosticsLocalOnly", true},
      {"diagnosticsUnavailableReason", "maintenance_service_not_initialized"},
      {"updateComponents", json::array({{{"applyAvailable", false},
                                         {"blockedReason", "manual_install_required"},
                                         {"component", "app"},
                                         {"rollbackAvailable", false},
                                         {"stageAvailable", false}}})},
      {"updateTrustAvailable", false},
      {"updates", json::array()},
  };
}

Result<json> quick_dock_shortcut_payload(json settings) {
  auto voice = settings.find("voice_hotkey");
  if (voice == settings.end() || !voice->is_string()) return fail(kVoiceShortcutUnavailable);
  auto assistant = settings.find("assistant_hotkey");
  if (assistant == settings.end() || !assistant->is_string()) return fail(kAssistantShortcutUnavailable);
  const std::string voice_text = voice->get<std::string>();
  const std::string assistant_text = assistant->get<std::string>();
  const std::string translation_text = string_member(settings, "translation_hotkey");

  json translation = nullptr;
  bool translation_valid = false;
  if (!translation_text.empty()) {
    translation_valid = bool(platform::hotkey::parse_hotkeys(voice_text, assistant_text, translation_text));
    translation = PARLINO_TRY(keyboard::shortcut_display(translation_text));
  }
  settings["voice"] = PARLINO_TRY(keyboard::shortcut_display(voice_text));
  settings["assistant"] = PARLINO_TRY(keyboard::shortcut_display(assistant_text));
  settings["translation"] = std::move(translation);
  settings["translation_hotkey_valid"] = translation_valid;
  return settings;
}

UiAnswer<json> quick_dock_shortcuts_snapshot(DesktopState& state) {
  std::lock_guard settings_lock(state.settings_lock);
  auto settings = state.history.ui_settings_snapshot();
  if (!settings) return std::unexpected(ui_error_ref(settings.error()));
  {
    std::lock_guard pending_lock(state.pending_settings_mutex);
    (*settings)["settings_applied"] = state.pending_settings.empty();
  }
  auto payload = quick_dock_shortcut_payload(std::move(*settings));
  if (!payload) return std::unexpected(ui_error_ref(payload.error()));
  return std::move(*payload);
}

UiAnswer<void> productivity_open_manager(const shell::App& app, const shell::Window& caller, std::string_view section) {
  const std::string& from = caller.label();
  const bool caller_ok = from == "main" || from == "quick-dock" || from == "transforms";
  const bool section_ok = section == "style" || section == "snippets" || section == "transforms";
  if (!caller_ok || !section_ok || (from == "quick-dock" && section == "snippets"))
    return std::unexpected(action_failed());
  auto main = app.window("main");
  if (!main) return std::unexpected(action_failed());
  auto open = [app, window = *main, section = std::string(section)]() mutable -> Result<void> {
    PARLINO_TRY(window.unminimize());
    PARLINO_TRY(window.show());
    PARLINO_TRY(app.emit_to("main", kNavigateProductivityEvent, section));
    return window.focus();
  };
  if (app.is_main_thread()) {
    if (auto done = open(); !done) return std::unexpected(ui_error_ref(done.error()));
    return {};
  }
  // From another thread the requests go to the event loop without waiting for them.
  if (!main->queue_on_main([open = std::move(open)]() mutable {
        if (auto done = open(); !done)
          log::warn(kTarget, "productivity manager could not be opened", {{"error", done.error().message()}});
      }))
    return std::unexpected(action_failed());
  return {};
}

void ui_alt_key_diagnostic(const shell::Window& caller, const json& event, std::string_view phase, bool paired) {
  if (caller.label() != "main") return;
  const std::string code = string_member(event, "code");
  const std::string key = string_member(event, "key");
  if (phase != "down" && phase != "up") return;
  const bool alt_code = code == "AltLeft" || code == "AltRight";
  const bool alt_key = key == "Alt" || key == "AltGraph";
  if (!alt_code && !alt_key) return;

  json location = nullptr;
  if (auto it = event.find("location"); it != event.end() && it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 0 && value <= 3) location = value;
  }
  const json record{{"alt", bool_member(event, "alt")},
                    {"code", alt_code ? code : "other"},
                    {"ctrl", bool_member(event, "ctrl")},
                    {"is_composing", bool_member(event, "isComposing")},
                    {"key", alt_key ? key : "other"},
                    {"location", location},
                    {"meta", bool_member(event, "meta")},
                    {"phase", phase},
                    {"repeat", bool_member(event, "repeat")},
                    {"shift", bool_member(event, "shift")}};
  log::info(kTarget, "WebView Alt key event",
            {{"window", caller.label()}, {"paired", paired}, {"event", record.dump()}});
}

}  // namespace parlino::app
