#include <gtest/gtest.h>

#include "app/account_tasks.h"
#include "app/commands/keyboard_commands.h"
#include "app/neighbours.h"
#include "app/setup.h"
#include "app/shell_events.h"
#include "asr/lease/lease_manager.h"
#include "autostart/autostart.h"
#include "core/log.h"
#include "core/time.h"
#include "desktop_fixture.h"
#include "dictionary/client.h"
#include "history/settings.h"
#include "platform/sim/login_item.h"

namespace parlino::app {
namespace {

class SetupTest : public test::DesktopTest {
 protected:
  // Paused time that only the test moves: the presence loop's timers stay put.
  SetupTest() : DesktopTest({.start_paused = true, .auto_advance = false}) { platform::install_login_item(login); }
  // Puts a fresh login item in place of this test's one, so its recorded requests and chosen
  // failure do not reach the next test.
  ~SetupTest() override { platform::install_login_item(std::make_shared<platform::sim::SimLoginItem>()); }

  void start_with_setup(std::vector<std::string> labels = {"main"}) {
    start(std::move(labels), [this](shell::App& app) -> Result<void> {
      config::AppConfig config;
      // Every backend call of the set-up goes to the test's own server, whose recorded requests
      // the account tests count.
      config.backend_base_url = server.base_url();
      (void)app.manage(std::make_shared<UiKeyboardState>());
      // The keyboard state has to be managed before this call, because the set-up takes the
      // receiver out of it. The result is stored and the callback itself reports success, so a
      // refused set-up reaches the test's assertions instead of failing the start.
      setup_result = run_setup(app, SetupCaptures{*store, "Parlino", "parlino", std::move(config), false});
      return {};
    });
  }

