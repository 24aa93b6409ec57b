// A dictation controller on paused time (or the runtime the options describe): a signed-in account
// against the loopback account service, a real history store in a private data root, simulated
// audio with one microphone, and the neighbours' stand-ins of support/session_fakes.h writing into
// one journal.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "audio/mute.h"
#include "core/log.h"
#include "history/external.h"
#include "history/store.h"
#include "keyboard/state.h"
#include "asr/lease/lease_fixture.h"
#include "platform/sim/audio.h"
#include "session/controller.h"
#include "shell/headless/headless_shell.h"
#include "session/finisher.h"
#include "support/finish_fakes.h"
#include "support/history_fixture.h"
#include "support/recording_session_metrics.h"
#include "support/scoped_env.h"
#include "support/session_fakes.h"
#include "support/temp_dir.h"

namespace parlino::session {

// The controller's state as the tests set it up.
class SessionControllerTestApi {
 public:
  // The accessors return references into the controller, so a test can assign a field as well as
  // read it. The references outlive this wrapper, which is why a temporary such as
  // SessionControllerTestApi(*c).audio() works, but not the controller.
  explicit SessionControllerTestApi(SessionController& c) : c_(c) {}
  std::optional<audio::AudioEngine>& audio() { return c_.audio_; }
  std::optional<ActiveSession>& active() { return c_.active_; }
  std::optional<RecordingAttempt>& recording_attempt() { return c_.recording_attempt_; }
  std::optional<RecordingAttempt>& retry_attempt() { return c_.retry_attempt_; }
  std::optional<std::string>& pending_transcript() { return c_.pending_transcript_; }
  std::optional<std::string>& pending_transcript_session() { return c_.pending_transcript_session_; }
  std::optional<std::uint64_t>& last_failure_audio_ms() { return c_.last_failure_audio_ms_; }
  std::deque<voice_bar::VoiceBarAction>& deferred_voice_bar_actions() { return c_.deferred_voice_bar_actions_; }
  std::optional<audio::AudioSession>& reserved_capture() { return c_.reserved_capture_; }
  std::optional<std::string>& shortcut_try_target() { return c_.shortcut_try_target_; }
  // DrivingTask rebinds this checker so that a test's own task may call the controller.
  rt::SequenceChecker& sequence() { return c_.sequence_; }

 private:
  SessionController& c_;
};

}  // namespace parlino::session

namespace parlino::session::test_support {

// While it lives, the task that made it drives the controller; then the owner before it again.
class DrivingTask {
 public:
  // The wrapper made here dies at the end of the initializer; checker_ stays valid because it
  // refers to the controller's own member.
  DrivingTask(SessionController& c, rt::Sequence here) : checker_(SessionControllerTestApi(c).sequence()) {
    // The old owner must be read before bind() replaces it, or the destructor would have nothing
    // to restore.
    previous_ = checker_.bound();
    checker_.bind(std::move(here));
  }
  // A copy would restore the previous owner a second time, possibly while another task is still
  // driving.
  DrivingTask(const DrivingTask&) = delete;
  DrivingTask& operator=(const DrivingTask&) = delete;
  // Guards must end in the reverse order of their making, since each puts back what it found. A
  // checker that was unbound before is detached again rather than left bound to a finished task.
  ~DrivingTask() {
    if (previous_)
      checker_.bind(std::move(*previous_));
    else
      checker_.detach();
  }

