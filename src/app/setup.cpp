/*
 * Brings the application up by walking kSetupOrder and running the body that step_bodies holds for
 * a name, over one shared SetupRun. Steps leave services in that struct and register them as
 * application state; later steps take them from either place, so the order of the names is part of
 * the contract. The first body that returns an error ends the set-up with that error, while a
 * piece found missing through a wrong order mostly stops in fatal. Callbacks between services go
 * through the neighbours table, which steps copy, extend and install again. build_controller
 * gathers the pieces, and controller_task then owns the controller until the application ends.
 */
#include "app/setup.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "account/statistics.h"
#include "account/statistics_service.h"
#include "app/account_tasks.h"
#include "app/windows/appearance.h"
#include "app/windows/dictionary_notice_window.h"
#include "app/desktop_state.h"
#include "history_retry/service.h"
#include "app/commands/keyboard_commands.h"
#include "app/windows/app_menu.h"
#include "app/windows/settings_navigation.h"
#include "app/quit_coordination.h"
#include "app/neighbours.h"
#include "app/shell_events.h"
#include "app/log_target.h"
#include "asr/lease/lease_manager.h"
#include "asr/parlino/provider.h"
#include "assistant/assistant.h"
#include "audio/mute.h"
#include "auth/auth_manager.h"
#include "auth/browser_login/browser_login.h"
#include "auth/external_url.h"
#include "auth/session_manager.h"
#include "autostart/autostart.h"
#include "context/capture.h"
#include "context/cleanup_epoch.h"
#include "delivery/delivery.h"
#include "core/log.h"
#include "core/runtime.h"
#include "development_log/log.h"
#include "dictionary/client.h"
#include "dictionary_notice/press.h"
#include "editing/learning.h"
#include "diagnostics/session_record.h"
#include "net/forced_update.h"
#include "history/external.h"
#include "history/settings.h"
#include "keyboard/bridge.h"
#include "keyboard/controller_port.h"
#include "platform/paths.h"
#include "locale/language_switch.h"
#include "shell/main_thread.h"
#include "onboarding/onboarding.h"
#include "platform/secret_store.h"
#include "account/presence.h"
#include "productivity_service/service.h"
#include "session/controller.h"
#include "shell/deep_link.h"
#include "smart_cleanup/account_client.h"
#include "app/startup_watch.h"
#include "transforms/service.h"
#include "tray/control_panel.h"
#include "tray/tray.h"
#include "updates/build_settings.h"
#include "updates/desktop/updater.h"
#include "voice_bar/bar.h"
#include "voice_bar/recording_sound.h"
#include "quick_dock/dock.h"
#include "app/windows/auth_windows.h"