  // Initialised before the constructor's body runs, which is where it is installed.
  std::shared_ptr<platform::sim::SimLoginItem> login = std::make_shared<platform::sim::SimLoginItem>();
  // Starts as a failure so that a callback that never ran cannot pass for a successful set-up.
  Result<void> setup_result = fail("set-up did not run");
};

TEST_F(SetupTest, StepsRunInTheirOrderWithTheMilestones) {
  log::Capture capture("trace");
  // Makes the menu-bar item fail, which must not stop the set-up; the window checks at the end of
  // this test depend on this case.
  status_area->fail_with("no status notifier watcher took the item");
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();

  std::vector<std::string> steps;
  for (const auto& e : capture.with_message("setup step finished")) steps.push_back(e.field("step")->to_string());
  // The comparison is exact, so adding, removing or moving a step means changing this list. Some
  // orders matter to other tests: cached_account_recovery comes before
  // account_manager_registration, and AccountSetupTest checks that recordings are restored before
  // the account service exists.
  EXPECT_EQ(steps, (std::vector<std::string>{"main_thread_registration", "setup_start", "forced_update_gate", "launched_at_login",
                                             "launch_at_login_default", "history_operations", "main_window_lookup",
                                             "main_window_title", "account_manager", "cached_account_recovery",
                                             "account_manager_registration", "deep_links", "account_change_listener", "account_statistics", "presence",
                                             "dictionary", "post_insert_learning", "writing_toolkit", "transforms", "setup_services_ready", "quick_dock", "dictionary_notice", "setup_tool_windows_ready",
                                             "menu_bar_item", "settings_entry", "termination_handler", "application_menu", "main_window_visibility", "voice_bar", "appearance",
                                             "session_notice_forwarder",
                                             "recording_sounds", "assistant", "onboarding", "onboarding_listener", "updates", "voice_permits", "history_retry", "browser_sign_in",
                                             "startup_credential_task",
                                             "startup_dictionary_task",
                                             "keyboard_capture_bridge", "session_controller",
                                             "setup_session_ready", "controller_services", "page_keyboard_bridge",
                                             "controller_task"}));
  std::vector<std::string> milestones;
  for (const auto& e : capture.with_message("startup_milestone"))
    milestones.push_back(e.field("startup_milestone")->to_string());
  // Each milestone is also a step in the list above, but it is logged under its own message, so
  // both records have to stay in agreement.
  EXPECT_EQ(milestones, (std::vector<std::string>{"setup_start", "setup_services_ready", "setup_tool_windows_ready",
                                                  "setup_session_ready"}));

  EXPECT_NE(app().state<asr::lease::LeaseManager>(), nullptr);
  EXPECT_NE(app().state<dictionary::DictionaryClient>(), nullptr);
  // The controller took the pages' channels and its task runs.
  EXPECT_FALSE(desktop->audio_control_receiver.has_value());
  EXPECT_FALSE(desktop->history_copied_receiver.has_value());
  EXPECT_FALSE(app().state<UiKeyboardState>()->take_receiver().has_value());
  // Waits in real time, at most 500 times 10 ms or five seconds, because the paused runtime clock
  // does not move this loop. The check after it then fails on no message as well as on a repeated
  // one.
  for (int i = 0; i < 500 && capture.with_message("voice shortcut session controller ready").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(capture.with_message("voice shortcut session controller ready").size(), 1u);

  // The voice bar's window: never focusable, on top.
  const auto capsule = headless->record("voice-bar");
  ASSERT_TRUE(capsule);
  EXPECT_FALSE(capsule->options.focusable);
  EXPECT_TRUE(capsule->options.always_on_top);
  EXPECT_TRUE(neighbours().set_sign_in_notice);

  const auto main = headless->record("main");
  EXPECT_EQ(main->options.title, "Parlino");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->focused) << "without a menu-bar item the main window is shown, not focused";
  EXPECT_EQ(main->background, (shell::Rgba{243, 243, 243, 255}));
}

// With the status item an ordinary launch shows and focuses the main window; the application
// menu is exported for it.
TEST_F(SetupTest, WithTheStatusItemTheMainWindowIsShownAndFocused) {
  // The status area is left working here, in contrast to the order test, and that alone changes
  // the outcome from shown to shown and focused.
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();
  // Focus is waited for by pumping, as it need not be there yet when the start returns.
  ASSERT_TRUE(headless->pump_until([&] { return headless->record("main")->focused; }));
  EXPECT_TRUE(headless->record("main")->visible);
  ASSERT_EQ(status_area->items().size(), 1u);
  EXPECT_EQ(status_area->items()[0]->tooltip(), "Parlino");
  // The menu is exported on the blocking pool.
  ASSERT_TRUE(headless->pump_until([&] { return menu_bar_host->window().has_value(); }));
  // The exported menu has to name the main window's native id, since that is what ties the menu to
  // this window.
  EXPECT_EQ(menu_bar_host->window(), app().window("main")->native_id().value());
}

TEST_F(SetupTest, HistoryOperationsLeftProcessingEndAsInterrupted) {
  {
    // An earlier run left an operation open.
    auto connection = open_store().connect();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection
                    ->execute("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                              "status, processing_stage) VALUES ('2026-01-01T00:00:00Z', 'a', 'b', 'Notes', 'paste', "
                              "'processing', 'clean')")
                    .has_value());
  }
  // The row is written and its connection closed before the set-up starts, so the set-up meets it
  // as a leftover.
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();
  auto connection = store->connect();
  ASSERT_TRUE(connection.has_value());
  // Joins three columns into one text, so "error:clean:interrupted" shows that the status and
  // error code changed while the stage was kept. In SQL a null error code would make the whole
  // text null, which reads as empty here and fails.
  auto row = connection->prepare("SELECT status || ':' || processing_stage || ':' || error_code FROM history");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->step().value_or(false));
  EXPECT_EQ(row->text(0).value_or(""), "error:clean:interrupted");
}

// The set-up installs the browser sign-in as the receiver of opened links; the test records them
// in its place once the set-up is done.
TEST_F(SetupTest, DeepLinksOfLaterOpeningsReachTheSignInButNoPage) {
  std::vector<std::vector<std::string>> handed;
  // This link is handled, if at all, before the recorder below is in place. The later count of one
  // therefore also shows that it is not delivered again with the next opening.
  launch_args = {"/usr/bin/parlino", "--verbose", "parlino://auth/callback?code=launch"};
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();
  ASSERT_TRUE(neighbours().handle_browser_login_callback) << "the set-up installs the browser sign-in";
  // Copies the installed hooks, changes one and installs the whole set again, so the others keep
  // working.
  Neighbours n = neighbours();
  // The span only views the caller's strings, so they are copied to be compared after the call has
  // returned.
  n.handle_browser_login_callback = [&](std::span<const std::string> texts) { handed.emplace_back(texts.begin(), texts.end()); };
  install_neighbours(n);

  // Minimized first, so that the checks below prove the opened link brought the window back.
  ASSERT_TRUE(app().window("main")->minimize());
  app().open_urls({"parlino://auth/callback?code=later"});
  headless->pump();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed.back(), std::vector<std::string>{"parlino://auth/callback?code=later"});
  const auto main = headless->record("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  // The link carries a sign-in code, so the payloads of all recorded events are searched,
  // whichever event they belong to.
  for (const auto& e : headless->events()) EXPECT_EQ(e.payload.dump().find("code="), std::string::npos) << e.event;
  // The hook refers to a local variable of this test and must not stay installed after it.
  install_neighbours({});
}

