/*
 * Answers the pages' requests for permissions, context menus and confirmations. Each command first
 * checks the calling window's label and then its input. Permission commands do their blocking work
 * off the main thread or open a settings pane, and end by publishing a fresh status. Menus and
 * confirmations go the other way: the coroutine queues the dialog on the main thread, then waits
 * on a one-shot channel for the answer. A pending quit is checked before a dialog is queued and
 * again when its answer arrives, so no choice is acted on while the application is leaving.
 */
#include "app/windows/native_ui.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/delivery_commands.h"
#include "app/quit_coordination.h"
#include "app/neighbours.h"
#include "app/off_main.h"
#include "audio/permissions.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/utf8.h"
#include "locale/locale.h"
#include "keyboard/engine.h"
#include "platform/accessibility_grant.h"
#include "platform/desktop_settings.h"
#include "platform/native_dialogs.h"
#include "platform/process_launcher.h"

namespace parlino::app::native_ui {
namespace {

using shell::CommandError;
using shell::CommandResult;
using shell::Json;

constexpr std::string_view kLog = "parlino_client::app::native_ui";
constexpr std::string_view kAccessibilityNotice = "global:accessibility-permission";

// The gate for permission actions, narrower than the one for menus and confirmations.
bool may_ask(const shell::Window& caller) { return caller.label() == "main" || caller.label() == "settings"; }
CommandError code(std::string_view text) { return CommandError(std::string(text)); }

// Takes the grant back and starts the application afresh; returns only with an error code.
std::string_view repair_accessibility_and_relaunch() {
  // The reset comes before the bundle lookup, so a missing-bundle or failed-relaunch code reaches
  // the page after the grant has already been taken back.
  if (auto reset = platform::accessibility_grant()->reset(); !reset) {
    log::warn(kLog, "accessibility repair unavailable", {{"error", reset.error().message()}});
    return kRepairUnavailable;
  }
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Three parents up from the binary is the bundle: /opt/X.app/Contents/MacOS/x gives /opt/X.app.
  // A binary run from a plain build directory ends in some other name and fails the extension test
  // below.
  const auto bundle = executable.parent_path().parent_path().parent_path();
  if (ec || executable.empty() || bundle.extension() != ".app" || !std::filesystem::exists(bundle, ec))
    return kRepairBundleMissing;
  // The -n flag makes open start a new instance although this process is still running. The exit
  // below is reached only if the launch succeeded, so a failed one leaves the application up.
  if (!platform::process_launcher()->spawn_detached({"/usr/bin/open", {"-n", bundle.string()}, {}}))
    return kRepairRelaunchFailed;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::exit(0);
}

// Returns the same status it broadcasts, so the calling page and the listeners get one snapshot. A
// failed broadcast is ignored.
Json publish_status(const shell::App& app) {
  Json status = desktop_platform_status(app);
  (void)app.emit(kPlatformStatusEvent, status);
  return status;
}

// The prompt on the blocking pool, then the withdrawal of the voice bar's notice and the status.
rt::Task<CommandResult<Json>> request_accessibility(shell::App app) {
  auto prompted = co_await off_main("desktop_request_accessibility_permission", []() -> Result<void> {
    auto grant = platform::accessibility_grant();
    if (!grant->trusted()) {
      (void)grant->prompt();
      // Still being untrusted after the prompt is not a failure: the keyboard retry is skipped and
      // the page receives the status as it stands.
      if (!grant->trusted()) return {};
    }
    (void)keyboard::KeyboardEngine::retry_global_without_prompt();
    return {};
  });
  if (!prompted) co_return std::unexpected(code(kAccessibilityRequestFailed));
  // Trust is read again here, because the task above succeeds with or without the grant. The hook
  // is optional and is tested before the call.
  if (platform::accessibility_grant()->trusted())
    if (auto invalidate = neighbours().invalidate_voice_bar_notice) invalidate(kAccessibilityNotice);
  co_return publish_status(app);
}

rt::Task<CommandResult<Json>> request_accessibility_command(shell::App app, shell::Window caller) {
  if (!may_ask(caller)) co_return std::unexpected(code(kPermissionStepWindowNotAllowed));
  co_return co_await request_accessibility(std::move(app));
}

rt::Task<CommandResult<void>> repair_accessibility_command(shell::Window caller) {
  if (!may_ask(caller)) co_return std::unexpected(code(kPermissionStepWindowNotAllowed));
  // The page gets an error on either path that returns: kRepairFailed when the task itself failed,
  // otherwise the code of the repair step that stopped.
  auto repaired = co_await off_main("desktop_repair_accessibility_permission", [] {
    return Result<std::string_view>(repair_accessibility_and_relaunch());
  });
  if (!repaired) co_return std::unexpected(code(kRepairFailed));
  co_return std::unexpected(code(*repaired));
}

rt::Task<CommandResult<Json>> request_microphone_command(shell::App app, shell::Window caller) {
  if (!may_ask(caller)) co_return std::unexpected(code(kPermissionStepWindowNotAllowed));
  // Read before asking, because the request can change the status and the decision below depends
  // on what it was beforehand.
  const auto prior = audio::permissions::status();
  auto requested = co_await audio::permissions::request_for_capture();
  using audio::permissions::MicrophoneAuthorization;
  const bool answered_before = prior == MicrophoneAuthorization::NotDetermined ||
                               prior == MicrophoneAuthorization::Authorized ||
                               prior == MicrophoneAuthorization::Unavailable;
  // The pane opens when the request failed or the earlier status was outside the three listed.
  // With Authorized beforehand and a successful request, no pane opens. A failure to open it is
  // dropped, and the page still gets the status.
  if (!requested || !answered_before) (void)desktop_open_permission_settings(caller, "microphone");
  co_return publish_status(app);
}

rt::Task<CommandResult<Json>> open_onboarding_permission_command(shell::App app, shell::Window caller, std::string permission) {
  if (!may_ask(caller)) co_return std::unexpected(code(kPermissionStepWindowNotAllowed));
  // Accessibility is requested first and its pane opened afterwards, even when the grant is
  // already held. The status is therefore published twice on success: once by the request and once
  // after the pane opens.
  if (permission == "accessibility") {
    auto requested = co_await request_accessibility(app);
    if (!requested) co_return std::unexpected(std::move(requested.error()));
    if (auto opened = desktop_open_permission_settings(caller, "accessibility"); !opened)
      co_return std::unexpected(std::move(opened.error()));
    co_return publish_status(app);
  }
  if (permission == "microphone") {
    // Only an undetermined microphone status leads to a request; any other, Authorized included,
    // leads to the settings pane.
    if (audio::permissions::status() == audio::permissions::MicrophoneAuthorization::NotDetermined) {
      if (!audio::permissions::request_from_permission_page()) co_return std::unexpected(code(kMicrophoneRequestFailed));
    } else if (auto opened = desktop_open_permission_settings(caller, "microphone"); !opened) {
      co_return std::unexpected(std::move(opened.error()));
    }
    co_return publish_status(app);
  }
  co_return std::unexpected(code(kSettingsUnavailable));
}

// Wider than may_ask: "assistant" and "transforms" may show menus and confirmations but may not
// start permission steps.
bool may_show_native_ui(const shell::Window& caller) {
  const auto& l = caller.label();
  return l == "main" || l == "settings" || l == "assistant" || l == "transforms";
}

// A member that must be a string when present; a required one throws when absent, as `at` does.
std::string native_ui_text_member(const Json& j, const char* key, bool required) {
  // A missing key or a value of the wrong type throws a Json exception, which parsed_as turns into
  // none, so the command refuses the whole payload.
  if (required) return j.at(key).get<std::string>();
  auto it = j.find(key);
  return it == j.end() ? std::string() : it->get<std::string>();
}
bool native_ui_flag_member(const Json& j, const char* key, bool absent) {
  auto it = j.find(key);
  // The default covers only an absent key. A null or a string under that key throws instead of
  // counting as false.
  return it == j.end() ? absent : it->get<bool>();
}

// A finite number; none for anything else, absent included.
std::optional<double> finite_coordinate(const std::optional<Json>& j) {
  if (!j || !j->is_number()) return std::nullopt;
  const double v = j->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The page point as a fraction of the viewport, clamped to it.
double viewport_fraction(double at, double extent) { return std::min(extent, std::max(0.0, at)) / extent; }

// One bad element spoils the whole value: a list of five menu entries with one lacking an id gives
// none, not four entries.
template <class T>
std::optional<T> parsed_as(const std::optional<Json>& j) {
  if (!j) return std::nullopt;
  try {
    return j->get<T>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Replies with the chosen entry's id, or null when nothing usable was chosen. Bad input and a
// disallowed window share one refusal code, while a menu that could not be shown gives
// kUnavailable.
rt::Task<CommandResult<Json>> native_menu_command(shell::App app, shell::Window caller, std::optional<Json> entries_json,
                                                  std::optional<Json> x_json, std::optional<Json> y_json,
                                                  std::optional<Json> width_json, std::optional<Json> height_json) {
  const auto refused = [] { return std::unexpected(code(kMenuNotAllowed)); };
  if (!may_show_native_ui(caller)) co_return refused();
  auto entries = parsed_as<std::vector<MenuEntry>>(entries_json);
  if (!entries || !valid_entries(*entries)) co_return refused();
  const auto x = finite_coordinate(x_json), y = finite_coordinate(y_json);
  const auto width = finite_coordinate(width_json), height = finite_coordinate(height_json);
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) co_return refused();
  // Null is also the reply for a menu closed without a choice, so the page needs no special case
  // for quitting.
  if (quit_coordination::is_pending(app)) co_return Json(nullptr);

  std::vector<platform::NativeMenuItem> items;
  // Separators and disabled entries are kept, so an index into items is also an index into
  // entries. Leaving any out would make the menu's answer point at the wrong id.
  for (const auto& e : *entries) items.push_back({e.label, e.separator, e.enabled});
  // In a viewport 400 wide, x = 100 gives 0.25, while x = 500 is clamped to 400 and gives 1.0. The
  // check above has ruled out a zero extent, which would divide by zero.
  const platform::ContentPoint at{viewport_fraction(*x, *width), viewport_fraction(*y, *height)};
  auto [reply, answer] = rt::oneshot<Result<std::optional<std::string>>>();
  // The callback takes ownership of the entries, the items and the reply sender, since it runs
  // outside this coroutine's own steps. The local entries and items are moved from and must not be
  // read after this.
  const bool queued = caller.queue_on_main([app, caller, entries = std::move(*entries), items = std::move(items), at,
                                            reply = std::move(reply)]() mutable {
    auto id = caller.native_id();
    if (!id || *id == 0) return (void)reply.send(fail(kUnavailable));
    auto chosen = platform::native_dialogs()->menu(*id, items, at);
    if (!chosen) return (void)reply.send(std::unexpected(std::move(chosen.error())));
    std::optional<std::string> picked;
    // The quit state is read again because a quit may have begun while the menu was open. The
    // index, the enabled flag and the separator flag are also checked before an id is accepted.
    if (!quit_coordination::is_pending(app) && *chosen && **chosen < entries.size()) {
      const auto& entry = entries[**chosen];
      if (entry.enabled && !entry.separator) picked = entry.id;
    }
    (void)reply.send(std::move(picked));
  });
  if (!queued) co_return std::unexpected(code(kUnavailable));
  auto got = co_await answer.recv();
  if (!got) co_return std::unexpected(code(kUnavailable));
  if (!*got) {
    log::warn(kLog, "native menu unavailable", {{"window", caller.label()}, {"error", got->error().message()}});
    co_return std::unexpected(code(kUnavailable));
  }
  // Three layers are unwrapped by now: an answer arrived, the menu worked, and an entry was or was
  // not picked. Only the last one being empty becomes null.
  co_return **got ? Json(***got) : Json(nullptr);
}

rt::Task<CommandResult<bool>> native_confirm_command(shell::App app, shell::Window caller, std::optional<Json> options) {
  if (!may_show_native_ui(caller)) co_return std::unexpected(code(kConfirmationNotAllowed));
  auto c = parsed_as<Confirmation>(options);
  // The description may be blank, so it cannot go through valid_text as the title and button
  // labels do. Its length and U+0000 are checked by hand.
  if (!c || !valid_text(c->title, kMaxTitleLength) || utf8::scalar_count(c->description) > kMaxDescriptionLength ||
      c->description.find('\0') != std::string::npos || !valid_text(c->confirm_label, kMaxButtonLength) ||
      !valid_text(c->cancel_label, kMaxButtonLength))
    co_return std::unexpected(code(kConfirmationNotAllowed));
  // A pending quit counts as declined, so the page does not go ahead with what it was asking
  // about.
  if (quit_coordination::is_pending(app)) co_return false;

  // Danger: cancel first (the default) and a destructive confirm second.
  platform::ConfirmDialog dialog{.title = c->title,
                                 .description = c->description,
                                 .first_button = c->danger ? c->cancel_label : c->confirm_label,
                                 .second_button = c->danger ? c->confirm_label : c->cancel_label,
                                 .warning = c->danger,
                                 .second_destructive = c->danger};
  // Must follow the button order above. With danger set, the confirm label is on the second
  // button, so only the second response means yes; otherwise only the first does. Changing one
  // without the other would turn a cancel into a confirmation.
  const int confirm_response = c->danger ? platform::kSecondButtonResponse : platform::kFirstButtonResponse;
  auto [reply, answer] = rt::oneshot<Result<bool>>();
  const bool queued = caller.queue_on_main([app, caller, dialog = std::move(dialog), confirm_response,
                                            reply = std::move(reply)]() mutable {
    // Checked on the main thread just before the dialog starts, since the window may have been
    // hidden after the command was queued.
    auto visible = caller.is_visible();
    auto id = caller.native_id();
    if (!visible || !*visible || !id || *id == 0) return (void)reply.send(fail(kUnavailable));
    // Shared with the dialog's handler, which answers once.
    auto sender = std::make_shared<rt::OneshotSender<Result<bool>>>(std::move(reply));
    // The call reports only whether the dialog started; the user's answer comes later through the
    // handler. Both the handler and the start-failure path below need the sender, hence the shared
    // pointer, which also keeps it alive after this callback returns.
    auto started = platform::native_dialogs()->confirm(*id, dialog, [app, sender, confirm_response](int response) {
      (void)sender->send(response == confirm_response && !quit_coordination::is_pending(app));
    });
    if (!started) (void)sender->send(std::unexpected(std::move(started.error())));
  });
  if (!queued) co_return std::unexpected(code(kUnavailable));
  auto got = co_await answer.recv();
  if (!got) co_return std::unexpected(code(kUnavailable));
  if (!*got) {
    log::warn(kLog, "native confirmation unavailable", {{"window", caller.label()}, {"error", got->error().message()}});
    co_return std::unexpected(code(kUnavailable));
  }
  co_return **got;
}

}  // namespace

CommandResult<void> desktop_open_permission_settings(const shell::Window& caller, std::string_view permission) {
  if (!may_ask(caller)) return std::unexpected(code(kPermissionStepWindowNotAllowed));
  // A closed list, so a page's arbitrary text never reaches the platform call. The microphone and
  // onboarding commands also come through here.
  if (permission != "input_monitoring" && permission != "accessibility" && permission != "event_posting" &&
      permission != "microphone")
    return std::unexpected(code(kSettingsUnavailable));
  if (auto opened = platform::DesktopSettings::open(permission); !opened) {
    log::info(kLog, "permission settings pane unavailable", {{"permission", permission}, {"error", opened.error().message()}});
    return std::unexpected(code(kSettingsUnavailable));
  }
  return {};
}

// The id key is required even for a separator, although valid_entries does not look at its
// content. An absent label becomes empty, which valid_entries accepts only on a separator.
void from_json(const Json& j, MenuEntry& e) {
  e.id = native_ui_text_member(j, "id", true);
  e.label = native_ui_text_member(j, "label", false);
  e.separator = native_ui_flag_member(j, "separator", false);
  e.enabled = native_ui_flag_member(j, "enabled", true);
}

void from_json(const Json& j, Confirmation& c) {
  c.title = native_ui_text_member(j, "title", true);
  c.description = native_ui_text_member(j, "description", false);
  c.confirm_label = native_ui_text_member(j, "confirmLabel", true);
  c.cancel_label = native_ui_text_member(j, "cancelLabel", true);
  c.danger = native_ui_flag_member(j, "danger", false);
}

// The limit counts scalar values, not bytes: an "é" stored as one scalar takes two UTF-8 bytes but
// counts once.
bool valid_text(std::string_view text, std::size_t max) {
  return !utf8::is_blank(text) && utf8::scalar_count(text) <= max && text.find('\0') == std::string_view::npos;
}

bool valid_entries(const std::vector<MenuEntry>& entries) {
  if (entries.empty() || entries.size() > kMaxEntries) return false;
  // Holds views into the entries' own strings, which stay valid because the list is not changed
  // during the check.
  std::set<std::string_view> ids;
  for (const auto& e : entries) {
    // Separators may repeat an id or leave it empty, but they still count towards the entry limit.
    // A list made only of separators passes.
    if (e.separator) continue;
    if (!valid_text(e.id, kMaxIdLength) || !valid_text(e.label, kMaxLabelLength)) return false;
    if (!ids.insert(e.id).second) return false;
  }
  return true;
}

void show_startup_update_required(std::string_view display_name) {
  const std::string title = locale::format("native.update.required.title");
  const std::string body = locale::format("native.update.required.body");
  // Only the process's first thread runs the desktop's dialogs.
  if (::gettid() != ::getpid()) return;
  const std::string heading = fmt::format("{} \u2014 {}", display_name, title);
  // If the alert cannot be shown, its full text goes to the log so that the reason is still
  // recorded.
  if (auto shown = platform::native_dialogs()->alert(heading, body); !shown)
    log::warn(kLog, "update-required alert could not be shown",
              {{"title", heading}, {"body", body}, {"error", shown.error().message()}});
}

void register_permission_commands(shell::Dispatcher& d) {
  using namespace shell;
  // The trailing extractors line up with the handler's parameters, here the window and then the
  // permission name. Reordering one side means reordering the other.
  d.add("desktop_open_permission_settings", Mode::Inline,
        [](Window caller, std::string permission) { return desktop_open_permission_settings(caller, permission); },
        calling_window(), arg<std::string>("permission"));
  d.add("desktop_request_accessibility_permission", Mode::Async, request_accessibility_command, app_handle(), calling_window());
  d.add("desktop_repair_accessibility_permission", Mode::Async, repair_accessibility_command, calling_window());
  d.add("desktop_request_microphone_permission", Mode::Async, request_microphone_command, app_handle(), calling_window());
  d.add("desktop_open_onboarding_permission", Mode::Async, open_onboarding_permission_command, app_handle(),
        calling_window(), arg<std::string>("permission"));
}

}  // namespace parlino::app::native_ui

namespace parlino::app::native_ui {

void register_native_ui_commands(shell::Dispatcher& d) {
  using namespace shell;
  // The arguments are taken as optional raw JSON so that the handler itself judges absent or
  // mistyped ones and answers with its own refusal code.
  d.add("desktop_native_menu", Mode::Async, native_menu_command, app_handle(), calling_window(),
        optional<Json>("entries"), optional<Json>("x"), optional<Json>("y"), optional<Json>("viewportWidth"),
        optional<Json>("viewportHeight"));
  d.add("desktop_native_confirm", Mode::Async, native_confirm_command, app_handle(), calling_window(),
        optional<Json>("options"));
}

}  // namespace parlino::app::native_ui
