// The controller loop: one selection over twenty sources per pass, the periodic checks, the four
// deadlines, the keyboard batch with its stale-press filter, the quit handshake and shutdown.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <unordered_set>

#include "audio/permissions.h"
#include "core/log.h"
#include "core/ready_set.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "keyboard/state.h"
#include "session/controller.h"

namespace parlino::session {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Counts the values of Source and must grow with them: it sizes the array of enabled flags and is
// the modulus of the sweep in select, so a source numbered at or past it would never be tried.
constexpr std::size_t kSources = 20;
// The values index the enabled array and pick the case in both poll and dispatch. A new channel
// needs a case in each and a place in the set that wait watches; a new timer also needs its line
// in enabled_sources and in wait.
enum Source : std::size_t {
  kHousekeeping = 0,
  kUpdates = 1,
  kKeyboard = 2,
  kAsr = 3,
  kVoiceBar = 4,
  kAssistant = 5,
  kOnboarding = 6,
  kUiKeyboard = 7,
  kTray = 8,
  kAudioControl = 9,
  kFinishUpdate = 10,
  kFinishDeadline = 11,
  kPermission = 12,
  kHistoryCopy = 13,
  kMicrophoneTest = 14,
  kRecording = 15,
  kCancelUndo = 16,
  kPendingPress = 17,
  kWatchdog = 18,
  kInterrupt = 19,
};

// Age at which a queued release marks its press as stale. Exactly 250 ms already counts, and the
// age alone is not enough: the matching down event must sit in the same batch.
constexpr auto kStaleShortcut = 250ms;
// Housekeeping watches work in flight this often; with none, it runs once a second.
constexpr auto kBusyHousekeeping = 250ms;
constexpr auto kIdleHousekeeping = 1s;
constexpr auto kPendingPressLimit = 30s;
constexpr auto kCancelUndoLifetime = 60s;
// Counted from asr_started_at. The log line in startup_watchdog states the 12 seconds as its own
// literal, so the two change together.
constexpr auto kWatchdogDelay = 12s;
// How long a quit lets the dictation it stopped, or one still finishing, end before it stops it.
constexpr auto kQuitFinishBound = 5s;
// How long a recording check waits for the device list before leaving it to a later check.
constexpr auto kDeviceListWait = 50ms;

using Payload =
    std::variant<std::monostate, std::optional<keyboard::KeyboardEvent>, asr::parlino::SessionAsrEvent, voice_bar::VoiceBarAction,
                 assistant::AssistantAction, onboarding::OnboardingAction, tray::TrayAction,
                 audio::microphone_test::AudioControl, VoiceFinishUpdate, MicrophonePermissionCompletion,
                 HistoryResultCopied>;

// The index decides which alternative the payload must hold, because dispatch reads it with
// std::get, which throws on a mismatch. Timers and the interrupt carry monostate.
struct Selected {
  std::size_t index = 0;
  Payload payload;
};

// The press key of a keyboard event for the stale filter; none for kinds without one.
std::optional<std::int64_t> press_key(const keyboard::KeyboardEvent& event) {
  // VoiceDown and VoiceUp share one constant so that an up finds its down, while the other
  // shortcut kinds are matched by family id. AssistantDown has a key for being seen, but no
  // release kind returns that constant. Kinds without a key pass the filter untouched.
  return std::visit(
      [](const auto& e) -> std::optional<std::int64_t> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, keyboard::Resolved>)
          return static_cast<std::int64_t>(e.decision.family_id);
        else if constexpr (std::is_same_v<E, keyboard::Pressed> || std::is_same_v<E, keyboard::Released>)
          return static_cast<std::int64_t>(e.family_id);
        else if constexpr (std::is_same_v<E, keyboard::VoiceDown> || std::is_same_v<E, keyboard::VoiceUp>)
          return -2;
        else if constexpr (std::is_same_v<E, keyboard::AssistantDown>)
          return -4;
        else
          return std::nullopt;
      },
      event);
}

bool is_down_type(const keyboard::KeyboardEvent& e) {
  return std::holds_alternative<keyboard::Pressed>(e) || std::holds_alternative<keyboard::VoiceDown>(e) ||
         std::holds_alternative<keyboard::AssistantDown>(e);
}

// The instant a release-type event is judged by; none for other kinds.
std::optional<Instant> release_instant(const keyboard::KeyboardEvent& e) {
  // Resolved and Released are judged by their started_at, VoiceUp by its own instant, so the age
  // compared with the stale limit does not mean the same moment for all three.
  if (auto* r = std::get_if<keyboard::Resolved>(&e)) return from_keyboard(r->decision.started_at);
  if (auto* r = std::get_if<keyboard::Released>(&e)) return from_keyboard(r->started_at);
  if (auto* r = std::get_if<keyboard::VoiceUp>(&e)) return from_keyboard(r->at);
  return std::nullopt;
}

}  // namespace

// ---- keyboard batch filter ----