TEST_F(SetupTest, MissingMainWindowEndsTheSetUp) {
  // The shell starts with a voice bar but no main window, so the set-up stops at the lookup with
  // its own message.
  start_with_setup({"voice-bar"});
  ASSERT_FALSE(setup_result);
  EXPECT_EQ(setup_result.error().message(), kControlPanelUnavailable);
}

TEST_F(SetupTest, LaunchAtLoginDefaultIsSeededOnce) {
  // One row of the table: the stored marker before the start, the login item's failure if any, the
  // marker expected afterwards and the requests the login item should have seen.
  struct Case {
    std::optional<std::string> seed;
    std::optional<std::string> failure;
    std::optional<std::string> stored;
    std::vector<bool> requests;
  };
  // Only "pending" leads to a request. Success settles it as "applied", and so does a refusal by
  // approval or policy, as asking again would not help. "disk is full" keeps "pending", so a later
  // start tries again. An absent marker becomes "skipped" without any request, and the two settled
  // values stay as they are.
  const std::vector<Case> cases{
      {"pending", std::nullopt, "applied", {true}},
      {"pending", "Operation requires approval in Login Items", "applied", {true}},
      {"pending", "Blocked by Policy", "applied", {true}},
      {"pending", "disk is full", "pending", {true}},
      {std::nullopt, std::nullopt, "skipped", {}},
      {"applied", std::nullopt, "applied", {}},
      {"skipped", std::nullopt, "skipped", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed.value_or("absent") + " / " + c.failure.value_or("success"));
    // A new login item for each case, so that the request list holds this case's calls only.
    login = std::make_shared<platform::sim::SimLoginItem>();
    login->fail_with(c.failure);
    platform::install_login_item(login);
    {
      auto s = open_store();
      // The cases share one database, so the marker left by the previous case has to go before
      // this one is written, or is left absent on purpose.
      exec(s, "DELETE FROM settings WHERE key = 'autostart_default_seeded'");
      if (c.seed) exec(s, "INSERT INTO settings(key, value) VALUES ('autostart_default_seeded', '" + *c.seed + "')");
    }
    start_with_setup();
    ASSERT_TRUE(setup_result) << setup_result.error().report();
    EXPECT_EQ(setting(*store, history::kAutostartDefaultSeededKey), c.stored);
    EXPECT_EQ(login->requests(), c.requests);
  }
}

TEST_F(SetupTest, AnAccountServiceRegisteredTwiceEndsTheSetUp) {
  start({"main"}, [this](shell::App& app) -> Result<void> {
    // Registers the account service ahead of the set-up, so the set-up's own registration finds
    // the place taken and has to report that instead of carrying on with a second service.
    register_account();
    config::AppConfig config;
    config.backend_base_url = server.base_url();
    setup_result = run_setup(app, SetupCaptures{*store, "Parlino", "parlino", std::move(config), false});
    return {};
  });
  ASSERT_FALSE(setup_result);
  EXPECT_EQ(setup_result.error().message(), kAccountServiceRegistered);
}

// The account part of the set-up, with interrupted recordings restored by a stand-in that records
// each run and reports one recording restored.
class AccountSetupTest : public SetupTest {
 protected:
  struct Recovery {
    std::string identity;
    bool account_registered = false;  // the account service was registered when it ran
  };

  AccountSetupTest() {
    auto services = parlino::test::fake_history_services(&cleanup_calls);
    services.recover_interrupted_while = [this](const history::HistoryStore&, std::string_view identity,
                                                const std::function<bool()>& keep_going) -> Result<std::size_t> {
      // Calls can come from the runtime's threads while the test reads the list, so both sides
      // take the lock.
      std::lock_guard lock(mutex);
      recoveries.push_back({std::string(identity), app().state<auth::AuthManager>() != nullptr});
      // The call is recorded before this failure is returned, so a failed run still counts in
      // recovered().
      if (recovery_failure) return fail(*recovery_failure);
      // Reports one restored recording while the caller still wants the work, and none once
      // keep_going() says to stop.
      return std::size_t{keep_going() ? 1u : 0u};
    };
    history::external::install(services);
    server.set_handler([this](const parlino::test::RecordedRequest& r) {
      // Every other address gets an empty object, so unrelated start-up requests succeed without
      // having to be listed here.
      if (r.target != "/v1/auth/refresh") return parlino::test::Reply::json(200, "{}");
      const auto in = [](std::chrono::hours h) { return format_rfc3339(wall_now() + h); };
      return parlino::test::Reply::json(
          200, nlohmann::json{{"access_token", "access-2"}, {"access_expires_at", in(std::chrono::hours(1))},
                              {"refresh_token", "refresh-2"}, {"refresh_expires_at", in(std::chrono::hours(720))}}
                   .dump());
    });
  }

