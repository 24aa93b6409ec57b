/*
 * Turns calls from the app's pages into keyboard events or direct calls on the keyboard engine.
 * The dictation button and the test actions go through the channel in UiKeyboardState, so their
 * success means that an event was queued, not that it was handled. The capture and key commands
 * skip that channel and pass the native identity of the calling window to the keyboard functions
 * instead. Every command here is registered Inline, so the bodies do their checks and return
 * without waiting for an outcome from the channel's receiver.
 */
#include "app/commands/keyboard_commands.h"

#include <unistd.h>

#include <algorithm>

#include "account/access.h"
#include "app/ui_error.h"
#include "app/log_target.h"
#include "context/capture.h"
#include "context/foreground.h"
#include "core/log.h"
#include "net/forced_update.h"
#include "keyboard/capture.h"
#include "keyboard/diagnostics.h"
#include "keyboard/engine.h"

namespace parlino::app {
namespace {

using shell::CommandError;
using shell::CommandResult;
using shell::Json;

bool label_in(const shell::Window& window, std::initializer_list<std::string_view> labels) {
  return std::find(labels.begin(), labels.end(), window.label()) != labels.end();
}

locale::UiError plain_ui_error(std::string_view id) {
  return locale::UiError{locale::LocalizedMessage(std::string(id)), {}, {}, {}};
}

// The error goes to the page and the reason only to the log. The reason is a view, so it has to
// point at text that outlives the rejection, such as the string literals used below.
struct DictationRejection {
  locale::UiError error;
  std::string_view reason;
};

// An empty result means that every check passed and the click has already been sent; calling this
// a second time would queue a second click. The checks stop at the first failure, so the page sees
// the earliest reason only.
std::optional<DictationRejection> check_dictation_start(const shell::App& app, const shell::Window& window,
                                                         keyboard::Instant at) {
  if (net::forced_update::engaged())
    return DictationRejection{plain_ui_error(kUpdateRequiredId), "client_upgrade_required"};
  auto session = app.state<auth::SessionManager>();
  if (!session) return DictationRejection{plain_ui_error(kActionFailedId), "signed_out"};
  if (auto signed_in = account::access::require_signed_in(*session); !signed_in)
    return DictationRejection{ui_error_ref(signed_in.error()), "signed_out"};
  if (window.label() != "main") return DictationRejection{plain_ui_error(kActionFailedId), "source_rejected"};
  // A failed focus query and a plain "not focused" carry different errors to the page but share
  // one log reason.
  auto focused = context::is_window_focused(window);
  if (!focused) return DictationRejection{ui_error_ref(focused.error()), "context_unavailable"};
  if (!*focused) return DictationRejection{ui_error_ref(Error(kWindowNotFocused)), "context_unavailable"};
  // The identity is read before and after the target lookup, so a window that changes in between
  // is noticed. With 41 on both reads and in the target, the click goes on; a second read of 42
  // ends as "target_changed".
  auto number = context::window_identity(window);
  if (!number) return DictationRejection{ui_error_ref(number.error()), "context_unavailable"};
  auto target = context::own_target_with_typable(*number, false);
  if (!target) return DictationRejection{ui_error_ref(target.error()), "context_unavailable"};
  auto again = context::window_identity(window);
  // The target must belong to this process. An identity of 0 is refused even when the target's
  // number is 0 too, as equality alone would let it pass.
  if (target->pid != static_cast<std::uint32_t>(getpid()) || !again || *again == 0 ||
      *again != target->window_number)
    return DictationRejection{plain_ui_error(kInputLostFocusId), "target_changed"};
  // Missing state and a channel whose receiver is gone are both reported as "channel_closed".
  auto pages = app.state<UiKeyboardState>();
  if (!pages || !pages->send(keyboard::DictationClick{target->window_number, target->binding_id, at}))
    return DictationRejection{plain_ui_error(kActionFailedId), "channel_closed"};
  return std::nullopt;
}

CommandResult<void> ui_dictation_start(const shell::App& app, const shell::Window& window) {
  // Taken once, so the click event and both log records carry the same instant and can be matched
  // with each other.
  const auto at = keyboard::now();
  log_ui_keyboard_entry(at, "composer_button", "dictation_click", "received", "none");
  auto rejected = check_dictation_start(app, window, at);
  if (!rejected) {
    log_ui_keyboard_entry(at, "composer_button", "dictation_click", "queued", "none");
    return {};
  }
  log_ui_keyboard_entry(at, "composer_button", "dictation_click", "rejected", rejected->reason);
  return std::unexpected(CommandError(std::move(rejected->error)));
}

// Lets a page send a keyboard event by name, without the sign-in, focus and target checks of the
// dictation button. Each voice action has two accepted names, for example "voice-shortcut-down"
// and "right-alt-down".
CommandResult<void> test_keyboard_action(const shell::App& app, std::string_view action) {
  const auto at = keyboard::now();
  std::optional<keyboard::KeyboardEvent> event;
  std::string_view logged;
  if (action == "voice-shortcut-down" || action == "right-alt-down") {
    event = keyboard::VoiceDown{at};
    logged = "voice_down";
  } else if (action == "voice-shortcut-up" || action == "right-alt-up") {
    event = keyboard::VoiceUp{at};
    logged = "voice_up";
  } else if (action == "assistant") {
    event = keyboard::AssistantDown{at};
    logged = "assistant_down";
  } else if (action == "escape-down") {
    event = keyboard::EscapePressed{at};
  } else if (action == "enter-down") {
    event = keyboard::EnterPressed{false, at};
  }
  // An unknown action ends here, before the channel is touched and without a log record.
  if (!event) return std::unexpected(CommandError(plain_ui_error(kActionFailedId)));
  auto pages = app.state<UiKeyboardState>();
  bool sent = pages && pages->send(*event);
  // Escape and Enter leave `logged` empty, so they are sent without a record.
  if (!logged.empty())
    log_ui_keyboard_entry(at, "preview_action", logged, sent ? "queued" : "failed", sent ? "none" : "channel_closed");
  if (!sent) return std::unexpected(CommandError(plain_ui_error(kActionFailedId)));
  return {};
}

}  // namespace

// The exchange under the lock leaves an empty optional behind: the first caller gets the receiver
// and later callers get nothing, even when two ask at once.
std::optional<rt::Receiver<keyboard::KeyboardEvent>> UiKeyboardState::take_receiver() {
  std::lock_guard lock(m_);
  return std::exchange(receiver_, std::nullopt);
}

void log_ui_keyboard_entry(keyboard::Instant at, std::string_view source, std::string_view action,
                           std::string_view status, std::string_view reason) {
  log::info(kTarget, "UI recording action submitted to the keyboard controller",
            {{"source", source}, {"action", action}, {"status", status}, {"reason", reason},
             {"keyboard_context_id", keyboard::diagnostic_context_text()},
             {"keyboard_event_id", keyboard::diagnostic_event_id(at).to_string()}});
}

void register_keyboard_commands(shell::Dispatcher& d) {
  using namespace shell;
  // A wrong window or a failed identity query answers false instead of an error. A missing
  // captureId is passed on as 0.
  d.add("set_hotkey_capture_mode", Mode::Inline,
        [](Window window, bool active, std::optional<std::uint64_t> capture_id) -> CommandResult<bool> {
          if (!label_in(window, {"settings", "main"})) return false;
          auto number = context::window_identity(window);
          if (!number) return false;
          return keyboard::set_capture_mode_for(active, capture_id.value_or(0), *number);
        },
        calling_window(), arg<bool>("active"), optional<std::uint64_t>("captureId"));
  // Null stands for three cases the page can't tell apart: a window that is not allowed, no window
  // identity, and a key for which the capture gave no value.
  d.add("hotkey_capture_key_event", Mode::Inline,
        [](Window window, std::uint64_t capture_id, std::string code, bool down, bool repeat,
           std::optional<std::uint64_t> token) -> CommandResult<Json> {
          if (!label_in(window, {"settings", "main"})) return Json(nullptr);
          auto number = context::window_identity(window);
          if (!number) return Json(nullptr);
          auto taken = keyboard::capture_dom_key(*number, capture_id, code, down, repeat, token);
          return taken ? Json(*taken) : Json(nullptr);
        },
        calling_window(), arg<std::uint64_t>("captureId"), arg<std::string>("code"), arg<bool>("down"),
        arg<bool>("repeat"), optional<std::uint64_t>("pressToken"));
  // Unlike the capture commands, this one reports a window outside its list and a failed identity
  // query as errors, so false can only come from the engine.
  d.add("desktop_key_event", Mode::Inline,
        [](Window window, std::string code, bool down, bool repeat) -> CommandResult<bool> {
          if (!label_in(window, {"main", "settings", "voice-bar", "quick-dock", "test-keyboard"}))
            return std::unexpected(CommandError(std::string(kShortcutWindowNotAllowed)));
          auto number = context::window_identity(window);
          if (!number) return std::unexpected(CommandError(number.error().message()));
          auto taken = keyboard::KeyboardEngine::webview_dom_key(*number, code, down, repeat);
          if (!taken) return std::unexpected(CommandError(taken.error().message()));
          return *taken;
        },
        calling_window(), arg<std::string>("code"), arg<bool>("down"), arg<bool>("repeat"));
  d.add("ui_dictation_start", Mode::Inline,
        [](App app, Window window) { return ui_dictation_start(app, window); }, app_handle(), calling_window());
  d.add("test_keyboard_action", Mode::Inline,
        [](App app, std::string action) { return test_keyboard_action(app, action); }, app_handle(),
        arg<std::string>("action"));
  d.add("desktop_retry_shortcuts", Mode::Inline,
        [](Window window) -> CommandResult<bool> {
          if (!label_in(window, {"settings", "main"}))
            return std::unexpected(CommandError(std::string(kShortcutWindowNotAllowed)));
          return keyboard::KeyboardEngine::retry_global_backend();
        },
        calling_window());
}

}  // namespace parlino::app