 private:
  rt::SequenceChecker& checker_;
  std::optional<rt::Sequence> previous_;
};

using namespace std::chrono_literals;
namespace sim = platform::sim;
using parlino::test::Journal;

// The text has to be a valid hotkey: the parse result is unwrapped here with no error path for the
// caller.
inline keyboard::MatchedHotkey keys(std::string_view text) {
  return keyboard::MatchedHotkey(platform::hotkey::VoiceHotkey::parse(text).value());
}

// A test sets the fields it wants changed, calls build(), then drives the controller through on(),
// await() or start(), directly or between the steps of a loop begun with start_loop(). Services
// and providers are read once in build(), so replacing one of those pointers later does not reach
// the controller.
class ControllerTest : public asr::lease::test_support::LeaseTest {
 protected:
  // Time stands still unless a test calls rt::advance, so instants taken before and after a call
  // are equal when nothing advanced between them.
  ControllerTest() : ControllerTest(rt::Options{.start_paused = true, .auto_advance = false}) {}
  explicit ControllerTest(rt::Options options) : LeaseTest(options) {
    // The data root has to be redirected before HistoryStore::open below, so that the store lands
    // in this test's temporary directory.
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    history::external::install(parlino::test::fake_history_services());
    // The audio host, the authorizer, the mute switch and the history services are set through
    // free functions, not handed to the controller, so they outlast it and the destructor has to
    // undo each one.
    platform::audio::install_audio_host(host);
    platform::audio::install_microphone_authorizer(authorizer);
    audio::mute::set_enabled(false);
    // The format matches what feed() pushes: one channel of 16-bit samples at 16000 per second.
    host->add_device(sim::SimDeviceSpec{"mic-1", "Desk Mic", {1, 16000, platform::audio::SampleFormat::I16}});
    host->set_default("mic-1");
    store.emplace(history::HistoryStore::open("parlino").value());
    config.audio.max_session_seconds = 120;
    config.audio.wasapi_buffer_ms = 20;
  }
  // Teardown runs from the user to the used: first the loop and the controller, then the runtime,
  // and the installed hosts last, so that nothing still running finds its host gone. The mute
  // switch ends up true whatever it was before the test.
  ~ControllerTest() override {
    // After start_loop() the controller belongs to the loop's task and owned is empty; without a
    // loop owned still holds it. The two branches of teardown cover both cases.
    if (loop) {
      loop.abort();
      // The abort is only a request until the runtime gets a turn; advancing by zero gives it one
      // without moving the clock.
      run(rt::advance(0s));
    }
    owned.reset();
    runtime->shutdown();
    platform::audio::install_audio_host(nullptr);
    platform::audio::install_microphone_authorizer(nullptr);
    audio::mute::set_enabled(true);
    history::external::install({});
  }