  // Lets every task run until the runtime is idle (paused time stays where it is).
  void settle() { runtime->block_on(rt::advance(std::chrono::seconds(0))); }

  // Returns a copy made under the lock, so a test can compare it while further runs are being
  // added.
  std::vector<Recovery> recovered() {
    std::lock_guard lock(mutex);
    return recoveries;
  }
  std::size_t refreshes() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == "/v1/auth/refresh";
    return n;
  }

  // Has to match the identity of the session written by store_signed_in_session: the server's
  // address, a colon and 64 times the letter a.
  std::string identity() const { return server.base_url() + ":" + std::string(64, 'a'); }

  // Guards the list of recoveries; the session notice test also uses it for its own list.
  std::mutex mutex;
  std::vector<Recovery> recoveries;
  std::optional<std::string> recovery_failure;
};

TEST_F(AccountSetupTest, SignedInStartRestoresRecordingsAndAnnouncesTheAccount) {
  store_signed_in_session();
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();
  // The cached identity is restored during the set-up, before the account service is registered
  // (the start-up announcement below may already have restored again).
  ASSERT_GE(recovered().size(), 1u);
  EXPECT_EQ(recovered()[0].identity, identity());
  EXPECT_FALSE(recovered()[0].account_registered);

  settle();
  // One refresh and one announcement, marked as no transition, are expected from a single start.
  EXPECT_EQ(refreshes(), 1u);
  const auto changes = events_named(kAccountChangeEvent);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload, (nlohmann::json{{"transition", false}}));
  // The start-up announcement runs the account-change listener, which restores again.
  ASSERT_EQ(recovered().size(), 2u);
  EXPECT_TRUE(recovered()[1].account_registered);
  // Two recoveries have run by now, yet the pages are told only once to reload the history.
  EXPECT_EQ(events_named(history::kHistoryChangedEvent).size(), 1u);

  // A transition does not restore; any other payload does.
  ASSERT_TRUE(app().emit(kAccountChangeEvent, {{"transition", true}}));
  settle();
  EXPECT_EQ(recovered().size(), 2u);
  // Null is not an object with a true transition, so it counts as an ordinary change and restores
  // a third time.
  ASSERT_TRUE(app().emit(kAccountChangeEvent, nullptr));
  settle();
  EXPECT_EQ(recovered().size(), 3u);
}

TEST_F(AccountSetupTest, SignedOutStartRestoresAndAnnouncesNothing) {
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();
  settle();
  EXPECT_TRUE(recovered().empty());
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_TRUE(events_named(kAccountChangeEvent).empty());
  // The same payload restores recordings when an account is signed in, so here only the missing
  // account can hold it back.
  ASSERT_TRUE(app().emit(kAccountChangeEvent, {{"transition", false}}));
  settle();
  EXPECT_TRUE(recovered().empty()) << "no signed-in account, nothing to restore";
}

TEST_F(AccountSetupTest, RecoveryOutcomesAfterAnAccountChange) {
  store_signed_in_session();
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();
  settle();
  auto session = app().state<auth::SessionManager>();
  const auto revision = session->account_revision();
  // The start has already sent such events, so the blocks below compare against this count and not
  // against zero.
  const auto restored_before = events_named(history::kHistoryChangedEvent).size();

  // A result that arrives after the account changed is dropped without a word.
  {
    log::Capture capture("warn");
    // The revision is two away from the session's current one, so the result belongs to an account
    // state that is no longer current. The capture takes warnings and above, and staying empty
    // shows that the mismatch is not reported as a failure.
    runtime->block_on(spawn_account_change_recovery(app(), *store, *session, identity(), revision + 2).join()).value();
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(events_named(history::kHistoryChangedEvent).size(), restored_before);
  }
  // A failed recovery is a warning, and the history is not reloaded.
  {
    log::Capture capture("warn");
    recovery_failure = "disk I/O error";
    // The revision matches this time, so the outcome is not dropped and the failure must appear,
    // exactly once.
    runtime->block_on(spawn_account_change_recovery(app(), *store, *session, identity(), revision).join()).value();
    EXPECT_EQ(capture.with_message("could not restore interrupted recordings after account change").size(), 1u);
    EXPECT_EQ(events_named(history::kHistoryChangedEvent).size(), restored_before);
  }
}