std::vector<keyboard::KeyboardEvent> SessionController::drop_stale_queued_shortcuts(
    std::vector<keyboard::KeyboardEvent> events, Instant now) {
  // First pass: find the stale keys without moving anything. With Pressed for family 7 followed by
  // Resolved for family 7 whose started_at lies 300 ms back, 7 becomes stale; at 200 ms it does
  // not. A release whose down came in an earlier batch is not marked here, since that down has
  // already been handled and its release still has to arrive.
  std::unordered_set<std::int64_t> seen;
  std::unordered_set<std::int64_t> stale;
  for (const auto& event : events) {
    auto key = press_key(event);
    if (!key) continue;
    if (is_down_type(event)) {
      seen.insert(*key);
    } else if (auto at = release_instant(event); at && seen.contains(*key) && now - *at >= kStaleShortcut) {
      stale.insert(*key);
    }
  }
  // The usual case. The first pass left the events intact, so the batch goes back as it came.
  if (stale.empty()) return events;
  std::vector<keyboard::KeyboardEvent> kept;
  // Second pass: a stale key takes out its events wherever they stand in the batch, also the down
  // that came before the late release. Otherwise a handler would see a press begin whose end was
  // thrown away. Two exceptions follow; order among the kept events is unchanged.
  bool stop_kept = false;
  for (auto& event : events) {
    auto key = press_key(event);
    if (!key || !stale.contains(*key)) {
      kept.push_back(std::move(event));
      continue;
    }
    // A synthetic release is kept even for a stale key, so whatever waits for that release still
    // gets it.
    if (auto* up = std::get_if<keyboard::Released>(&event); up && up->synthetic) {
      kept.push_back(std::move(event));
      continue;
    }
    if (auto* resolved = std::get_if<keyboard::Resolved>(&event)) {
      const auto& d = resolved->decision;
      // A stale decision that would stop the voice session now running is still honoured, provided
      // its press is valid, because dropping it would leave the recording on. The flag lets one
      // such stop through per batch; a second one is dropped and logged like the others.
      if (!stop_kept && is_current_voice_stop(report_of(d)) && keyboard_->is_shortcut_press_valid(d.press_id, d.family_id)) {
        stop_kept = true;
        kept.push_back(std::move(event));
        continue;
      }
      // Reached for dropped Resolved events; a dropped down or plain release leaves no log line.
      log::info(kTarget, "shortcut input dropped from a stale queue",
                {{"operation", "keyboard_controller"},
                 {"keyboard_outcome", "ignored"},
                 {"keyboard_reason", "stale_shortcut_queue"},
                 {"family_id", d.family_id},
                 {"keyboard_event_id", keyboard_->diagnostic_event_id(d.started_at).to_string()}});
    }
  }
  return kept;
}

// ---- the loop ----

struct SessionController::Loop {
  // The Loop object is a local of run, whose frame also owns the controller, so this reference
  // holds for the life of the loop.
  SessionController& c;
  rt::Interval housekeeping{kBusyHousekeeping, rt::Interval::MissedTick::Burst};
  // Must agree with the period the interval above starts with, because pace_housekeeping acts on a
  // change alone. Starting as busy lets the first idle pass switch to the one-second period.
  bool housekeeping_busy = true;
  rt::Interval updates{1s};
  rt::Interval microphone_test{100ms};
  rt::Interval recording{1s};

  // An empty deadline switches its source off. The values are worked out afresh from controller
  // state for each sweep, so clearing that state disarms the timer and there is nothing to cancel.
  struct Deadlines {
    std::optional<Instant> finish, cancel_undo, pending_press, watchdog;
  };

  Deadlines deadlines() const {
    Deadlines d;
    d.finish = c.voice_finishing_->deadline();
    if (c.cancel_undo_open_ && c.cancel_undo_opened_at_) d.cancel_undo = *c.cancel_undo_opened_at_ + kCancelUndoLifetime;
    if (c.pending_press_) d.pending_press = c.pending_press_->pressed_at + kPendingPressLimit;
    // Armed while speech recognition has been started but has reported nothing. startup_watchdog
    // moves speech_status on, which disarms this; otherwise the passed deadline would be ready
    // again on every pass.
    if (c.active_ && c.active_->asr && c.active_->speech_status == kSpeechNothingReported)
      d.watchdog = c.active_->asr_started_at + kWatchdogDelay;
    return d;
  }

  // With nothing in flight the housekeeping ticks once a second, with the update check when that
  // runs, so an idle loop wakes once a second; work in flight brings back the short period.
  void pace_housekeeping(const std::array<bool, kSources>& on, Instant now) {
    const bool busy = c.active_ || c.microphone_test_ || c.shortcut_try_target_ || c.recording_attempt_ ||
                      c.voice_finishing_->running();
    // The interval is rebuilt on a change between busy and idle, and otherwise keeps its own
    // rhythm.
    if (busy == housekeeping_busy) return;
    housekeeping_busy = busy;
    // Going busy can bring the next tick forward but not push it back: one due in 800 ms moves to
    // 250 ms, one due in 100 ms stays. Going idle starts from the next update check if that source
    // is on, so the two one-second timers fall due together; max keeps an overdue start from lying
    // in the past.
    if (busy)
      housekeeping = rt::Interval(std::min(housekeeping.next(), now + kBusyHousekeeping), kBusyHousekeeping,
                                  rt::Interval::MissedTick::Burst);
    else
      housekeeping = rt::Interval(std::max(now, on[kUpdates] ? updates.next() : housekeeping.next()),
                                  kIdleHousekeeping, rt::Interval::MissedTick::Burst);
  }

  std::array<bool, kSources> enabled_sources(const Deadlines& d) const {
    std::array<bool, kSources> on;
    // Channels and housekeeping stay on. The lines below switch off the timers whose work does not
    // exist at the moment.
    on.fill(true);
    // No update check runs during an active session, which is why the idle test in update_check
    // does not look at active_.
    on[kUpdates] = (c.online_updates_ || c.desktop_updates_) && !c.active_;
    on[kFinishDeadline] = d.finish.has_value();
    on[kMicrophoneTest] = c.microphone_test_.has_value();
    on[kRecording] = c.active_.has_value();
    on[kCancelUndo] = d.cancel_undo.has_value();
    on[kPendingPress] = d.pending_press.has_value();
    on[kWatchdog] = d.watchdog.has_value();
    return on;
  }