  // Builds the controller; the microphone preparation it starts is adopted before it returns.
  void build() {
    // The raw pointer is taken before ownership moves away, so tests can still reach the fake's
    // own members. It stays usable only while the controller's services keep the object alive.
    auto bar = std::make_unique<parlino::test::FakeVoiceBar>(journal);
    voice_bar = bar.get();
    auto kb = std::make_unique<parlino::test::FakeKeyboard>(journal);
    keyboard = kb.get();
    // This fake reaches the controller only when real_finishing is false; with the real finishing,
    // tests use finisher instead of finishing.
    auto fin = std::make_unique<parlino::test::FakeFinishing>(journal);
    finishing = fin.get();
    // For each input channel the fixture keeps the sender and the controller gets the receiver, so
    // a test injects an event by sending on the member. The senders are held until the fixture
    // goes, which keeps the channels open while the controller lives.
    auto [ui_tx, ui_rx] = rt::channel<keyboard::KeyboardEvent>();
    ui_keyboard = std::move(ui_tx);
    auto [copy_tx, copy_rx] = rt::channel<HistoryResultCopied>();
    history_copies = std::move(copy_tx);
    auto [control_tx, control_rx] = rt::channel<audio::microphone_test::AudioControl>();
    audio_controls = std::move(control_tx);
    auto [tray_tx, tray_rx] = rt::channel<tray::TrayAction>();
    tray_actions = std::move(tray_tx);
    auto [assistant_tx, assistant_rx] = rt::channel<assistant::AssistantAction>();
    assistant_actions = std::move(assistant_tx);
    auto [onboarding_tx, onboarding_rx] = rt::channel<onboarding::OnboardingAction>();
    onboarding_actions = std::move(onboarding_tx);
    auto [interrupt_tx, interrupt_rx] = rt::channel<std::monostate>();
    interrupts = std::move(interrupt_tx);
    // The fake provider needs the leases of the base fixture, so it is made here and not in a
    // member initializer. It exists even when speech takes its place below.
    asr = std::make_shared<parlino::test::FakeAsrProvider>(journal, *leases);
    auto [speech_tx, speech_rx] = rt::channel<asr::parlino::SessionAsrEvent>();
    std::shared_ptr<asr::AsrProvider> provider = speech ? speech : asr;
    std::shared_ptr<history::RecordingDurability> recordings = durable ? durable : durability;
    // The unique pointer becomes a shared one because the real finishing and the controller must
    // act on the same voice bar; the keyboard is shared in the same way.
    std::shared_ptr<voice_bar::VoiceBar> bar_handle = std::move(bar);
    std::shared_ptr<keyboard::ControllerPort> keyboard_handle = std::move(kb);
    // The factory ignores its arguments and wraps the same recorder each time, so the measurements
    // of successive sessions gather in metrics.
    auto make_metrics = [this](const std::string&, Instant) { return diagnostics::SharedSessionMetrics(metrics); };
    std::unique_ptr<VoiceFinishing> real;
    if (real_finishing) {
      // The finisher has to be built before the controller's services: it takes a copy of
      // speech_tx, which is moved away further down. Both then send into the one speech channel.
      auto made = std::make_unique<Finisher>(FinishingServices{.history = *store,
                                                               .auth = *session,
                                                               .asr = provider,
                                                               .voice_bar = bar_handle,
                                                               .assistant = assistant,
                                                               .onboarding = onboarding,
                                                               .keyboard = keyboard_handle,
                                                               .durability = recordings,
                                                               .delivery = delivery,
                                                               .target_capture = targets,
                                                               .app = app,
                                                               .speech_events = speech_tx,
                                                               .new_metrics = make_metrics,
                                                               .store = finish_store,
                                                               .smart_cleanup = smart_cleanup,
                                                               .learning = learning});
      // Kept as the concrete type, since the controller receives it only as VoiceFinishing while
      // tests need calls such as updates() and expire_voice_finish().
      finisher = made.get();
      real = std::move(made);
    }
    // The forced-update callbacks capture this fixture and read its atomics at each call, so a
    // test can change forced_update after build(). The fixture must therefore outlive the
    // controller, which the destructor sees to by ending the controller before the members go.
    ControllerServices services{.history = *store,
                                .durability = recordings,
                                .voice_bar = bar_handle,
                                .assistant = assistant,
                                .assistant_actions = std::move(assistant_rx),
                                .termination = termination,
                                .tray_actions = std::move(tray_rx),
                                .ui_keyboard_events = std::move(ui_rx),
                                .history_copies = std::move(copy_rx),
                                .audio_controls = std::move(control_rx),
                                .online_updates = updates,
                                .desktop_updates = nullptr,
                                .onboarding = onboarding,
                                .onboarding_actions = std::move(onboarding_rx),
                                .keyboard = keyboard_handle,
                                .finishing = real ? std::move(real) : std::unique_ptr<VoiceFinishing>(std::move(fin)),
                                .target_capture = targets,
                                .delivery = delivery,
                                .transforms = transforms,
                                .productivity = productivity,
                                .new_metrics = make_metrics,
                                .speech_event_sender = std::move(speech_tx),
                                .speech_events = std::move(speech_rx),
                                .interrupts = std::move(interrupt_rx),
                                .forced_update_engaged = [this] { return forced_update.load(); },
                                .present_forced_update = [this] { forced_update_presented.fetch_add(1); },
                                .seed = 7};
    auto created = SessionController::create(*session, config, provider, std::move(services));
    // On failure the assertion returns from build() at once, with owned and c still null. It also
    // requires build() to return void.
    ASSERT_TRUE(created) << created.error().report();
    owned = std::move(*created);
    // c points at the object, not at the owner, so it stays valid when start_loop() moves owned
    // into the loop.
    c = owned.get();
    if (app) c->set_app(*app);
    run(adopt_microphone());
  }

  // The wait touches the controller, so it needs the same binding as any other driving task. The
  // sequence is asked for inside the coroutine because it has to be that of the task now running.
  rt::Task<void> adopt_microphone() {
    auto here = co_await rt::current_sequence();
    DrivingTask driving(*c, std::move(here));
    co_await c->wait_audio_prewarm(2s);
  }