TEST_F(AccountSetupTest, SessionNoticeReachesTheVoiceBar) {
  std::vector<bool> shown;
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();
  // The forwarder's first, start-up value goes to the voice bar before the test takes its place.
  settle();
  // The set-up installs the voice bar as the notice's receiver; the test records in its place.
  Neighbours n = neighbours();
  // The forwarder may call this from another thread, hence the lock around the list.
  n.set_sign_in_notice = [&](bool sign_in_required) {
    std::lock_guard lock(mutex);
    shown.push_back(sign_in_required);
  };
  install_neighbours(n);
  settle();
  // The runtime is settled after each change, so the forwarder sees the raise and the reset as two
  // values and not just the last one.
  app().state<auth::AuthManager>()->raise_session_notice();
  settle();
  app().state<auth::AuthManager>()->reset_session_notice();
  settle();
  // Removes the hook before the list it refers to goes out of scope.
  install_neighbours({});
  std::lock_guard lock(mutex);
  EXPECT_EQ(shown, (std::vector<bool>{true, false})) << "the start's own clear went to the voice bar";
}

TEST_F(AccountSetupTest, StartAndSystemResumeAskForAPrewarm) {
  store_signed_in_session();
  start({"main"}, [this](shell::App& app) -> Result<void> {
    // Needs its own start callback, since start_with_setup offers no place to send an event ahead
    // of run_setup. If this event were kept for later, an extra reason would show up in the final
    // list.
    on_presence_run_event(app, shell::RunEvent::Resumed);  // before the presence service exists: nothing
    (void)app.manage(std::make_shared<UiKeyboardState>());
    config::AppConfig config;
    config.backend_base_url = server.base_url();
    setup_result = run_setup(app, SetupCaptures{*store, "Parlino", "parlino", std::move(config), false});
    return {};
  });
  ASSERT_TRUE(setup_result) << setup_result.error().report();
  settle();
  // Without this step the paused clock would still stand at the start-up prewarm, and the resume
  // would fall within its debounce.
  runtime->block_on(rt::advance(std::chrono::seconds(11)));  // past the prewarm debounce
  auto resumed = app();
  on_presence_run_event(resumed, shell::RunEvent::Resumed);
  on_presence_run_event(resumed, shell::RunEvent::Reopen);  // not a resume
  settle();
  std::vector<std::string> reasons;
  for (const auto& r : server.requests())
    if (r.target == "/v1/prewarm") reasons.push_back(nlohmann::json::parse(r.body).value("reason", ""));
  // Exactly two requests: the early Resumed and the Reopen add nothing.
  EXPECT_EQ(reasons, (std::vector<std::string>{"startup", "system_wake"}));
}

// The value has to be the boolean true; the text "true" is not enough. Payloads that are empty,
// malformed or not an object give false instead of an error, so the listener treats them as
// ordinary changes.
TEST(AccountTransition, OnlyAnObjectWithTransitionTrueIsATransition) {
  for (std::string_view payload : {R"({"transition":true})", R"({"transition":true,"x":1})"})
    EXPECT_TRUE(is_account_transition(payload)) << payload;
  for (std::string_view payload : {R"({"transition":false})", "{}", "null", "not json", "[true]",
                                   R"({"transition":"true"})", ""})
    EXPECT_FALSE(is_account_transition(payload)) << payload;
}

// Decides from the failure's text alone whether the launch-at-login default stays pending. Unknown
// and empty texts are retried.
TEST(AutostartRetry, RetriesUnlessThePolicyOrTheApprovalRefused) {
  for (std::string_view text : {"launchctl bootstrap gui/501 /h/x.plist failed: Input/output error", "disk is full", ""})
    EXPECT_TRUE(autostart::autostart_default_should_retry(text)) << text;
  // The words are matched without regard to case and anywhere in the text: "POLICY" and "Requires
  // Approval" are refusals just like their lower-case forms.
  for (std::string_view text : std::initializer_list<std::string_view>{"Blocked by POLICY", "the Task Manager refused", "Requires Approval", "login items off",
                                autostart::kRequiresApproval})
    EXPECT_FALSE(autostart::autostart_default_should_retry(text)) << text;
}

}  // namespace
}  // namespace parlino::app