  // A source that is ready now, without waiting.
  std::optional<Selected> poll(std::size_t index, const Deadlines& d, Instant now) {
    // An empty deadline is never ready, and one that equals the current instant is. Timers are
    // merely compared here; their tick is consumed later, in dispatch.
    auto ready = [](std::optional<Instant> at, Instant n) { return at && n >= *at; };
    // Takes the message out of the channel, so the caller has to dispatch what poll returns or the
    // message is lost.
    auto take = [&]<class T>(rt::Receiver<T>& rx) -> std::optional<Selected> {
      if (auto v = rx.try_recv()) return Selected{index, Payload(std::move(*v))};
      return std::nullopt;
    };
    switch (index) {
      case kHousekeeping: return ready(housekeeping.next(), now) ? std::optional(Selected{index, std::monostate{}}) : std::nullopt;
      case kUpdates: return ready(updates.next(), now) ? std::optional(Selected{index, std::monostate{}}) : std::nullopt;
      case kKeyboard:
      case kUiKeyboard: {
        // Both keyboard channels carry an optional event so that an empty one can stand for the
        // end of the engine's channel. Receiving is tried before the end is tested, so events
        // still queued when the channel closes are delivered first.
        auto& rx = index == kKeyboard ? c.keyboard_events_ : c.ui_keyboard_events_;
        if (auto v = rx.try_recv()) return Selected{index, Payload(std::optional(std::move(*v)))};
        // The keyboard engine's channel ending is its own selection; the page channel's is not.
        if (index == kKeyboard && rx.ended()) return Selected{index, Payload(std::optional<keyboard::KeyboardEvent>())};
        return std::nullopt;
      }
      case kAsr: return take(c.asr_events_);
      case kVoiceBar: return take(c.voice_bar_actions_);
      case kAssistant: return take(c.assistant_actions_);
      case kOnboarding: return take(c.onboarding_actions_);
      case kTray: return take(c.tray_actions_);
      case kAudioControl: return take(c.audio_controls_);
      case kFinishUpdate: return take(c.voice_finishing_->updates());
      case kFinishDeadline: return ready(d.finish, now) ? std::optional(Selected{index, std::monostate{}}) : std::nullopt;
      case kPermission: return take(c.permission_completions_);
      case kHistoryCopy: return take(c.history_copies_);
      case kMicrophoneTest:
        return ready(microphone_test.next(), now) ? std::optional(Selected{index, std::monostate{}}) : std::nullopt;
      case kRecording: return ready(recording.next(), now) ? std::optional(Selected{index, std::monostate{}}) : std::nullopt;
      case kCancelUndo: return ready(d.cancel_undo, now) ? std::optional(Selected{index, std::monostate{}}) : std::nullopt;
      case kPendingPress: return ready(d.pending_press, now) ? std::optional(Selected{index, std::monostate{}}) : std::nullopt;
      case kWatchdog: return ready(d.watchdog, now) ? std::optional(Selected{index, std::monostate{}}) : std::nullopt;
      case kInterrupt:
        if (c.interrupts_.try_recv()) return Selected{index, std::monostate{}};
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Waits until a channel has a message or ends, or the earliest enabled timer is due. It takes
  // nothing: the poll that follows does, so no message is lost when several arrive at once.
  // Channels that have ended are left out.
  rt::Task<void> wait(const std::array<bool, kSources>& on, const Deadlines& d) {
    // Each channel that poll reads has to be in this set, added here or by watch_input. One left
    // out would not wake the loop, and its messages would sit until some other source did.
    rt::ReadySet channels;
    c.watch_input(channels);
    channels.add(c.tray_actions_);
    channels.add(c.voice_finishing_->updates());
    channels.add(c.permission_completions_);
    channels.add(c.history_copies_);
    channels.add(c.interrupts_);
    // A finished audio job is not a source of its own: it just wakes the wait, and select reclaims
    // the engine at the top of its next round.
    if (c.audio_job_) channels.add(c.audio_job_);
    std::optional<Instant> earliest;
    // Disabled timers must be skipped. One whose instant has passed would make the wait return at
    // once while the sweep ignores it, and the loop would spin.
    auto timer = [&](std::size_t index, std::optional<Instant> at) {
      if (on[index] && at && (!earliest || *at < *earliest)) earliest = at;
    };
    timer(kHousekeeping, housekeeping.next());
    timer(kUpdates, updates.next());
    timer(kFinishDeadline, d.finish);
    timer(kMicrophoneTest, microphone_test.next());
    timer(kRecording, recording.next());
    timer(kCancelUndo, d.cancel_undo);
    timer(kPendingPress, d.pending_press);
    timer(kWatchdog, d.watchdog);
    // Housekeeping is never disabled, so there is always an instant that bounds this wait.
    co_await channels.wait(earliest);
  }

  // The first source ready now, tried from a random start; else waits and tries again.
  rt::Task<Selected> select() {
    for (;;) {
      // A microphone switch that ended hands the engine back here.
      if (c.audio_job_ && c.audio_job_.is_finished()) co_await c.reclaim_audio();
      // Taken anew on each round, after any reclaim of the engine, because state may have changed
      // while the loop was suspended in that call or in wait.
      const auto d = deadlines();
      const auto on = enabled_sources(d);
      // Without the random start a busy source with a low index would starve those behind it. From
      // 18 the sweep goes 18, 19, 0, 1 and so on to 17, so each enabled source is tried once
      // before the loop waits.
      const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kSources - 1)(c.random_);
      const Instant now = rt::Clock::now();
      pace_housekeeping(on, now);
      for (std::size_t i = 0; i < kSources; ++i) {
        const std::size_t index = (start + i) % kSources;
        if (!on[index]) continue;
        if (auto s = poll(index, d, now)) co_return std::move(*s);
      }
      co_await wait(on, d);
    }
  }

  // Runs the handler of the selected source; an ended loop gives its result.
  rt::Task<std::optional<Result<void>>> dispatch(Selected s) {
    // An empty result keeps the loop going; a value ends run with that result. The time is read
    // again because it may be later than the instant select used.
    const Instant now = rt::Clock::now();
    switch (s.index) {
      // For the interval sources the due tick is consumed before the handler runs. Poll compares
      // nothing but the next instant, so a tick left in place would be selected again on the
      // following pass.
      case kHousekeeping:
        (void)housekeeping.take_due(now);
        co_await c.housekeeping();
        break;
      case kUpdates:
        (void)updates.take_due(now);
        // True means an update service has begun installing, so the controller shuts down and the
        // loop ends with success.
        if (co_await c.update_check()) {
          co_await c.shutdown();
          co_return Result<void>();
        }
        break;
      case kKeyboard: {
        auto& first = std::get<std::optional<keyboard::KeyboardEvent>>(s.payload);
        // An empty event means the keyboard engine's channel has ended. Shortcuts cannot arrive
        // any more, so the loop ends with an error rather than running on without them.
        if (!first) co_return fail(kHookStopped);
        // The whole queue is drained before filtering, because the filter can recognise a stale
        // press only when its down and its release are in one batch.
        std::vector<keyboard::KeyboardEvent> batch{std::move(*first)};
        while (auto more = c.keyboard_events_.try_recv()) batch.push_back(std::move(*more));
        for (auto& event : c.drop_stale_queued_shortcuts(std::move(batch), now))
          co_await c.handle_keyboard_event(std::move(event), "keyboard_channel");
        // Handlers suspend, so more events may have arrived while the batch was being worked
        // through. These are handled in order without the stale filter.
        while (auto more = c.keyboard_events_.try_recv())
          co_await c.handle_keyboard_event(std::move(*more), "keyboard_channel");
        break;
      }
      case kAsr: co_await c.handle_asr_event(std::get<asr::parlino::SessionAsrEvent>(std::move(s.payload))); break;
      case kVoiceBar:
        co_await c.handle_voice_bar_action(std::get<voice_bar::VoiceBarAction>(std::move(s.payload)));
        break;
      case kAssistant:
        co_await c.handle_assistant_action(std::get<assistant::AssistantAction>(std::move(s.payload)));
        break;
      case kOnboarding:
        co_await c.handle_onboarding_action(std::get<onboarding::OnboardingAction>(std::move(s.payload)));
        break;
      case kUiKeyboard: {
        auto& event = std::get<std::optional<keyboard::KeyboardEvent>>(s.payload);
        // Events from the page are handled one per selection and do not go through the stale
        // filter.
        if (event) co_await c.handle_keyboard_event(std::move(*event), "ui_channel");
        break;
      }
      case kTray:
        if (co_await c.handle_tray_action(std::get<tray::TrayAction>(std::move(s.payload)))) co_return Result<void>();
        break;
      case kAudioControl: {
        // A control may yield a microphone test to start. It is run here as a separate step
        // because starting suspends, while handling the control does not.
        auto test_start = c.handle_audio_control(std::get<audio::microphone_test::AudioControl>(std::move(s.payload)), false);
        if (test_start) co_await c.run_microphone_test_start(std::move(*test_start));
        break;
      }
      case kFinishUpdate:
        // When a late result is waiting, voice bar actions already queued are handled before the
        // update is applied, so a choice made earlier takes effect before the state it refers to
        // changes.
        if (c.voice_finishing_->late_result_waiting())
          while (auto action = c.voice_bar_actions_.try_recv()) co_await c.handle_voice_bar_action(std::move(*action));
        co_await c.voice_finishing_->apply_voice_finish(c, std::get<VoiceFinishUpdate>(std::move(s.payload)));
        break;
      case kFinishDeadline:
        // Stale finishes are cancelled first, so expiry by time is applied to what remains after
        // that.
        c.voice_finishing_->cancel_stale_voice_finishes(c);
        c.voice_finishing_->expire_voice_finish(c, now);
        break;
      case kPermission:
        c.finish_microphone_permission(std::get<MicrophonePermissionCompletion>(std::move(s.payload)));
        break;
      case kHistoryCopy: c.handle_history_result_copied(std::get<HistoryResultCopied>(s.payload)); break;
      case kRecording:
        (void)recording.take_due(now);
        co_await c.recording_check();
        break;
      case kMicrophoneTest:
        (void)microphone_test.take_due(now);
        c.poll_microphone_test();
        break;
      case kCancelUndo: c.expire_cancel_undo(); break;
      case kPendingPress: co_await c.pending_press_decision(); break;
      case kWatchdog: co_await c.startup_watchdog(); break;
      case kInterrupt: c.handle_interrupt(); break;
      default: break;
    }
    co_return std::nullopt;
  }
};

// Taking the controller by value puts it in this coroutine's frame, where it lives until the loop
// ends. The reference below and the one in Loop depend on that.
rt::Task<Result<void>> SessionController::run(std::unique_ptr<SessionController> controller) {
  auto& c = *controller;
  auto here = co_await rt::current_sequence();
  // Has to come before any handler runs, since the action handlers check that they are on this
  // sequence.
  c.sequence_.bind(std::move(here));
  // The keyboard's diagnostics are bound to the account here rather than in `create`, which runs
  // on the set-up's main thread: the sign-in gate reads the secret store.
  sync_keyboard_diagnostic_account(c.auth_, *c.keyboard_, c.diagnostic_account_);
  log::info(kTarget, "voice shortcut session controller ready",
            {{"asr_profile", "parlino.voice.v1"}, {"hotkey", c.keyboard_->configured_hotkey_display()}});
  Loop loop{c};
  for (;;) {
    c.take_audio_prewarm();
    c.onboarding_->set_dictation_busy(c.dictation_busy());
    c.onboarding_->resume_if_focused();
    // Deferred actions run one per pass and ahead of any new selection, with the onboarding state
    // refreshed before each. The entry is popped before the handler is awaited, so an action
    // deferred by that handler cannot disturb it or make it run twice.
    if (!c.deferred_voice_bar_actions_.empty()) {
      auto action = std::move(c.deferred_voice_bar_actions_.front());
      c.deferred_voice_bar_actions_.pop_front();
      co_await c.handle_voice_bar_action(std::move(action));
      continue;
    }
    auto selected = co_await loop.select();
    if (auto ended = co_await loop.dispatch(std::move(selected))) co_return std::move(*ended);

    // Tail of the pass.
    if (!c.active_ && c.engine_at_hand() && c.pending_microphone_selection_) {
      auto pending = std::move(*c.pending_microphone_selection_);
      c.pending_microphone_selection_.reset();
      c.begin_audio_switch(std::move(pending.device));
    }
    // Brings the keyboard in line with whatever the handler just did to the session, so a handler
    // that ends or starts one need not do this itself.
    c.publish_recording_flags();
    if (!c.active_) {
      c.voice_finishing_->forget_assistant_run();
      c.keyboard_->forget_capsule_announcement();
    }
  }
}

// A running finish counts as busy on its own, with or without an active session, and so does a
// practice target still held in the finish record. The loop passes this to onboarding on each
// pass, and the idle query is answered from it.
bool SessionController::dictation_busy() const {
  return active_ || voice_finishing_->record().practice_target || voice_finishing_->running() ||
         assistant_->is_busy() || onboarding_->assistant_busy();
}

void SessionController::publish_recording_flags() {
  // While the cancel can still be undone the session exists but does not count as recording, so
  // keyboard capture ends although active_ is set.
  const bool busy = active_ && !cancel_undo_open_;
  if (busy)
    keyboard_->resume_recording_capture();
  else
    keyboard_->end_recording_capture();
  // Empty clears the latch. A hands-free assistant recording sets it to the family id of its
  // shortcut press, or to 0 when it was started without one, so 0 still means latched.
  std::optional<std::uint64_t> latch;
  if (busy && active_->is_assistant() && active_->hands_free)
    latch = active_->shortcut_press ? active_->shortcut_press->family_id : 0;
  keyboard_->set_assistant_latch(latch);
}

void SessionController::sync_shortcut_context() { publish_recording_flags(); }

// ---- periodic work ----

rt::Task<void> SessionController::housekeeping() {
  // The checks below run in order and each looks at active_ again, because an earlier one may have
  // cancelled the session.
  voice_finishing_->cancel_stale_voice_finishes(*this);
  // The callback is optional, and an unset one means no forced update. While it is engaged, each
  // tick presents the update again and stops the recording and the microphone test.
  if (forced_update_engaged_ && forced_update_engaged_()) {
    if (app_ && present_forced_update_) present_forced_update_();
    if (active_) cancel_active_session("client_upgrade_required");
    stop_microphone_test(std::nullopt);
  }
  sync_keyboard_diagnostic_account(auth_, *keyboard_, diagnostic_account_);
  if (active_ && active_->practice_target && !onboarding_->is_target_current(*active_->practice_target))
    cancel_active_session("onboarding_left");
  if (shortcut_try_target_) {
    auto target = onboarding_->active_target();
    // The shortcut try lives as long as onboarding is on the same run, in its Prepare phase, and
    // that target is still current. If any of these fails, the try is cleared and the voice bar
    // hidden; the reset is published only if some target is active, which may belong to another
    // run.
    const bool stays = target && target->run_id == *shortcut_try_target_ &&
                       target->phase == onboarding::PracticePhase::Prepare && onboarding_->is_target_current(*target);
    if (!stays) {
      shortcut_try_target_.reset();
      prepared_shortcut_try_.reset();
      voice_bar_->hide();
      if (target) onboarding_->publish(*target, std::nullopt, "shortcut_reset", std::nullopt, std::nullopt);
    }
  }

  // A microphone test without a practice run id is left alone here, as it does not depend on
  // onboarding.
  if (microphone_test_ && microphone_test_->practice_run_id) {
    auto target = onboarding_->active_target();
    if (!(target && target->run_id == *microphone_test_->practice_run_id &&
          target->phase == onboarding::PracticePhase::Prepare && onboarding_->is_target_current(*target)))
      stop_microphone_test(std::nullopt);
  }

  const bool signed_in = static_cast<bool>(auth_.require_signed_in());
  const std::uint64_t revision = auth_.account_revision();
  // A recording attempt belongs to one account revision. An attempt made at revision 3 is cleared
  // once the revision is 4, even if the user is signed in, and any attempt is cleared on sign-out.
  if (!(signed_in && (!recording_attempt_ || recording_attempt_->account_revision == revision)))
    clear_recording_attempt();

  if (active_) {
    const bool stale_account = active_->account_revision != revision;
    // Plain live dictation survives a sign-out as long as the account revision is unchanged.
    // Assistant and practice recordings do not, nor does a session whose capture is not live. A
    // changed revision cancels all of them.
    const bool kept_live_dictation = active_->capture_state == CaptureState::Live && !active_->is_assistant() &&
                                     !active_->practice_target;
    if (stale_account || (!signed_in && !kept_live_dictation)) cancel_active_session("signed_out");
  }
  if (!signed_in) stop_microphone_test(std::nullopt);

  // Permission is queried only while the microphone is in use, so an idle tick does not ask the
  // system.
  if (active_ || microphone_test_) {
    const auto status = audio::permissions::status();
    if (status != audio::permissions::MicrophoneAuthorization::Authorized) {
      if (active_) {
        cancel_active_session("microphone_permission_revoked");
        show_voice_failure(VoiceFailure::MicrophoneUnavailable);
      }
      // This stop carries a message, unlike the others in this method, because here the test ends
      // for a reason the user should be told.
      stop_microphone_test(locale::LocalizedMessage("native.microphone.interrupted"));
      emit(kPermissionChangedEvent,
           nlohmann::json{{"status", audio::permissions::json_name(status)}, {"retry_required", false}});
    }
  }
  // Nothing above suspends, so this statement is what makes the function a coroutine and must
  // stay.
  co_return;
}

rt::Task<bool> SessionController::update_check() {
  const bool forced = forced_update_engaged_ && forced_update_engaged_();
  bool idle = true;
  if (forced) {
    if (app_ && present_forced_update_) present_forced_update_();
  } else {
    // A forced update skips these conditions. Otherwise a running finish, a pending transcript,
    // the assistant or onboarding holds back the installation, though not the download.
    idle = !voice_finishing_->running() && !pending_transcript_ && !assistant_->blocks_app_update() &&
           !onboarding_->active_target() && !onboarding_->assistant_busy();
  }
  for (auto* service : {online_updates_.get(), desktop_updates_.get()}) {
    // Either service may be absent. The download and the pending-result flag are handled for each
    // present service even when the app is not idle; installing alone waits for that.
    if (!service) continue;
    service->auto_download_if_enabled();
    service->set_pending_result_wait(!forced && pending_transcript_.has_value());
    if (!idle) continue;
    // A failed attempt counts as not installing and the next service gets its turn. The first one
    // that does install ends the check, and the caller then shuts down.
    if (auto installing = co_await service->apply_when_idle(); installing && *installing) co_return true;
  }
  co_return false;
}

// An empty outer optional means there is no answer yet or the task failed; the inner result is
// that of the read itself. Callers have to tell the two apart.
rt::Task<std::optional<Result<std::vector<std::string>>>> SessionController::read_input_devices() {
  // The list is read on a blocking thread, at most one read at a time. A read that outlasts the
  // wait keeps its handle, and a later check picks up its result instead of starting another.
  if (!device_list_read_)
    device_list_read_ = rt::spawn(rt::spawn_blocking([] { return audio::AudioEngine::input_device_names(); }));
  if (!device_list_read_.is_finished()) {
    rt::ReadySet finished;
    finished.add(device_list_read_);
    co_await finished.wait(rt::Clock::now() + kDeviceListWait);
    if (!device_list_read_.is_finished()) co_return std::nullopt;
  }
  // The handle is emptied before the join is awaited, so the next call starts a fresh read rather
  // than joining this one again.
  auto joined = co_await std::exchange(device_list_read_, {}).join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

// Besides the notices this also checks that the microphone is still present, and it may cancel the
// session. Callers must test active_ again afterwards.
rt::Task<void> SessionController::update_recording_limit_notice() {
  if (reconcile_cancel_undo()) co_return;
  if (!active_) co_return;
  if (active_->connection_notice) voice_bar_->show_connection_status(*active_->connection_notice);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(rt::Clock::now() - active_->capture_started_at);
  // Elapsed time is cut down to whole seconds and the rest is held at zero or above. With a limit
  // of 300 seconds and 240.9 elapsed, 240 is subtracted and 60 remain, which is the first value
  // the notice shows; at 0 nothing is shown.
  const std::int64_t remaining =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(config_.audio.max_session_seconds) - elapsed.count());
  if (remaining >= 1 && remaining <= 60) voice_bar_->show_recording_limit(static_cast<std::uint64_t>(remaining));

  if (cancel_undo_open_) co_return;
  const std::string device(utf8::trim_whitespace(active_->capture.device()));
  // Without a device name there is nothing to look up in the list, so a missing name does not
  // count as a missing microphone.
  if (device.empty()) {
    microphone_misses_ = 0;
    co_return;
  }
  auto read = co_await read_input_devices();
  // The session may have ended while the device list was awaited.
  if (!active_) co_return;
  const auto* names = read && *read ? &**read : nullptr;
  // No answer, a failed read and an empty list say nothing about the microphone, so they reset the
  // count just as finding the device does. A miss, a timeout and another miss therefore do not add
  // up to two.
  if (!names || names->empty() || std::find(names->begin(), names->end(), active_->capture.device()) != names->end()) {
    microphone_misses_ = 0;
    co_return;
  }
  if (microphone_misses_ < 255) ++microphone_misses_;
  log::warn(kTarget, "recording microphone is not in the input device list",
            {{"operation", "microphone_presence"}, {"consecutive_misses", microphone_misses_}});
  // It takes two misses in a row to cancel, so one incomplete listing does not end a recording.
  // The count is cleared first and the next session starts from zero.
  if (microphone_misses_ > 1) {
    microphone_misses_ = 0;
    cancel_active_session("microphone_disconnected");
  }
}

rt::Task<bool> SessionController::recording_check() {
  co_await update_recording_limit_notice();
  // The check above may have cancelled the session, and its capture must not be touched then.
  if (!active_) co_return false;
  active_->capture.log_capture_progress();
  // When both have failed, storage decides which failure is shown. Either failure also goes before
  // the duration limit, so a recording that breaks just as it reaches the limit is reported as
  // broken.
  const bool storage = active_->capture.storage_failed();
  if (storage || active_->capture.stream_failed()) {
    // Failure and delay are set on the session before finish_active, because active_ may be gone
    // once that returns.
    active_->stop_failure = StopFailure{storage ? VoiceFailure::AudioSaveFailed : VoiceFailure::MicrophoneUnavailable, 1};
    active_->stop_delay = 100ms;
    co_await finish_active("capture_failure", false);
  } else if (rt::Clock::now() - active_->capture_started_at >= max_session()) {
    co_await finish_active("duration_limit", false);
  }
  co_return false;
}

rt::Task<void> SessionController::startup_watchdog() {
  // Recognition events may already be queued when the deadline fires. They are handled first, and
  // the loop stops as soon as one of them changes the speech status, so no connection notice
  // appears for a service that has in fact answered.
  while (active_ && active_->speech_status == kSpeechNothingReported) {
    auto queued = asr_events_.try_recv();
    if (!queued) break;
    co_await handle_asr_event(std::move(*queued));
  }
  if (!active_ || active_->speech_status != kSpeechNothingReported) co_return;
  log::warn(kTarget, "ASR startup watchdog expired",
            {{"session_id", active_->recording_id}, {"watchdog_seconds", 12}});
  // Leaving the nothing-reported status disarms the watchdog. The notice is also stored on the
  // session, from where the recording check shows it again on each tick.
  active_->speech_status = kSpeechRecovering;
  locale::LocalizedMessage message{std::string(kConnectingNotice)};
  active_->connection_notice = message;
  if (active_->practice_target) onboarding_->publish(*active_->practice_target, active_->recording_id, "recording", std::nullopt, message);
  voice_bar_->show_connection_status(message);
}

rt::Task<void> SessionController::pending_press_decision() {
  // Key events already queued may bear on the pending press, so both keyboard channels are emptied
  // before the recording is committed. As in dispatch, the stale filter applies to the engine's
  // channel and not to the page's.
  std::vector<keyboard::KeyboardEvent> batch;
  while (auto event = keyboard_events_.try_recv()) batch.push_back(std::move(*event));
  for (auto& event : drop_stale_queued_shortcuts(std::move(batch), rt::Clock::now()))
    co_await handle_keyboard_event(std::move(event), "keyboard_channel");
  while (auto event = ui_keyboard_events_.try_recv()) co_await handle_keyboard_event(std::move(*event), "ui_channel");
  co_await commit_pending_recording();
}

// ---- quit ----

namespace {

// What ends one wait of the quit handshake: an audio control, or the handshake's result.
struct QuitProgress {
  // One of the two is set: control_message fills the control, handshake_end the result.
  std::optional<audio::microphone_test::AudioControl> control;
  std::optional<Result<bool>> ended;
};

// Must not complete when the control channel ends, since that would win the race on every round
// and spin the quit loop. It parks instead and leaves when the race cancels it.
rt::Task<QuitProgress> control_message(rt::Receiver<audio::microphone_test::AudioControl>& rx,
                                       rt::Receiver<std::monostate>& idle) {
  if (auto control = co_await rx.recv()) co_return QuitProgress{std::move(*control), std::nullopt};
  (void)co_await idle.recv();  // never completes: `idle` has a live sender and nothing to send
  for (;;) co_await rt::sleep(24h);
}

rt::Task<QuitProgress> handshake_end(rt::JoinHandle<Result<bool>>& handshake) {
  auto joined = co_await handshake.join();
  // A task that failed to finish is turned into a failed handshake, so the caller has one error
  // path for both.
  if (!joined) co_return QuitProgress{std::nullopt, Result<bool>(fail(std::move(joined.error())))};
  co_return QuitProgress{std::nullopt, std::move(*joined)};
}

}  // namespace

// Returns true only once shutdown has run, which ends the loop; on false the loop carries on.
rt::Task<bool> SessionController::handle_tray_action(tray::TrayAction action) {
  if (std::holds_alternative<tray::action::ShutdownRequest>(action)) {
    if (app_ && termination_)
      if (auto requested = termination_->request_quit(); !requested)
        log::warn(kTarget, "could not request a saved macOS shutdown", {{"error", requested.error().message()}});
    co_return false;
  }
  auto& quit = std::get<tray::action::Quit>(action);
  if (!app_ || !termination_) co_return false;
  // The handshake runs as its own task, so it goes on while the loop answers audio controls. Each
  // round races a new join on the same handle, and losing the race drops the join, not the
  // handshake.
  auto handshake = rt::spawn(termination_->prepare_shutdown(quit.request_id));
  // The sender is never used but has to stay in scope: it keeps the idle channel open, and with it
  // control_message suspended.
  auto [idle_tx, idle_rx] = rt::channel<std::monostate>();
  for (;;) {
    auto control = control_message(audio_controls_, idle_rx);
    auto ended = handshake_end(handshake);
    // Audio controls are still answered during the handshake, while the other sources stand still
    // until it ends. After a control the race starts over. A microphone test that a control would
    // start is dropped here, not run.
    auto raced = co_await (std::move(control) || std::move(ended));
    auto progress = std::visit([](auto& p) { return std::move(p); }, raced);
    if (progress.control) {
      (void)handle_audio_control(std::move(*progress.control), true);
      continue;
    }
    if (!progress.ended) continue;
    auto& result = *progress.ended;
    // An error calls the quit off and tells the termination service so, under the same request id.
    // A plain false just returns to the loop without that call.
    if (!result) {
      log::warn(kTarget, "macOS quit cancelled; unsaved drafts remain available", {{"error", result.error().message()}});
      if (auto cancelled = termination_->cancel_shutdown(quit.request_id); !cancelled)
        log::warn(kTarget, "could not dispatch macOS quit cancellation", {{"error", cancelled.error().message()}});
      co_return false;
    }
    if (!*result) co_return false;
    co_await shutdown();
    co_return true;
  }
}

void SessionController::handle_interrupt() {
  log::info(kTarget, "shutdown requested");
  // The interrupt does not end the loop itself; it makes the same quit request as the shutdown
  // entry of the tray.
  if (app_ && termination_)
    if (auto requested = termination_->request_quit(); !requested)
      log::warn(kTarget, "could not request a saved macOS shutdown", {{"error", requested.error().message()}});
}

rt::Task<void> SessionController::shutdown() {
  if (pending_press_) {
    // The press is marked as finalized before it is dropped. With max the mark never goes back:
    // with 9 recorded and 7 pending it stays 9.
    last_finalized_press_ = std::max(last_finalized_press_, pending_press_->family_id);
    pending_press_.reset();
  }
  asr_->lease_manager().stop_prewarm();
  stop_microphone_test(std::nullopt);
  if (active_) {
    // A session still waiting for recognition to start is cancelled; one past that point is
    // finished, so what was recorded can still give a result.
    if (active_->pending_asr_start)
      cancel_active_session("shutdown");
    else
      co_await finish_active("shutdown", true);
  }
  // The finish in progress ends as it would without the quit when its result comes within the
  // bound (the entry completes instead of failing at the next start); after it, it is stopped.
  const Instant until = rt::Clock::now() + kQuitFinishBound;
  // The bound covers the loop as a whole and not each update: if the first one takes 3 of the 5
  // seconds, the next has 2. A timeout and an ended channel both leave the loop, and whatever is
  // still running is stopped below.
  while (voice_finishing_->running()) {
    const auto left = until - rt::Clock::now();
    if (left <= rt::Clock::duration::zero()) break;
    auto update = co_await rt::timeout(left, voice_finishing_->updates().recv());
    if (!update || !*update) break;
    co_await voice_finishing_->apply_voice_finish(*this, std::move(**update));
  }
  voice_finishing_->stop_voice_finishes(*this);
  if (pending_transcript_)
    log::warn(kTarget, "pending transcript remains in local history; shutdown will not overwrite clipboard");
}

// ---- assistant and onboarding actions ----

rt::Task<void> SessionController::handle_assistant_action(assistant::AssistantAction action) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  namespace aa = assistant::action;
  // During a forced update all assistant actions are dropped, cancel and finish included;
  // housekeeping cancels the active session itself.
  if (forced_update_engaged_ && forced_update_engaged_()) co_return;
  auto active_run = [this]() -> std::optional<std::uint64_t> {
    if (!active_ || !active_->is_assistant()) return std::nullopt;
    return std::get<AssistantRun>(active_->destination).run_id;
  };
  if (auto* cancel = std::get_if<aa::CancelVoice>(&action)) {
    // An empty optional equals no run id, so a cancel or finish meant for an earlier run, or
    // arriving during plain dictation, does nothing.
    if (active_run() == cancel->run_id) cancel_user_recording(2);
    co_return;
  }
  if (auto* finish = std::get_if<aa::FinishVoice>(&action)) {
    if (active_run() == finish->run_id) co_await finish_active("assistant_action", false);
    co_return;
  }
  const std::uint64_t run_id = std::get<aa::StartVoice>(action).run_id;
  // Voice cannot start over an active session or a running finish, nor for a run that is no longer
  // current. The run gets an error and the voice bar a notice, so the press is not silently lost.
  if (active_ || voice_finishing_->running() || !assistant_->voice_generation_active(run_id)) {
    assistant_->voice_error(run_id, locale::LocalizedMessage("native.session.previous_processing"));
    voice_bar_->set_notice("capsuleNotice.hintBusy");
    co_return;
  }
  const Instant entry = rt::Clock::now();
  if (!authorize_recording_entry(entry)) {
    assistant_->cancel_pending_voice(run_id);
    co_return;
  }
  // Tested again because authorization ran in between and the run may have ended since the first
  // test.
  if (!assistant_->voice_generation_active(run_id)) co_return;
  log::info(kTarget, "assistant recording button reached the session controller",
            {{"operation", "keyboard_controller"},
             {"keyboard_context_id", keyboard_->context_id()},
             {"keyboard_event_id", keyboard_->diagnostic_event_id(to_keyboard(entry)).to_string()},
             {"keyboard_source", "assistant_button"},
             {"keyboard_event", "recording_start"},
             {"keyboard_outcome", "received"},
             {"keyboard_reason", "none"}});
  // The session is timed from the entry instant taken before authorization, the same one that
  // gives the logged event its id. A failed start is told both to the assistant run and through
  // report_start_failure.
  if (auto started = co_await start_session_for(entry, AssistantRun{run_id}, std::nullopt, "assistant_action", std::nullopt);
      !started) {
    log::error(kTarget, "failed to start Assistant follow-up voice session", {{"error", started.error().message()}});
    const auto kind = failure::from_error(started.error(), VoiceFailure::Unknown);
    assistant_->voice_error(run_id, failure::message_descriptor(kind, "record"));
    report_start_failure(started.error());
  }
}