  // Starts the loop and lets it run until it waits.
  void start_loop() {
    // Ownership passes to the loop here, so start_loop() can be called only once per build(). From
    // now on c is valid only as long as the loop keeps the controller.
    loop = runtime->spawn(SessionController::run(std::move(owned)));
    run(rt::advance(0s));
  }

  // Runs `f(controller)` on the runtime, between the loop's steps.
  template <class F>
  auto on(F f) {
    // The lambda captures nothing and takes all it needs as parameters: a coroutine copies its
    // parameters into its frame, whereas captures would stay in the closure, which is gone once
    // this function returns. The callable should return a value; callers with nothing to report
    // return 0.
    auto task = [](SessionController* controller, F fn) -> rt::Task<decltype(fn(*controller))> {
      auto here = co_await rt::current_sequence();
      DrivingTask driving(*controller, std::move(here));
      co_return fn(*controller);
    };
    return run(task(c, std::move(f)));
  }
  // Awaits a coroutine of the controller on the runtime; its value.
  template <class F>
  auto await(F f) {
    using Value = typename decltype(f(*c))::value_type;
    // The callable returns a task instead of a plain value. Both it and the driving guard live in
    // this frame until that task completes, so the callable's captures and the sequence binding
    // hold across every suspension.
    auto task = [](SessionController* controller, F fn) -> rt::Task<Value> {
      auto here = co_await rt::current_sequence();
      DrivingTask driving(*controller, std::move(here));
      co_return co_await fn(*controller);
    };
    return run(task(c, std::move(f)));
  }

  // Runs a recording start on the runtime.
  Result<void> start(StartRequest request) {
    // The request is moved into the coroutine's frame, so it does not depend on the caller's copy
    // while the start is suspended.
    auto task = [](SessionController* controller, StartRequest r) -> rt::Task<Result<void>> {
      auto here = co_await rt::current_sequence();
      DrivingTask driving(*controller, std::move(here));
      co_return co_await controller->start_session_with_destination(std::move(r));
    };
    return run(task(c, std::move(request)));
  }

  // Converts the runtime's clock, not the wall clock, so keyboard instants move together with
  // rt::advance.
  keyboard::Instant kb_now() const { return to_keyboard(rt::Clock::now()); }

  keyboard::Pressed pressed(std::uint64_t family, std::uint64_t press, keyboard::Instant started,
                            platform::hotkey::ShortcutKind kind = platform::hotkey::ShortcutKind::Voice,
                            std::string_view hk = "AltRight") {
    // The one instant fills both time fields, which makes the press appear handled at the moment
    // it began.
    return keyboard::Pressed{kind, family, press, keys(hk), started, started, false, 0, keyboard::Origin::native(),
                             std::nullopt};
  }
  // The instant of the decision and the start of the press are separate, so a test can describe a
  // press resolved some time after it began; release_seen() and settle() pass the same instant for
  // both.
  keyboard::ShortcutDecision decision(std::uint64_t family, std::uint64_t press, keyboard::Instant started,
                                      keyboard::Instant at,
                                      platform::hotkey::ShortcutKind kind = platform::hotkey::ShortcutKind::Voice,
                                      std::string_view hk = "AltRight") {
    return keyboard::ShortcutDecision{.extension = false,
                                      .superseded_press_id = 0,
                                      .origin = keyboard::Origin::native(),
                                      .focused = std::nullopt,
                                      .at = at,
                                      .started_at = started,
                                      .keys = keys(hk),
                                      .family_id = family,
                                      .press_id = press,
                                      .queued = false,
                                      .kind = kind};
  }
  keyboard::Released released(std::uint64_t family, std::uint64_t press, keyboard::Instant started,
                              keyboard::Instant at,
                              platform::hotkey::ShortcutKind kind = platform::hotkey::ShortcutKind::Voice) {
    // The keys are fixed to the default of pressed(); a press made with another hotkey is not
    // mirrored here.
    return keyboard::Released{kind, false, family, press, keys("AltRight"), at, started};
  }
  // The engine saw the release of this press.
  void release_seen(std::uint64_t family, std::uint64_t press, keyboard::Instant started) {
    // The script is shared with the fake keyboard, so it is changed only under its lock. Entries
    // are keyed by family, so a second release for the same family replaces the first.
    std::lock_guard lock(keyboard->script->m);
    keyboard->script->releases.insert_or_assign(family, decision(family, press, started, started));
  }