namespace parlino::app {
namespace {

// The working state of one set-up, local to run_setup and gone when it returns. A field is empty
// until its step has run, and many later steps dereference it unchecked. Callbacks that outlive
// the set-up must therefore capture copies of the fields they need, or weak pointers, and not a
// reference to this struct.
struct SetupRun {
  shell::App app;
  SetupCaptures captures;
  bool launched_at_login = false;
  std::optional<shell::Window> main;
  std::optional<auth::SessionManager> session;
  std::shared_ptr<auth::AuthManager> account;
  // Filled by voice_permits. build_controller dereferences it without a check, so kSetupOrder has
  // to name voice_permits before session_controller, although the table below lists them the other
  // way round.
  std::shared_ptr<asr::lease::LeaseManager> leases;
  // Held here between create_voice_bar and build_controller, which moves it out; it is null from
  // then on.
  std::unique_ptr<voice_bar::CapsuleBar> voice_bar;
  std::unique_ptr<session::SessionController> controller;
  std::shared_ptr<dictionary::DictionaryClient> dictionary;
  // May stay null: build_controller then gives the finishing an inert learning service instead.
  std::shared_ptr<editing::PostInsertLearningService> learning;
  std::shared_ptr<onboarding::Onboarding> onboarding;
  std::optional<onboarding::ActionReceiver> onboarding_actions;
  std::optional<tray::Tray> tray;
  std::optional<tray::ActionReceiver> tray_actions;
  std::shared_ptr<assistant::Assistant> assistant;
  std::optional<assistant::ActionReceiver> assistant_actions;
};

using StepBody = std::function<Result<void>(SetupRun&)>;

// The set-up's subscriptions to the account changes, kept as the application's state.
struct AccountChangeListeners {
  std::vector<CallbackList<>::Subscription> subscriptions;
};

// The controller and its finishing over the neighbours they share.
Result<void> build_controller(SetupRun& run) {
  auto desktop = run.app.state<DesktopState>();
  auto ui_keyboard = run.app.state<UiKeyboardState>();
  // A missing piece here means a wrong step order, not a condition of the user's machine, so it
  // goes to fatal and not into the Result. The lines below dereference these pointers and rely on
  // fatal not returning.
  if (!desktop || !ui_keyboard || !desktop->audio_control_receiver || !desktop->history_copied_receiver)
    fatal("the desktop state was not registered before the set-up");
  auto ui_events = ui_keyboard->take_receiver();
  if (!ui_events) fatal("the pages' keyboard channel was already taken");
  auto audio_controls = std::move(*desktop->audio_control_receiver);
  // Moving out of an optional leaves it engaged around a moved-from receiver. The reset makes it
  // empty, so a second attempt would stop at the check above and not work with a spent channel.
  desktop->audio_control_receiver.reset();
  if (!run.voice_bar) fatal("the voice bar was not created before the controller");
  if (!run.onboarding || !run.onboarding_actions) fatal("the onboarding was not created before the controller");
  if (!run.tray_actions) fatal("the termination handler was not installed before the controller");
  if (!run.assistant || !run.assistant_actions) fatal("the assistant was not created before the controller");
  auto history_copies = std::move(*desktop->history_copied_receiver);
  desktop->history_copied_receiver.reset();

  // Turns the sole ownership into shared ownership, because the finishing and the controller both
  // hold the same bar. run.voice_bar is null after this line.
  std::shared_ptr<voice_bar::VoiceBar> voice_bar = std::move(run.voice_bar);
  std::shared_ptr<history::RecordingDurability> durability =
      account::statistics::recording_durability(run.captures.history, *run.session);
  // The stop cue follows the restore of the muted output, and the output is muted only once the
  // start cue has been heard, so that both are heard whole.
  std::shared_ptr<keyboard::ControllerPort> keyboard = keyboard::engine_port([] {
    audio::mute::after_output_restored(
        [] { voice_bar::recording_sound::trigger(voice_bar::recording_sound::Cue::Stop); });
  });
  audio::mute::set_sound_to_finish(voice_bar::recording_sound::start_cue_end);
  std::shared_ptr<context::TargetCapture> target_capture = std::make_shared<context::ContextEngine>();
  std::shared_ptr<delivery::DeliveryEngine> delivery = std::make_shared<delivery::DesktopDelivery>();
  auto new_metrics = [](const std::string& id, session::Instant at) { return diagnostics::new_session_metrics(id, at); };
  auto speech = std::make_shared<asr::parlino::ParlinoAsrProvider>(run.captures.config.asr, *run.leases);
  // Speech events have two senders and one reader: the finishing gets a copy of the sender, the
  // controller gets the original and the receiver.
  auto [speech_tx, speech_rx] = rt::channel<asr::parlino::SessionAsrEvent>();

  // The finishing is built first and takes copies of the shared locals. The controller's services
  // below move the same locals away, so swapping the two statements would hand the finishing null
  // pointers for the voice bar, the keyboard, the delivery and others.
  auto finishing = session::voice_finishing(
      session::FinishingServices{.history = run.captures.history,
                                 .auth = *run.session,
                                 .asr = speech,
                                 .voice_bar = voice_bar,
                                 .assistant = run.assistant,
                                 .onboarding = run.onboarding,
                                 .keyboard = keyboard,
                                 .durability = durability,
                                 .delivery = delivery,
                                 .target_capture = target_capture,
                                 .app = run.app,
                                 .speech_events = speech_tx,
                                 .new_metrics = new_metrics,
                                 .store = account::statistics::finish_store(run.captures.history),
                                 .smart_cleanup = std::make_shared<smart_cleanup::AccountSmartCleanupClient>(
                                     *run.session, run.account, run.captures.config.smart_cleanup.timeout_ms),
                                 .learning = run.learning ? run.learning : editing::inert_learning()});
  // The last use of most locals, hence the moves; speech is the exception and goes straight into
  // create below. The receivers taken from run leave their optionals engaged but spent, so this
  // struct can be filled once per set-up. The sender that belongs to the interrupts receiver is
  // destroyed with its temporary pair, so no interrupt can arrive that way.
  session::ControllerServices services{
      .history = run.captures.history,
      .durability = std::move(durability),
      .voice_bar = std::move(voice_bar),
      .assistant = run.assistant,
      .assistant_actions = std::move(*run.assistant_actions),
      .termination = quit_coordination::controller_port(run.app),
      .tray_actions = std::move(*run.tray_actions),
      .ui_keyboard_events = std::move(*ui_events),
      .history_copies = std::move(history_copies),
      .audio_controls = std::move(audio_controls),
      .online_updates = nullptr,
      .desktop_updates = run.app.state<updates::desktop::DesktopUpdates>(),
      .onboarding = run.onboarding,
      .onboarding_actions = std::move(*run.onboarding_actions),
      .keyboard = std::move(keyboard),
      .finishing = std::move(finishing),
      .target_capture = std::move(target_capture),
      .delivery = std::move(delivery),
      // The transforms practice waits for the rewrite toast and the toolkit sync.
      .transforms = nullptr,
      .productivity = run.app.state<productivity_service::ProductivityService>(),
      .new_metrics = std::move(new_metrics),
      .speech_event_sender = std::move(speech_tx),
      .speech_events = std::move(speech_rx),
      // The shell answers SIGINT and SIGTERM itself.
      .interrupts = rt::channel<std::monostate>().second,
      .forced_update_engaged = net::forced_update::engaged,
      .present_forced_update = [app = run.app] { net::forced_update::present_with_focus(app); },
      .seed = std::nullopt};
  // On an error run.controller stays null and the set-up ends. The receivers have already been
  // moved away by then, so the step cannot be repeated on the same SetupRun.
  run.controller = PARLINO_TRY(
      session::SessionController::create(*run.session, run.captures.config, std::move(speech), std::move(services)));
  return {};
}

// The desktop updater, its hooks into the pages, the voice bar, the gate and the history retries.
Result<void> create_updates(SetupRun& run) {
  namespace desktop = updates::desktop;
  desktop::DesktopSettings settings;
  settings.host = PARLINO_TRY(desktop::UpdateHost::parse(updates::build_settings().host));
  // An empty ca_file leaves extra_roots at its default; otherwise the list holds that one file.
  if (!updates::build_settings().ca_file.empty()) settings.extra_roots = {updates::build_settings().ca_file};
  std::error_code ec;
  // The overload with an error_code does not throw; on failure it returns an empty path. Reading
  // the link during the set-up also matters: once the running binary is unlinked, for example by
  // being replaced, Linux appends " (deleted)" to the link's target.
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  settings.session = desktop::session_environment(environ);
  settings.data_dir = PARLINO_TRY(
      platform::paths::create_app_directory(run.captures.product_id, platform::paths::AppDirectoryKind::Data));
  desktop::DesktopHooks hooks;
  // The hooks capture this copy, not run: they are moved into the update service, which lives on
  // as application state after run_setup has returned.
  shell::App app = run.app;
  hooks.emit = [app](std::string_view event, nlohmann::json payload) { (void)app.emit(event, payload); };
  hooks.update_mode = [history = run.captures.history]() -> Result<std::optional<std::string>> {
    return std::optional<std::string>(PARLINO_TRY(history.update_mode()));
  };
  hooks.message_text = [](std::string_view id) { return locale::format(id); };
  hooks.clear_system_notice = [] {
    // The table is read at the time of the call, so this works whichever of the two steps, updates
    // or voice_bar, ran first. With no entry installed the hook does nothing.
    if (auto set = neighbours().set_sign_in_notice) set(false);
  };
  hooks.show_update_failed = [] {
    log::warn("parlino_client::voice_bar::web", "update did not finish; no capsule card is shown");
  };
  hooks.require_release = [app](std::string version) { net::forced_update::require_release(app, std::move(version)); };
  hooks.update_failed = [app] { net::forced_update::report_update_failure(app); };
  // The outer optional answers whether the operation may go on, the inner pointer is what to hold
  // meanwhile. Without a retry service the result is engaged but holds a null pointer: nothing to
  // wait for. A gate that gives no permit yields nullopt. Otherwise the pointer carries the
  // permit. A caller must test has_value and not the pointer, or it would take the first case for
  // a refusal.
  hooks.take_history_permit = [app]() -> std::optional<std::shared_ptr<void>> {
    auto retries = app.state<history_retry::HistoryRetryService>();
    if (!retries) return std::shared_ptr<void>();
    auto permit = retries->gate().try_acquire();
    if (!permit) return std::nullopt;
    // The shared pointer to void still destroys the object as a Permit, because make_shared
    // records the real type in the control block. The permit therefore lasts until the last copy
    // of the pointer is dropped.
    return std::static_pointer_cast<void>(std::make_shared<history_retry::OperationGate::Permit>(std::move(*permit)));
  };
  auto service = PARLINO_TRY(desktop::DesktopUpdates::make(std::move(settings), std::move(hooks)));
  // Registration comes before start, so when it is refused the step returns with a service that
  // was never started. The account statistics, the presence and the writing toolkit follow the
  // same order.
  PARLINO_TRY(manage_once(run.app, service, kUpdatesRegistered));
  service->start();
  // The language registration holds the service weakly and so does not prolong its life; once the
  // service is gone, a language change passes it by. The voice bar's registration does the same
  // with its bridge.
  std::weak_ptr<desktop::DesktopUpdates> weak = service;
  locale::register_language_surface(locale::LanguageSurface::DesktopUpdates, [weak] {
    if (auto s = weak.lock()) s->emit();
  });
  return {};
}

// The capsule window and its bridge; the bar goes to the controller, the bridge serves the
// sign-in notice, the settings' notice withdrawal and the language refresh.
Result<void> create_voice_bar(SetupRun& run) {
  run.voice_bar = PARLINO_TRY(voice_bar::CapsuleBar::create(run.app));
  // The bridge is fetched while the bar is still in run, since build_controller moves the bar away
  // later. The callbacks below keep just this weak pointer and turn into no-ops once the bridge is
  // destroyed.
  std::weak_ptr<voice_bar::CapsuleBridge> bridge = run.voice_bar->bridge();
  // Starts from the current table and not from an empty one, so that entries installed by earlier
  // steps are carried along when the whole table is installed again. Steps that add entries must
  // keep this pattern.
  Neighbours n = neighbours();
  // True shows the sign-in notice; false passes an empty code, which takes the notice back. The
  // session notice forwarder calls this with either value, the updater's clear_system_notice hook
  // with false.
  n.set_sign_in_notice = [bridge](bool required) {
    if (auto b = bridge.lock())
      b->set_system_notice(required ? std::optional(voice_bar::SystemNoticeCode::SignInRequired) : std::nullopt, true);
  };
  n.invalidate_voice_bar_notice = [bridge](std::string_view key) {
    if (auto b = bridge.lock()) (void)b->invalidate_notice(key);
  };
  install_neighbours(std::move(n));
  locale::register_language_surface(locale::LanguageSurface::VoiceBar, [bridge] {
    if (auto b = bridge.lock()) b->refresh_language();
  });
  return {};
}

// The onboarding service, registered once; its action receiver goes to the controller.
Result<void> create_onboarding(SetupRun& run) {
  // Needs run.session, so account_manager must have run. run.assistant is passed as it stands and
  // would be null if the assistant step had not run yet.
  auto created = onboarding::Onboarding::create({.app = run.app,
                                                 .history = run.captures.history,
                                                 .session = *run.session,
                                                 .assistant = run.assistant,
                                                 .keyboard = onboarding::engine_routing()});
  // The application state gets a copy of the pointer first, and the original then moves into run.
  // Reversed, a null service would be registered.
  PARLINO_TRY(manage_once(run.app, created.service, kOnboardingRegistered));
  run.onboarding = std::move(created.service);
  run.onboarding_actions.emplace(std::move(created.actions));
  return {};
}

// Runs the controller; its end ends the application.
rt::Task<void> controller_task(std::unique_ptr<session::SessionController> controller, shell::App app) {
  // Both parameters are taken by value, so they live in the coroutine's frame; references would
  // dangle once the spawning step had returned. An error from the controller is logged and then
  // handled like a normal end, so the application does not stay open without its controller.
  if (auto ended = co_await session::SessionController::run(std::move(controller)); !ended)
    log::error(kTarget, "voice session controller stopped", {{"error", ended.error().message()}});
  // A saved quit ends through the approval on the event loop; any other end exits here.
  auto approved = quit_coordination::complete_after_controller(app);
  // Logged here because the development log is shut down in the next statements. The failure is
  // looked at again at the end to choose the exit path.
  if (!approved) log::warn(kTarget, "quit approval failed", {{"error", approved.error().message()}});
  // The log's last writes and the join of its writer block: they go to the blocking pool.
  auto shutdown = [] { development_log::shutdown(); };
  co_await rt::spawn_blocking(std::move(shutdown));
  // Three outcomes: approval true leaves the ending to the event loop and does not call exit;
  // approval false, where no quit was saved, exits with 0; a failed approval also exits with 0.
  // The shutdown is awaited before this, so the log's writer has finished when the exit is
  // requested.
  if (!approved || !*approved) app.exit(0);
}

// Has no way to fail; it returns a Result so that it fits the shape of a step body.
Result<void> milestone(std::string_view name) {
  app::startup_watch::mark(name);
  return {};
}

// A failed write is logged and goes no further, so it cannot stop the set-up. The old value then
// stays in the store and the next start decides on it again: a seed still "pending" leads to
// another attempt.
void store_seed(const history::HistoryStore& store, std::string_view value, std::string_view warning,
                std::string_view field) {
  if (auto stored = store.mark_autostart_default_seed(value); !stored)
    log::warn(kTarget, std::string(warning), {{std::string(field), stored.error().message()}});
}

// A new profile starts with "pending" and gets launch at login once; older profiles are left alone.
void apply_launch_at_login_default(const history::HistoryStore& store) {
  std::optional<std::string> seed;
  bool readable = false;
  // Two failures end up the same way: no connection, or a setting that cannot be read, both leave
  // readable false. A setting that is read but absent leaves readable true and seed empty.
  if (auto connection = store.connect())
    if (auto value = history::get_setting(*connection, history::kAutostartDefaultSeededKey)) {
      seed = std::move(*value);
      readable = true;
    }
  // Unreadable and absent both count as an older profile: launch at login is not touched and the
  // skip is recorded, so later starts find a value other than pending and stop at the next line.
  if (!readable || !seed) return store_seed(store, kAutostartSkipped, "could not record autostart default skip", "error");
  if (*seed != kAutostartPending) return;

  auto enabled = autostart::set_enabled(true);
  // Tests whether the call succeeded, not the state it reports; that state goes into the log
  // entry.
  if (enabled) {
    log::info(kTarget, "applied launch-at-login default for a new profile", {{"enabled", *enabled}});
    return store_seed(store, kAutostartApplied, "could not record autostart default", "error");
  }
  const std::string error = enabled.error().message();
  log::warn(kTarget, "could not enable launch-at-login for a new profile", {{"error", error}});
  // An error worth retrying leaves the seed at pending, so the next start tries again. Any other
  // error falls through and records the default as applied, which ends the attempts even though
  // launch at login was not switched on.
  if (autostart::autostart_default_should_retry(error)) return;
  store_seed(store, kAutostartApplied, "could not record autostart default", "mark_error");
}

Result<void> apply_recording_sounds(const history::HistoryStore& store) {
  // All three settings are read before the first is applied, so a failed read returns without
  // leaving a mix of new and old sound settings.
  const bool sounds = PARLINO_TRY(store.recording_sounds_enabled());
  const bool mute = PARLINO_TRY(store.mute_other_audio_while_recording());
  const std::uint8_t volume = PARLINO_TRY(store.recording_sounds_volume());
  const Neighbours n = neighbours();
  if (n.set_cue_sounds_enabled) n.set_cue_sounds_enabled(sounds);
  if (n.set_mute_enabled) n.set_mute_enabled(mute);
  // Caps the stored volume at 100: a stored 180 is applied as 100, a stored 40 stays 40. The store
  // itself is not changed.
  if (n.set_cue_volume) n.set_cue_volume(std::min<std::uint8_t>(volume, 100));
  return {};
}

// The quick dock: the neighbour entries of the settings writer and the account session, the
// stored switch, the buttons, then the window.
Result<void> create_quick_dock(SetupRun& run) {
  Neighbours n = neighbours();
  n.quick_dock_set_enabled = [app = run.app](bool enabled) { return quick_dock::set_enabled(app, enabled); };
  n.quick_dock_set_buttons = [app = run.app](std::vector<std::string>) { return quick_dock::set_buttons(app); };
  n.quick_dock_set_signed_in = [app = run.app](bool signed_in) { quick_dock::set_signed_in(app, signed_in); };
  n.quick_dock_reconcile = [app = run.app](std::string reason) {
    quick_dock::queue_geometry_reconcile(app, std::move(reason));
  };
  install_neighbours(std::move(n));
  // Gives the dock the sign-in state as it is now; later changes reach it through the entry
  // installed above. State, switch and buttons are set before create, so the window is built on
  // settled values.
  quick_dock::set_signed_in(run.app, auth_windows_signed_in());
  // Two failures can end the step here, reading the stored switch and applying it; in both cases
  // the window is not created.
  PARLINO_TRY(quick_dock::set_enabled(run.app, PARLINO_TRY(run.captures.history.quick_dock_enabled())));
  PARLINO_TRY(quick_dock::set_buttons(run.app));
  return quick_dock::create(run.app);
}

// The bodies of the steps that exist, by name. Steps of services not built yet have no entry.
const std::vector<std::pair<std::string_view, StepBody>>& step_bodies() {
  // Built once, on the first call, so the bodies capture nothing from a particular run and take
  // everything from their argument. The position in this table has no effect on when a step runs;
  // kSetupOrder alone decides that. A name spelled differently here and there is not reported:
  // run_setup passes over it.
  static const std::vector<std::pair<std::string_view, StepBody>> bodies{
      // The watchdog runs from here, so that a step that blocks the main thread is reported
      // whichever it is.
      {"main_thread_registration",
       [](SetupRun& run) -> Result<void> {
         shell::main_thread::register_app(run.app);
         app::startup_watch::start();
         return {};
       }},
      {"setup_start", [](SetupRun&) { return milestone("setup_start"); }},
      {"launched_at_login",
       [](SetupRun& run) -> Result<void> {
         // Either sign is enough: the autostart flag among the captures or the system's own report
         // of a login launch. main_window_visibility reads the result, so it must come later.
         run.launched_at_login = run.captures.autostart || login_launch::is_login_item_launch();
         return {};
       }},
      {"launch_at_login_default",
       [](SetupRun& run) -> Result<void> {
         apply_launch_at_login_default(run.captures.history);
         return {};
       }},
      {"history_operations",
       [](SetupRun& run) -> Result<void> {
         // A failed recovery ends the set-up before the backfill is spawned, so the backfill never
         // runs over history that was not recovered.
         PARLINO_TRY(run.captures.history.recover_history_operations());
         (void)spawn_summary_backfill(run.app, run.captures.history);
         return {};
       }},
      {"main_window_lookup",
       [](SetupRun& run) -> Result<void> {
         run.main = run.app.window("main");
         if (!run.main) return fail(kControlPanelUnavailable);
         return {};
       }},
      {"main_window_title",
       [](SetupRun& run) -> Result<void> {
         // The window and the title are captured as copies, because the closure may run after this
         // step has returned. Failing to queue it ends the set-up; failing to set the title is
         // ignored.
         if (!run.main->queue_on_main([w = *run.main, title = run.captures.display_name]() mutable {
               (void)w.set_title(title);
             }))
           return fail("the main window title could not reach the event loop");
         return {};
       }},
      {"account_manager",
       [](SetupRun& run) -> Result<void> {
         // Hands over the credentials read from the captures, so that a read the launcher started
         // early is used here. The session stays a local until the account is connected and the
         // listeners are in place, and moves into run last.
         auto session =
             PARLINO_TRY(auth::SessionManager::create(run.captures.product_id, {.initial = run.captures.credentials}));
         run.account = PARLINO_TRY(session.connect(run.captures.config.backend_base_url));
         // What belongs to the previous account goes at the start of every account change.
         auto listeners = std::make_shared<AccountChangeListeners>();
         listeners->subscriptions.push_back(
             run.account->account_change_started().add(context::cleanup::advance_cleanup_epoch));
         listeners->subscriptions.push_back(
             run.account->account_change_started().add([app = run.app] { dictionary_notice::reset(app); }));
         (void)run.app.manage(std::move(listeners));
         session.set_account_website(
             auth::account_website_origin(run.captures.website, run.captures.config.backend_base_url));
         run.session = std::move(session);
         return {};
       }},
      {"cached_account_recovery",
       [](SetupRun& run) -> Result<void> {
         const auto identity = run.session->statistics_cached_identity();
         // The view points into the text held by `identity`, which lives to the end of this body
         // and so outlasts the recovery call. Without a cached identity the recovery still runs,
         // with no account. Its failure is logged and the start goes on.
         const auto account = identity ? std::optional<std::string_view>(identity->identity) : std::nullopt;
         if (auto restored = recover_cached_account(run.captures.history, account); !restored)
           log::warn(kTarget, "could not restore interrupted local recordings",
                     {{"error_type", restored.error().message()}});
         return {};
       }},
      {"account_manager_registration",
       [](SetupRun& run) -> Result<void> {
         PARLINO_TRY(manage_once(run.app, run.account, kAccountServiceRegistered));
         (void)run.app.manage(std::make_shared<auth::SessionManager>(*run.session));
         Neighbours n = neighbours();
         // browser_sign_in looks this entry up to deliver the launch URLs, and skips them silently
         // when it is absent, so this step has to run first.
         n.handle_browser_login_callback = [app = run.app](std::span<const std::string> texts) {
           auth::browser_login::handle_browser_login_callback(app, texts);
         };
         install_neighbours(std::move(n));
         return {};
       }},
      {"deep_links",
       [](SetupRun& run) -> Result<void> {
         auto links = run.app.state<shell::DeepLinks>();
         if (!links) fatal("the deep-link plug-in is not registered");
         // The launch URLs are the arguments here, handed over once after the poll resumption.
         shell::DeepLinks::on_open_url(run.app, [app = run.app](const shell::Json& payload) { on_open_url(app, payload); });
         return {};
       }},
      {"account_change_listener",
       [](SetupRun& run) -> Result<void> {
         listen_for_account_change_recovery(run.app, run.captures.history, *run.session);
         return {};
       }},
      {"account_statistics",
       [](SetupRun& run) -> Result<void> {
         auto statistics =
             std::make_shared<account::statistics::AccountStatistics>(run.captures.history, *run.session, run.account);
         PARLINO_TRY(manage_once(run.app, statistics, kStatisticsRegistered));
         statistics->start([app = run.app] { (void)app.emit(account::statistics::kChangedEvent, nullptr); });
         return {};
       }},
      {"presence",
       [](SetupRun& run) -> Result<void> {
         auto presence = std::make_shared<account::presence::PresenceService>(run.account, *run.session);
         PARLINO_TRY(manage_once(run.app, presence, kPresenceServiceRegistered));
         presence->start();
         (void)presence->send(account::presence::PresenceReason::Startup);
         return {};
       }},
      {"dictionary",
       [](SetupRun& run) -> Result<void> {
         run.dictionary = std::make_shared<dictionary::DictionaryClient>(run.account, *run.session,
                                                                          run.captures.product_id);
         return manage_once(run.app, run.dictionary, kDictionaryRegistered);
       }},
      {"post_insert_learning",
       [](SetupRun& run) -> Result<void> {
         run.learning = std::make_shared<editing::PostInsertLearningService>();
         // Dereferences run.dictionary unchecked, so the dictionary step must come before this
         // one.
         run.learning->register_learning_runtime(*run.dictionary, run.app);
         return {};
       }},
      {"startup_dictionary_task",
       [](SetupRun& run) -> Result<void> {
         // The client is a parameter by value, not a capture: the lambda object dies when this
         // body returns, while the coroutine keeps its own copy of the client in its frame and can
         // go on running.
         auto bootstrap = [](dictionary::DictionaryClient client) -> rt::Task<void> { co_await client.bootstrap(); };
         (void)rt::spawn(bootstrap(*run.dictionary));
         return {};
       }},
      {"writing_toolkit",
       [](SetupRun& run) -> Result<void> {
         auto toolkit = std::make_shared<productivity_service::ProductivityService>(run.app, run.captures.history,
                                                                                    *run.session, run.account);
         PARLINO_TRY(manage_once(run.app, toolkit, kProductivityRegistered));
         toolkit->start();
         return {};
       }},
      {"transforms",
       [](SetupRun& run) -> Result<void> {
         // Takes the toolkit from the application state, so writing_toolkit must have registered
         // it before.
         auto service = transforms::TransformsService::create(
             run.app, run.app.state<productivity_service::ProductivityService>(), *run.session);
         return manage_once(run.app, std::make_shared<transforms::TransformsService>(std::move(service)),
                            kTransformsRegistered);
       }},
      {"setup_services_ready", [](SetupRun&) { return milestone("setup_services_ready"); }},
      {"setup_tool_windows_ready", [](SetupRun&) { return milestone("setup_tool_windows_ready"); }},
      {"main_window_visibility",
       [](SetupRun& run) -> Result<void> {
         tray::start_window_recovery(run.app, run.launched_at_login);
         return {};
       }},
      {"appearance",
       [](SetupRun& run) -> Result<void> {
         // Unreadable settings end the set-up, while a failure to apply the appearance is dropped.
         const auto settings = PARLINO_TRY(run.captures.history.ui_settings_snapshot());
         (void)apply_appearance(run.app, settings);
         return {};
       }},
      {"voice_bar", create_voice_bar},
      {"quick_dock", create_quick_dock},
      {"dictionary_notice", [](SetupRun& run) { return create_dictionary_notice(run.app); }},
      {"updates", create_updates},
      {"forced_update_gate",
       [](SetupRun& run) -> Result<void> {
         // The shortcut switch and the title refresh are in place before install, so the gate
         // finds both if it engages straight away. The switch asks for the engine's port when it
         // is called and does not keep one.
         net::forced_update::install_shortcut_switch([] { keyboard::engine_port()->set_hotkey_enabled(false); });
         locale::register_language_surface(locale::LanguageSurface::ForcedUpdate,
                                           [app = run.app] { net::forced_update::refresh_title(app); });
         net::forced_update::install(run.app);
         return {};
       }},
      {"session_notice_forwarder",
       [](SetupRun& run) -> Result<void> {
         (void)spawn_session_notice_forwarder(run.account->session_notice_receiver(), [](bool sign_in_required) {
           if (auto show = neighbours().set_sign_in_notice) show(sign_in_required);
         });
         return {};
       }},
      {"recording_sounds",
       [](SetupRun& run) -> Result<void> {
         // The stored switches and the volume are applied before the sounds are initialised.
         // Applying goes through the neighbours table, where an entry not yet installed is
         // skipped.
         PARLINO_TRY(apply_recording_sounds(run.captures.history));
         voice_bar::recording_sound::initialize();
         return {};
       }},
      {"assistant",
       [](SetupRun& run) -> Result<void> {
         auto created = assistant::Assistant::new_with_scope(run.app, run.captures.history, *run.session);
         PARLINO_TRY(manage_once(run.app, created.service, kAssistantRegistered));
         run.assistant = std::move(created.service);
         run.assistant_actions.emplace(std::move(created.actions));
         Neighbours n = neighbours();
         // Weak, because the table would otherwise keep the assistant alive; after its end the
         // call does nothing.
         n.close_answer_card = [weak = std::weak_ptr<assistant::Assistant>(run.assistant)] {
           if (auto service = weak.lock()) (void)service->close_current();
         };
         install_neighbours(std::move(n));
         return {};
       }},
      {"onboarding", create_onboarding},
      {"onboarding_listener",
       [](SetupRun& run) -> Result<void> {
         std::weak_ptr<onboarding::Onboarding> weak = run.onboarding;
         // Closes the onboarding in two cases: the payload is an account transition, or nobody is
         // signed in any more. A change event that is no transition, with the user still signed
         // in, leaves it open. The session is captured as a copy because run does not outlive the
         // set-up.
         run.app.listen(kAccountChangeEvent, [weak, session = *run.session](std::string_view payload) {
           auto service = weak.lock();
           if (service && (is_account_transition(payload) || !session.require_signed_in())) service->close();
         });
         return {};
       }},
      {"browser_sign_in",
       [](SetupRun& run) -> Result<void> {
         auth::browser_login::resume_browser_login_poll(run.app);
         // The launch URLs, handed over once, after the poll resumed.
         auto links = run.app.state<shell::DeepLinks>();
         if (!links) fatal("the deep-link plug-in is not registered");
         const auto urls = links->launch_urls();
         // The entry is copied out of the table and tested before the call; with no launch URLs,
         // or no entry, nothing is delivered.
         if (auto handle = neighbours().handle_browser_login_callback; handle && !urls.empty()) handle(urls);
         return {};
       }},
      {"startup_credential_task",
       [](SetupRun& run) -> Result<void> {
         (void)spawn_startup_credentials(run.app, *run.session);
         return {};
       }},
      {"keyboard_capture_bridge",
       [](SetupRun& run) -> Result<void> {
         keyboard::install_capture_bridge(run.app);
         return {};
       }},
      {"menu_bar_item",
       [](SetupRun& run) -> Result<void> {
         run.tray.emplace(
             tray::Tray::create(run.app, run.captures.display_name, quit_coordination::controller_port(run.app)));
         locale::register_language_surface(locale::LanguageSurface::Tray,
                                           [app = run.app] { (void)tray::refresh_language(app); });
         return {};
       }},
      {"settings_entry",
       [](SetupRun& run) -> Result<void> {
         PARLINO_TRY(settings_navigation::install(run.app));
         Neighbours n = neighbours();
         n.open_settings = [app = run.app](std::optional<std::string> section) {
           return settings_navigation::open(app, std::move(section));
         };
         install_neighbours(std::move(n));
         return {};
       }},
      {"termination_handler",
       [](SetupRun& run) -> Result<void> {
         if (!run.tray) fatal("the menu-bar item was not created before the termination handler");
         // Splits the tray's action channel: the quit coordination gets the sender, and the
         // receiver waits in run until build_controller moves it into the controller. This step
         // must therefore run after menu_bar_item and before session_controller.
         PARLINO_TRY(quit_coordination::install(run.app, run.tray->sender()));
         run.tray_actions = run.tray->take_receiver();
         return {};
       }},
      {"application_menu",
       [](SetupRun& run) -> Result<void> {
         PARLINO_TRY(app_menu::install(run.app, run.captures.about));
         locale::register_language_surface(locale::LanguageSurface::AppMenu,
                                           [app = run.app] { (void)app_menu::refresh_language(app); });
         return {};
       }},
      {"session_controller", build_controller},
      {"setup_session_ready", [](SetupRun&) { return milestone("setup_session_ready"); }},
      {"controller_services",
       [](SetupRun& run) -> Result<void> {
         // Works on run.controller directly, so it belongs between session_controller, which
         // creates it, and controller_task, which moves it away.
         run.controller->set_app(run.app);
         run.controller->set_dictionary(run.dictionary);
         return {};
       }},
      {"voice_permits",
       [](SetupRun& run) -> Result<void> {
         auto manager = std::make_shared<asr::lease::LeaseManager>(asr::lease::LeaseManager::create(*run.session, run.account));
         manager->start_prewarm();
         // run keeps its own pointer before the local one moves into the registration below;
         // build_controller and history_retry both use it.
         run.leases = manager;
         return manage_once(run.app, std::move(manager), kVoicePermitsRegistered);
       }},
      {"history_retry",
       [](SetupRun& run) -> Result<void> {
         // Once registered, the service is found by the updater's history permit hook, which looks
         // it up at each call, so the updates step may run before this one. run.leases must
         // already be set.
         auto service = std::make_shared<history_retry::HistoryRetryService>(history_retry::HistoryRetryServices{
             .config = run.captures.config,
             .store = run.captures.history,
             .session = *run.session,
             .auth = run.account,
             .leases = run.leases,
             .statistics = account::statistics::finish_store(run.captures.history),
             .app = run.app,
         });
         return manage_once(run.app, std::move(service), kHistoryRetryRegistered);
       }},
      {"page_keyboard_bridge",
       [](SetupRun& run) -> Result<void> {
         // Covers the windows that exist at this moment, so steps that create windows have to come
         // earlier for theirs to be included. The first window that fails ends the set-up.
         for (const auto& window : run.app.windows()) PARLINO_TRY(keyboard::webview::install(window));
         return {};
       }},
      {"controller_task",
       [](SetupRun& run) -> Result<void> {
         (void)rt::spawn(controller_task(std::move(run.controller), run.app));
         // run.controller is null from here on, and a later step must not use it.
         return {};
       }},
  };
  return bodies;
}

}  // namespace

Result<void> run_setup(shell::App& app, SetupCaptures captures) {
  // The values follow the order of the fields and stop at dictionary; the fields after it take
  // their defaults. A field added in the middle of the struct has to be matched here.
  SetupRun run{app, std::move(captures), false, std::nullopt, std::nullopt, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The set-up holds the main thread and no window is shown yet: a secret-store prompt would wait
  // unseen. A store that needs one is recorded as locked; the credential-storage retry asks later.
  platform::SecretPromptsRefused no_prompts;
  const auto& bodies = step_bodies();
  for (std::string_view step : kSetupOrder) {
    auto it = std::find_if(bodies.begin(), bodies.end(), [&](const auto& b) { return b.first == step; });
    // A step without a body is passed over without an error or a log entry.
    if (it == bodies.end()) continue;
    app::startup_watch::enter_step(step);
    // The result is held in a variable so that the watch is set back to "none" also after a
    // failure. With PARLINO_TRY around the call itself, an error would return first and leave the
    // failed step marked as running.
    auto done = it->second(run);
    app::startup_watch::enter_step("none");
    PARLINO_TRY(std::move(done));
    log::debug(kTarget, "setup step finished", {{"step", step}});
  }
  return {};
}

}  // namespace parlino::app