rt::Task<void> SessionController::handle_onboarding_action(onboarding::OnboardingAction action) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  namespace oa = onboarding::action;
  // Ties a button to its own run, so a stop or cancel from an older practice run cannot end the
  // current recording.
  auto practice_of_active = [this](const std::string& run_id) {
    return active_ && active_->practice_target && active_->practice_target->run_id == run_id;
  };
  if (auto* query = std::get_if<oa::IdleQuery>(&action)) {
    // Stricter than dictation_busy alone, as a pending transcript also counts as not idle. The
    // result of the send is ignored because the asker may have stopped waiting.
    if (query->reply) (void)query->reply->send(!dictation_busy() && !pending_transcript_);
  } else if (auto* start = std::get_if<oa::StartPractice>(&action)) {
    const auto& target = start->target;
    if (target.phase == onboarding::PracticePhase::Practice && onboarding_->is_target_current(target) && !active_ &&
        !voice_finishing_->running()) {
      const Instant entry = rt::Clock::now();
      // The target is tested again after authorization, since it may have changed meanwhile. If a
      // condition fails, nothing starts and no reply is sent.
      if (authorize_recording_entry(entry) && onboarding_->is_target_current(target))
        co_await start_onboarding_recording(target, entry);
    }
  } else if (auto* stop = std::get_if<oa::StopPractice>(&action)) {
    if (practice_of_active(stop->run_id)) co_await finish_active("onboarding_button", false);
  } else if (auto* cancel = std::get_if<oa::CancelPractice>(&action)) {
    if (practice_of_active(cancel->run_id)) cancel_active_session("onboarding_cancel");
    // The recording, the microphone test and the shortcut try each keep their own run id, so each
    // is compared and ended separately.
    if (microphone_test_ && microphone_test_->practice_run_id == cancel->run_id) stop_microphone_test(std::nullopt);
    if (shortcut_try_target_ == cancel->run_id) {
      shortcut_try_target_.reset();
      prepared_shortcut_try_.reset();
      voice_bar_->hide();
    }
  }
}

}  // namespace parlino::session