  void handle(keyboard::KeyboardEvent event) {
    // The event is moved into the callable and out again, hence mutable; the callable is good for
    // one run only.
    await([e = std::move(event)](SessionController& controller) mutable {
      return controller.handle_keyboard_event(std::move(e), "keyboard_channel");
    });
  }
  // The engine resolved the press and saw its release.
  void settle(std::uint64_t family, keyboard::Instant at) {
    std::lock_guard lock(keyboard->script->m);
    // The press id is taken to equal the family id, as in tap(); a press with a different id needs
    // release_seen() instead.
    keyboard->script->decisions.insert_or_assign(family, decision(family, family, at, at));
    keyboard->script->releases.insert_or_assign(family, decision(family, family, at, at));
  }
  // A tap: press, then release of the voice shortcut.
  void tap(std::uint64_t family, rt::Clock::duration held = 0s) {
    // Taken once, before the clock can move, so that press and release name the same start. With
    // held at 300ms, a press at T is released at T+300ms with its start still T.
    const auto at = kb_now();
    handle(pressed(family, family, at));
    if (held > 0s) run(rt::advance(held));
    // The script must hold the decision and the release before the Released event is handled, so
    // that the controller finds them if it asks the keyboard during that call.
    settle(family, at);
    handle(released(family, family, at, kb_now()));
  }

  // From now on, records for each call the fake durability reports (a recording's rows, their
  // failure and cancel) whether one was made on the controller task's thread: the paused runtime's
  // one worker runs it, a blocking job runs on a thread of its own. `store_threads` stops and answers.
  void watch_store_threads() {
    // The thread's identity is read by a callable run on the runtime, since the test's own thread
    // need not be the worker.
    const auto worker = on([](SessionController&) { return std::this_thread::get_id(); });
    durability->on_start_call = [this, worker](std::string_view call) {
      const bool here = std::this_thread::get_id() == worker;
      std::lock_guard lock(store_threads_m_);
      // A new name starts at false and the result only accumulates: a call seen off the worker and
      // then on it gives false, then true, and no later call clears it.
      store_threads_[std::string(call)] |= here;
    };
  }
  std::map<std::string, bool> store_threads() {
    // Gives work already started a turn to report before the callback is removed.
    run(rt::advance(0s));
    durability->on_start_call = nullptr;
    std::lock_guard lock(store_threads_m_);
    // The map is emptied as it is returned, so a later watch does not inherit these results. The
    // lock covers a callback still running on another thread.
    return std::exchange(store_threads_, {});
  }

  // A warm-up started by a press of the voice shortcut at the current instant.
  void warm_up(std::uint64_t family = 1, std::uint64_t press = 1) {
    // Only the press is sent: no decision and no release are scripted, so the press stays open
    // until the test goes on with it.
    const auto at = kb_now();
    await([this, family, press, at](SessionController& controller) {
      return controller.handle_keyboard_event(pressed(family, press, at), "keyboard_channel");
    });
  }
  // Feeds PCM into the recording's stream (16 kHz mono, as the sim device delivers it).
  void feed(std::size_t samples, std::int16_t value = 1000) {
    // At 16 samples per millisecond, 1600 samples make 100 ms of constant level; a value of 0
    // gives digital silence.
    std::vector<std::int16_t> pcm(samples, value);
    // A stream must already have been opened on the host, by the microphone preparation or a
    // capture, before there is one to feed.
    ASSERT_TRUE(host->last_stream()->feed(std::span<const std::int16_t>(pcm)));
  }

