/*
 * Serves the quick dock's page and the settings' sound preview. The three public bodies check the
 * caller's label, do the work and return a DockAnswer, which as_command turns into a command
 * result; the layout commands go straight to the quick_dock functions and answer through
 * layout_answer. Dock actions fan out to the keyboard channel, the main window, the settings
 * opener or the transforms service. Work that must run elsewhere is waited for, so the page gets
 * the real outcome.
 */
#include "app/commands/quick_dock_commands.h"

#include <future>

#include "app/neighbours.h"
#include "app/ui_error.h"
#include "app/commands/ui_state_commands.h"
#include "core/log.h"
#include "core/runtime.h"
#include "keyboard/state.h"
#include "quick_dock/dock.h"
#include "quick_dock/hover.h"
#include "transforms/service.h"
#include "voice_bar/recording_sound.h"

namespace parlino::app {

namespace {

using shell::CommandError;
using shell::CommandResult;
using DockAnswer = std::expected<void, locale::UiError>;

// The general refusal: wrong window, unknown action, or a needed service or channel that is not
// there.
std::unexpected<locale::UiError> dock_action_failed() { return std::unexpected(ui_message(kActionFailedId)); }

DockAnswer dock_answer(const Result<void>& r) {
  if (!r) return std::unexpected(ui_error_ref(r.error()));
  return {};
}

// Layout failures reach the page as plain message text, not as the UiError that dock_answer
// builds.
CommandResult<nlohmann::json> layout_answer(Result<quick_dock::DockLayout> layout) {
  if (!layout) return std::unexpected(CommandError(layout.error().message()));
  return quick_dock::to_json(*layout);
}

CommandResult<void> as_command(DockAnswer answer) {
  if (!answer) return std::unexpected(CommandError(std::move(answer.error())));
  return {};
}

// A missing rectangle is a success holding an empty optional; an error means that one was given
// and could not be parsed.
Result<std::optional<quick_dock::DockRect>> rect_arg(const std::optional<nlohmann::json>& value) {
  if (!value) return std::optional<quick_dock::DockRect>();
  return quick_dock::parse_dock_rect(*value);
}

// The main window brought forward on the history: each step only after the one before worked.
Result<void> open_history(const shell::App& app) {
  auto main = app.window("main");
  if (!main) return fail("the main window is not open");
  // PARLINO_TRY leaves at the first failure, so the page is not told to navigate unless the window
  // was restored and shown.
  PARLINO_TRY(main->unminimize());
  PARLINO_TRY(main->show());
  PARLINO_TRY(app.emit_to("main", kNavigateHistoryEvent, nullptr));
  return main->focus();
}

}  // namespace

// Just the dock's own window may hide the dock. "temporary" and "session" leave the stored setting
// alone, while "always" changes it; any other word is refused.
DockAnswer quick_dock_visibility_action(const shell::App& app, const shell::Window& caller, DesktopState& state,
                                        std::string_view action) {
  if (caller.label() != quick_dock::kWindowLabel) return dock_action_failed();
  if (action == "temporary") return dock_answer(quick_dock::hide_for_duration(app, quick_dock::kTemporaryHide));
  if (action == "session") return dock_answer(quick_dock::hide_for_session(app));
  if (action == "always") {
    // Stored first: if the write fails, the running dock is left as it was and the page gets the
    // error. If the second step fails, the setting is already saved as off.
    if (auto stored = state.history.set_quick_dock_enabled(false); !stored) return dock_answer(stored);
    return dock_answer(quick_dock::set_enabled(app, false));
  }
  return dock_action_failed();
}

DockAnswer quick_dock_action(const shell::App& app, const shell::Window& caller, const UiKeyboardState& keyboard,
                             std::string_view action) {
  if (caller.label() != quick_dock::kWindowLabel) return dock_action_failed();
  // One row per recording button: the page's action word, the code carried by the click, and the
  // event name used in the log.
  struct Family {
    std::string_view action;
    std::uint8_t code;
    std::string_view event;
  };
  static constexpr Family kFamilies[] = {
      {"dictation", 0, "voice_down"}, {"translation", 1, "translation_down"}, {"assistant", 2, "assistant_down"}};
  for (const auto& family : kFamilies) {
    if (action != family.action) continue;
    // Taken once, so the click and its log entry carry the same time.
    const auto at = keyboard::now();
    const bool sent = keyboard.send(keyboard::QuickDockClick{family.code, at});
    log_ui_keyboard_entry(at, "quick_dock", family.event, sent ? "queued" : "failed", sent ? "none" : "channel_closed");
    if (!sent) return dock_action_failed();
    return {};
  }
  if (action == "history") {
    // On the main thread the steps run directly. Posting them and then waiting would block the
    // very thread that has to run them.
    if (app.is_main_thread()) return dock_answer(open_history(app));
    // A promise cannot be copied, so it is shared between this frame and the posted closure.
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    // When the post is refused nothing will fulfil the promise, so this must return before the
    // wait below.
    if (!app.post([app, done] { done->set_value(open_history(app)); })) return dock_action_failed();
    return dock_answer(future.get());
  }
  if (action == "settings" || action == "translation-settings") {
    auto open = neighbours().open_settings;
    if (!open) return dock_action_failed();
    // "settings" opens with no section named; "translation-settings" passes "voice".
    return dock_answer(open(action == "settings" ? std::nullopt : std::optional<std::string>("voice")));
  }
  if (action == "transforms") {
    auto service = app.state<transforms::TransformsService>();
    if (!service) return dock_action_failed();
    // The job holds its own handle to the service, and block_on keeps this thread waiting until
    // the job ends, so an error from it still reaches the page.
    auto run = rt::spawn_blocking([service] { return service->open_from_selection(std::nullopt); });
    return dock_answer(rt::Runtime::current().block_on(std::move(run)));
  }
  return dock_action_failed();
}

// Without a volume this calls preview(false, 0) whether or not the window is visible. With one,
// the window must be visible and not minimized for a preview to start; otherwise the call succeeds
// and does nothing.
DockAnswer preview_recording_sounds(const shell::Window& caller, std::optional<std::uint64_t> volume) {
  if (!is_settings_window(caller.label())) return std::unexpected(ui_message(kPreviewInSettingsId));
  if (!volume) return dock_answer(voice_bar::recording_sound::preview(false, 0));
  auto visible = caller.is_visible();
  // The error is rewrapped as a Result<void> so that dock_answer can convert it.
  if (!visible) return dock_answer(Result<void>(std::unexpected(std::move(visible.error()))));
  auto minimized = caller.is_minimized();
  if (!minimized) return dock_answer(Result<void>(std::unexpected(std::move(minimized.error()))));
  if (!*visible || *minimized) return {};
  // Checked ahead of the narrowing cast: 255 passes, 256 is refused. The visibility test comes
  // earlier, so a hidden window sending 256 still gets a success.
  if (*volume > 255) return dock_action_failed();
  return dock_answer(voice_bar::recording_sound::preview(true, static_cast<unsigned>(*volume)));
}

void register_quick_dock_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("quick_dock_visibility_action", Mode::Inline,
        [](App app, Window caller, std::shared_ptr<DesktopState> state, std::string action) -> CommandResult<void> {
          return as_command(quick_dock_visibility_action(app, caller, *state, action));
        },
        app_handle(), calling_window(), state<DesktopState>("state"), arg<std::string>("action"));