  // Declared ahead of the store so that it is destroyed after it: members go in reverse order, and
  // the directory must outlast the files open in it.
  parlino::test::TempDir root;
  parlino::test::ScopedEnv env;
  std::shared_ptr<sim::SimAudioHost> host = std::make_shared<sim::SimAudioHost>();
  std::shared_ptr<sim::SimMicrophoneAuthorizer> authorizer = std::make_shared<sim::SimMicrophoneAuthorizer>();
  // Optional because it can be opened only after the constructor's body has set the data root,
  // which is later than any member initializer.
  std::optional<history::HistoryStore> store;
  config::AppConfig config;
  // Must stay above the fakes below, whose initializers take it. Because they share it, a test can
  // check the order of calls across different fakes.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<parlino::test::FakeDurability> durability = std::make_shared<parlino::test::FakeDurability>(journal);
  // Guards store_threads_, which the durability callback may write from blocking threads while the
  // test reads it.
  std::mutex store_threads_m_;
  std::map<std::string, bool> store_threads_;
  // What the controller gets instead of the journalling fake, when a test sets it.
  std::shared_ptr<history::RecordingDurability> durable;
  std::shared_ptr<parlino::test::FakeAssistant> assistant = std::make_shared<parlino::test::FakeAssistant>();
  std::shared_ptr<parlino::test::FakeOnboarding> onboarding = std::make_shared<parlino::test::FakeOnboarding>();
  std::shared_ptr<parlino::test::FakeTermination> termination = std::make_shared<parlino::test::FakeTermination>(journal);
  std::shared_ptr<parlino::test::FakeTargetCapture> targets = std::make_shared<parlino::test::FakeTargetCapture>();
  std::shared_ptr<parlino::test::FakeDelivery> delivery = std::make_shared<parlino::test::FakeDelivery>(journal);
  std::shared_ptr<parlino::test::FakeTransforms> transforms = std::make_shared<parlino::test::FakeTransforms>(journal);
  std::shared_ptr<parlino::test::FakeRewrite> productivity =
      std::make_shared<parlino::test::FakeRewrite>(journal);
  // Atomic, like the counter below, because the controller's callbacks can run on a runtime thread
  // while the test sets or reads it.
  std::atomic<bool> forced_update{false};
  std::atomic<int> forced_update_presented{0};
  // None unless a test sets it before build().
  std::shared_ptr<parlino::test::FakeUpdates> updates;
  std::shared_ptr<parlino::test::RecordingSessionMetrics> metrics =
      std::make_shared<parlino::test::RecordingSessionMetrics>();
  std::shared_ptr<parlino::test::FakeAsrProvider> asr;
  // Set before build(): the controller's speech provider in place of the fake.
  std::shared_ptr<asr::AsrProvider> speech;
  // Null until build(); these three pointers observe and own nothing.
  parlino::test::FakeVoiceBar* voice_bar = nullptr;
  parlino::test::FakeKeyboard* keyboard = nullptr;
  parlino::test::FakeFinishing* finishing = nullptr;
  // Set before build(): the application the controller and the finishing emit to.
  std::optional<shell::App> app;
  // Set before build(): the controller finishes with the real finishing and these neighbours.
  bool real_finishing = false;
  // Stays null unless real_finishing was set before build().
  Finisher* finisher = nullptr;
  // This store, the cleanup and the learning fake are handed to the real finishing alone, so they
  // play no part when the fake finishing is used.
  std::shared_ptr<parlino::test::FakeFinishStore> finish_store = std::make_shared<parlino::test::FakeFinishStore>(journal);
  std::shared_ptr<parlino::test::FakeSmartCleanup> smart_cleanup =
      std::make_shared<parlino::test::FakeSmartCleanup>(journal);
  std::shared_ptr<parlino::test::FakeLearning> learning = std::make_shared<parlino::test::FakeLearning>(journal);
  std::optional<rt::Sender<keyboard::KeyboardEvent>> ui_keyboard;
  std::optional<rt::Sender<HistoryResultCopied>> history_copies;
  std::optional<rt::Sender<audio::microphone_test::AudioControl>> audio_controls;
  std::optional<rt::Sender<tray::TrayAction>> tray_actions;
  std::optional<rt::Sender<assistant::AssistantAction>> assistant_actions;
  std::optional<rt::Sender<onboarding::OnboardingAction>> onboarding_actions;
  std::optional<rt::Sender<std::monostate>> interrupts;
  // Holds the controller from build() until start_loop(), and is empty before and after.
  std::unique_ptr<SessionController> owned;
  SessionController* c = nullptr;
  // Empty until start_loop(), which is how the destructor knows whether there is a task to abort.
  rt::JoinHandle<Result<void>> loop;
};

}  // namespace parlino::session::test_support