  d.add("quick_dock_motion_snapshot", Mode::Inline,
        [](Window caller, nlohmann::json snapshot) -> CommandResult<void> {
          // Parsed before use, so a malformed snapshot never reaches the dock and is answered with
          // the parser's message.
          auto parsed = quick_dock::parse_motion_snapshot(snapshot);
          if (!parsed) return std::unexpected(CommandError(parsed.error().message()));
          if (auto r = quick_dock::motion_snapshot(caller, *parsed); !r)
            return std::unexpected(CommandError(r.error().message()));
          return {};
        },
        calling_window(), arg<nlohmann::json>("snapshot"));

  d.add("quick_dock_set_expanded", Mode::Inline,
        [](App app, Window caller, bool expanded, std::optional<std::uint64_t> generation) {
          return layout_answer(quick_dock::set_expanded(app, caller, expanded, generation));
        },
        app_handle(), calling_window(), arg<bool>("expanded"), optional<std::uint64_t>("generation"));

  d.add("quick_dock_set_menu_open", Mode::Inline,
        [](App app, Window caller, bool open, std::optional<nlohmann::json> menu, std::optional<nlohmann::json> submenu,
           std::optional<nlohmann::json> bridge, std::optional<std::uint64_t> generation) -> CommandResult<nlohmann::json> {
          // The order of the extractors below decides which rectangle is which: menu, submenu,
          // bridge.
          auto m = rect_arg(menu);
          auto s = rect_arg(submenu);
          auto b = rect_arg(bridge);
          // All three results must be checked before they are dereferenced in the call below. If
          // several are bad, the first in this order gives the message.
          for (auto* r : {&m, &s, &b})
            if (!*r) return std::unexpected(CommandError(r->error().message()));
          return layout_answer(quick_dock::set_menu_open(app, caller, open, *m, *s, *b, generation));
        },
        app_handle(), calling_window(), arg<bool>("open"), optional<nlohmann::json>("menuRect"),
        optional<nlohmann::json>("submenuRect"), optional<nlohmann::json>("bridgeRect"),
        optional<std::uint64_t>("generation"));

  d.add("quick_dock_action", Mode::Task,
        [](App app, Window caller, std::shared_ptr<UiKeyboardState> keyboard, std::string action) -> CommandResult<void> {
          return as_command(quick_dock_action(app, caller, *keyboard, action));
        },
        app_handle(), calling_window(), state<UiKeyboardState>("keyboard"), arg<std::string>("action"));

  d.add("quick_dock_shortcuts", Mode::Task,
        [](App app, Window caller) -> CommandResult<nlohmann::json> {
          // This command has no separate body, so the window check is made here.
          if (caller.label() != quick_dock::kWindowLabel)
            return std::unexpected(CommandError(ui_message(kActionFailedId)));
          auto state = app.state<DesktopState>();
          if (!state) return std::unexpected(CommandError(ui_message(kActionFailedId)));
          // The snapshot is built in a blocking job that shares ownership of the state, and this
          // thread waits for it.
          auto payload = rt::Runtime::current().block_on(
              rt::spawn_blocking([state] { return quick_dock_shortcuts_snapshot(*state); }));
          if (!payload) return std::unexpected(CommandError(std::move(payload.error())));
          return std::move(*payload);
        },
        app_handle(), calling_window());

  d.add("preview_recording_sounds", Mode::Inline,
        [](Window caller, std::optional<std::uint64_t> volume) -> CommandResult<void> {
          return as_command(preview_recording_sounds(caller, volume));
        },
        calling_window(), optional<std::uint64_t>("volume"));
}

}  // namespace parlino::app
