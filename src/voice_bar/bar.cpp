/*
 * Runs the capsule window: controller calls change one shared state, and frames made from that
 * state go to the page. The usual path is to change the state under the capsule mutex, take a
 * frame while still locked, and dispatch it after unlocking. Views pass through set_view and cards
 * through show_card, which share the rules for what hides what. A frame thread ticks the same
 * state, ends views whose deadline has passed and shows a recording as soon as its shortcut is
 * released. Work on the main window is queued to the main thread and checks the state again when
 * it runs.
 */
#include "voice_bar/bar.h"

#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/runtime.h"
#include "diagnostics/capsule_timing.h"
#include "keyboard/engine.h"
#include "transforms/service.h"
#include "voice_bar/web.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::voice_bar {
namespace {

using voice_bar::capsule_notice::NoticeKind;

// The short lifetime serves passing status messages and the time left, the middle one set_notice,
// and the long one the hands-free finish hint.
constexpr Millis kShortNoticeLifetime{1250};
constexpr Millis kNoticeLifetime{2000};
constexpr Millis kFinishHintLifetime{5000};
constexpr std::string_view kMainLabel = "main";

// Picks the cards that are voided when another view takes the capsule. Cards of other kinds are
// only held back by cards_suppressed and may return once the view is Hidden.
bool is_card_policy_kind(const voice_bar::capsule_notice::QueuedNotice<CapsuleCard>& n) {
  return n.kind == NoticeKind::VoiceFinishFailure || n.kind == NoticeKind::RecordingCancelled;
}

// Chooses the delay when a view gives way to Hidden: kHideAfterMotion if this is true of the old
// view, kHideAfterCard otherwise.
bool hides_quickly(const VoiceBarView& v) {
  return std::holds_alternative<view::Hidden>(v) || is_moving(v) || std::holds_alternative<view::Success>(v);
}

// The finishing views the controller numbers 0 to 3.
ProcessingStage stage_of(std::uint8_t view) {
  // The number 1 and anything above 3 fall to the default, so an unexpected number still gives a
  // valid stage.
  switch (view) {
    case 0: return ProcessingStage::Recovering;
    case 2: return ProcessingStage::Cleaning;
    case 3: return ProcessingStage::Translating;
    default: return ProcessingStage::Finalizing;
  }
}

// Fills only the hooks the caller left empty, so supplied ones stay in force. Either of the two
// lookups may give none, and present_native_shortcut_release then shows nothing.
Environment with_defaults(shell::App app, Environment env) {
  if (!env.released_press)
    env.released_press = [](std::uint64_t token, Instant pressed_at) -> std::optional<ReleasedPress> {
      // Times pass to and from the keyboard engine as durations since the epoch, which holds only
      // while both Instant types count from the same one.
      auto record = keyboard::KeyboardEngine::native_recording_release(
          token, keyboard::Instant(pressed_at.time_since_epoch()));
      if (!record) return std::nullopt;
      return ReleasedPress{record->kind, Instant(record->started_at.time_since_epoch())};
    };
  if (!env.keyboard) env.keyboard = keyboard::engine_port();
  if (!env.account_revision)
    env.account_revision = [app]() -> std::optional<std::uint64_t> {
      auto account = app.state<auth::AuthManager>();
      if (!account) return std::nullopt;
      return account->account_revision();
    };
  return env;
}

// Keeps only a weak pointer between wakes, so this task does not hold the capsule alive. It ends
// when the channel yields nothing more or the capsule is gone.
rt::Task<void> forward_wakes(rt::Receiver<std::monostate> wakes, std::weak_ptr<Capsule> weak) {
  while (co_await wakes.recv()) {
    auto capsule = weak.lock();
    if (!capsule) co_return;
    capsule->wake.notify();
  }
}

std::string two_digits(std::uint64_t v) { return fmt::format("{:02}", v); }

}  // namespace

// Reuses a window that already has the label; only a newly created one gets the transparent
// background here. The window is set up before any state or thread exists, so a failure there
// leaves nothing to stop.
Result<std::unique_ptr<CapsuleBar>> CapsuleBar::create(shell::App app, Environment environment) {
  auto window = app.window(kWindowLabel);
  if (!window) {
    auto created = app.create_window(shell::overlay_window_options(std::string(kWindowLabel), "/voice-bar.html", "", {460, 218}));
    if (!created) return fail(std::move(created.error()).context(kWindowUnavailable));
    window = *created;
    (void)window->set_background_color(shell::Rgba{0, 0, 0, 0});
  }
  PARLINO_TRY(window->set_focusable(false));
  PARLINO_TRY(window->set_always_on_top(true));

  auto [action_tx, action_rx] = rt::channel<VoiceBarAction>();
  auto capsule = std::make_shared<Capsule>(app, *window, with_defaults(app, std::move(environment)), std::move(action_tx));
  auto bridge = std::make_shared<CapsuleBridge>(capsule);
  // The bridge is registered twice: as the port that the transforms code looks up, and under its
  // own type. Only the first registration can fail the creation.
  if (!app.manage(std::shared_ptr<transforms::RewriteCapsulePort>(bridge))) return fail(kBridgeRegistered);
  (void)app.manage(bridge);

  std::unique_ptr<CapsuleBar> bar(new CapsuleBar(capsule, bridge, std::move(action_rx)));
  if (capsule->env.frame_thread) {
    try {
      // The thread uses a plain pointer to the bar, so the destructor has to join it before the
      // members go away.
      bar->frame_thread_ = rt::spawn_named_thread("voice-bar-frame", [bar = bar.get()] {
        bool busy = true;
        while (!bar->capsule_->stop.load()) {
          // While there is work the wait lasts one frame interval, and after an idle cycle the
          // longer idle one. The loop starts busy, so the first cycle comes a frame interval after
          // the start.
          const auto waited = bar->capsule_->wake.wait(busy ? kFrameInterval : kIdleFrameInterval, !busy);
          // The destructor sets stop and then wakes the thread, so stop is read again here;
          // otherwise one more cycle would run during shutdown.
          if (bar->capsule_->stop.load()) break;
          // A nudge resumes the ticks, the first one interval later: a frame just dispatched (a
          // success shown once) reaches the page before a tick can replace it. The idle bound
          // follows no frame: its cycle runs at once.
          if (waited == FrameWake::Waited::Nudged) {
            busy = true;
            continue;
          }
          // Only a real wake makes the cycle look for a released shortcut; a wait that ran out
          // just ticks.
          busy = bar->run_frame_cycle(waited == FrameWake::Waited::Woken);
        }
      });
    } catch (const std::system_error&) {
      // Returning destroys the bar. Its destructor skips the join, because no thread was assigned.
      return fail(kThreadUnavailable);
    }
  }
  return bar;
}

CapsuleBar::CapsuleBar(std::shared_ptr<Capsule> capsule, std::shared_ptr<CapsuleBridge> bridge, ActionReceiver actions)
    : capsule_(std::move(capsule)), bridge_(std::move(bridge)), actions_(std::move(actions)) {
  // The keyboard engine wakes the frame thread through this channel when a shortcut is released.
  auto [tx, rx] = rt::channel<std::monostate>();
  wake_sender_.emplace(std::move(tx));
  // The forwarder needs a current runtime. Without one the receiver is dropped at the end of this
  // constructor, and nothing sent on this channel reaches the frame thread.
  if (rt::Runtime::try_current()) wake_forwarder_ = rt::spawn(forward_wakes(std::move(rx), capsule_));
}

// The state is emptied first, so a cycle still under way finds no armed release to show. The final
// hide is queued with its own copy of the window, since it may run after the bar is gone.
CapsuleBar::~CapsuleBar() {
  {
    // The lock must end before the join below: a frame cycle takes the same mutex, and joining
    // while holding it would deadlock.
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    s.recording_entry.reset();
    s.armed_release.reset();
    s.release_announced = false;
    s.view = view::Hidden{};
    s.waveform_function.reset();
    s.advance_generation();
  }
  // Stop is set before the wake, so the woken thread sees it and leaves its loop.
  capsule_->stop.store(true);
  capsule_->wake.notify();
  if (frame_thread_.joinable()) frame_thread_.join();
  if (wake_forwarder_) wake_forwarder_->abort();
  (void)capsule_->window.queue_on_main([w = capsule_->window]() mutable { (void)w.hide(); });
}

// The receiver can be taken once; later calls fail with kActionsTaken.
Result<ActionReceiver> CapsuleBar::take_actions() {
  if (!actions_) return fail(kActionsTaken);
  auto rx = std::move(*actions_);
  // A moved-from optional still holds a value, so without the reset a second call would hand out
  // an emptied receiver.
  actions_.reset();
  return rx;
}

// Called with the mutex released, on a frame taken under it. A failed delivery is logged and not
// returned, and the state stays changed.
void CapsuleBar::dispatch(const VoiceBarFrame& frame, std::string_view failure_message) {
  if (auto sent = web::dispatch_frame(capsule_, frame, web::FrameDelivery::Apply); !sent)
    log::warn(kTarget, std::string(failure_message), {{"error", sent.error().message()}});
  capsule_->wake.nudge();  // the frame thread may have been idle: what changed may need its ticks
}

// The way in for view changes asked for by the controller. The mutex is taken twice, because
// cancelling a rewrite and telling the quick dock happen between the two sections without it.
void CapsuleBar::set_view(VoiceBarView next) {
  auto& c = *capsule_;
  auto& s = c.state;
  const bool entry_view = std::holds_alternative<view::Starting>(next) || std::holds_alternative<view::Recording>(next);
  bool rewriting = false;
  {
    std::lock_guard lock(c.mutex);
    // Starting and Recording belong to a recording entry in progress. Any other view ends the
    // entry, so a late key release finds nothing armed.
    if (!entry_view) {
      s.recording_entry.reset();
      s.armed_release.reset();
      s.release_announced = false;
    }
    rewriting = is_processing(s.view, ProcessingStage::Rewriting);
  }
  // A new recording takes the capsule from a running rewrite. The old view was read above, before
  // it is replaced.
  if (entry_view && rewriting) transforms::cancel_in_flight(c.app);
  const bool moving = is_moving(next);
  quick_dock::capsule_slot::set_voice_in_progress(moving);

  VoiceBarFrame frame;
  {
    std::lock_guard lock(c.mutex);
    // The key release has already put up a recording view, so a Starting view that arrives later
    // must not replace it.
    if (std::holds_alternative<view::Starting>(next) && s.release_announced) return;
    if (std::holds_alternative<view::Recording>(next)) {
      // Within one entry, whichever comes first, this code or present_native_shortcut_release,
      // sends 0, and a later Recording view sends 1. A recording without an entry sends 2.
      if (s.recording_entry) {
        const bool announced = std::exchange(s.release_announced, true);
        web::request_recording_capsule_feedback(*c.env.keyboard, announced ? 1 : 0);
      } else {
        web::request_recording_capsule_feedback(*c.env.keyboard, 2);
      }
    }
    // Set when the cards alone change what the page shows: a held-back card may appear again, or a
    // current one is voided or held back. The frame must then go out even if the view is the same.
    bool cards_changed = false;
    if (std::holds_alternative<view::Hidden>(next)) {
      cards_changed = std::exchange(s.cards_suppressed, false) && s.notices.current();
    } else {
      const bool voided = s.notices.void_if(is_card_policy_kind);
      const bool was_suppressed = std::exchange(s.cards_suppressed, true);
      cards_changed = voided || (!was_suppressed && s.notices.current());
    }
    // Repeating one of these views changes nothing: Cleaning after Cleaning is the same, Cleaning
    // after Finalizing is not. Recording is left out, since each one brings its own meter, and so
    // is Hidden.
    const bool same = s.view.index() == next.index() &&
                      (std::holds_alternative<view::Starting>(next) || std::holds_alternative<view::Success>(next) ||
                       std::holds_alternative<view::Copied>(next) ||
                       (is_processing(next) && std::get<view::Processing>(s.view).stage ==
                                                   std::get<view::Processing>(next).stage));
    // The exchange is reached only when both earlier tests hold, so the flag is cleared once more
    // below for the other paths. It lasts for one view.
    if (!cards_changed && same && !std::exchange(force_next_view_, false)) return;
    force_next_view_ = false;
    if (std::holds_alternative<view::Hidden>(next)) {
      // The delay depends on the view being left, so it is read before the view is replaced.
      s.hide_delay = hides_quickly(s.view) ? kHideAfterMotion : kHideAfterCard;
      s.view = view::Hidden{};
      s.waveform_function.reset();
      s.translation_strip = false;
      diagnostics::capsule_stage("large_capsule_hidden");
    } else {
      // Moving views keep the waveform function, so it carries over from recording into
      // processing.
      if (!moving) s.waveform_function.reset();
      s.view = std::move(next);
      s.hide_delay = kHideAfterMotion;
    }
    s.advance_generation();
    s.zero_levels();
    const auto now = c.now();
    s.sync_recording_status_notice(now);
    s.view_deadline.reset();
    // Success expires at once: this frame shows it, and the next frame cycle finds the deadline
    // reached and hides it. Copied stays for kCopiedLifetime.
    if (std::holds_alternative<view::Success>(s.view)) s.view_deadline = now;
    if (std::holds_alternative<view::Copied>(s.view)) s.view_deadline = now + kCopiedLifetime;
    frame = s.frame();
  }
  dispatch(frame, "voice bar could not be updated");
}

// Prepares the capsule for a new recording: the old finish task, transient cards, notice,
// connection status and layout go, while the view itself stays.
void CapsuleBar::begin_session(const std::string& recording_id) {
  auto& s = capsule_->state;
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    s.session_id = recording_id;
    s.voice_finish_task.reset();
    // Read before the cards are cleared, since the test below has to know whether a card was
    // there.
    const bool had_current = s.notices.current().has_value();
    const bool dropped = s.notices.clear_transient();
    // The card's hide delay applies only if a card was current, none took its place and no view
    // covers the gap.
    if (!s.cards_suppressed && dropped && had_current && !s.notices.current() &&
        std::holds_alternative<view::Hidden>(s.view))
      s.hide_delay = kHideAfterCard;
    s.advance_generation();
    s.view_deadline.reset();
    s.notice.reset();
    s.connection_status.reset();
    s.layout.reset();
    frame = s.frame();
  }
  dispatch(frame, "failed to reset Voice Bar notices for new session");
}

// The time identifies the entry. A repeated call with the same time returns early, so a release
// already armed for that press is kept.
void CapsuleBar::begin_recording_entry(rt::Clock::time_point at) {
  std::lock_guard lock(capsule_->mutex);
  auto& s = capsule_->state;
  if (s.recording_entry == at) return;
  s.recording_entry = at;
  s.armed_release.reset();
  s.release_announced = false;
  capsule_->env.keyboard->forget_capsule_announcement();
}

// Arms the release only for the entry that began at this very time; a press from an earlier entry
// changes nothing.
void CapsuleBar::arm_recording_release(std::uint64_t family_id, rt::Clock::time_point pressed_at,
                                       std::uint64_t account_revision) {
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    if (s.recording_entry == pressed_at) s.armed_release = ArmedRelease{family_id, account_revision, pressed_at};
  }
  // The key may already be up by now, so the frame thread is woken to look at once and not at its
  // next wake.
  capsule_->wake.notify();
}

void CapsuleBar::show_starting() {
  capsule_->finish_cancel->clear();
  shown_ = true;
  set_view(view::Starting{});
  log::info(kTarget, "voice bar: starting microphone");
}

// The flag only decides whether the log gets a line; the view is set to Hidden either way.
void CapsuleBar::hide() {
  if (shown_) log::info(kTarget, "voice bar: hidden");
  shown_ = false;
  set_view(view::Hidden{});
}

// Lets go of the meter and makes the next set_view go through even if it repeats the current view.
void CapsuleBar::forget_view() {
  std::lock_guard lock(capsule_->mutex);
  if (auto* rec = std::get_if<view::Recording>(&capsule_->state.view)) rec->meter.reset();
  force_next_view_ = true;
}

void CapsuleBar::show_recording_view(std::shared_ptr<audio::AudioMeter> meter, bool hands_free) {
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    // A recording that starts makes cards about a missing microphone or permission out of date. No
    // frame is sent here, because set_view sends one for every Recording view.
    for (std::string_view key : {"global:microphone-unavailable", "global:microphone-permission"}) {
      // Visibility is read before the card is removed; afterwards collapse_if_card_left could not
      // be told that a card had been showing.
      const bool was_visible = s.card_visible();
      if (!s.notices.invalidate(key)) continue;
      s.collapse_if_card_left(was_visible);
      s.advance_generation();
    }
  }
  capsule_->finish_cancel->clear();
  shown_ = true;
  set_view(view::Recording{std::move(meter), hands_free});
  log::info(kTarget, "voice bar: recording");
}

void CapsuleBar::show_hands_free(const std::string&) {
  // The request for the hint is used up here even when a connection status keeps the hint from
  // showing.
  const bool hint = std::exchange(finish_hint_requested_, false);
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    if (auto* rec = std::get_if<view::Recording>(&s.view)) rec->hands_free = true;
    if (hint && !s.connection_status)
      s.set_notice(locale::LocalizedMessage("capsuleNotice.hintFinish"), capsule_->now(), kFinishHintLifetime, 0);
    frame = s.frame();
  }
  dispatch(frame, "failed to update hands-free Voice Bar");
}

void CapsuleBar::show_processing_view(std::uint8_t stage_byte, std::optional<std::string> task) {
  const auto stage = stage_of(stage_byte);
  shown_ = true;
  std::optional<VoiceBarFrame> refresh;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    // set_view returns early when the same stage is already shown, so a changed task would not
    // reach the page. That case gets its own frame: Finalizing with task a, then Finalizing with
    // task b. A change of stage carries the new task in set_view's frame.
    if (s.voice_finish_task != task) {
      s.voice_finish_task = std::move(task);
      if (is_processing(s.view, stage)) {
        s.advance_generation();
        refresh = s.frame();
      }
    }
  }
  set_view(view::Processing{stage});
  if (refresh) dispatch(*refresh, "failed to refresh Voice Bar processing action");
  log::info(kTarget, "voice bar: processing transcript", {{"stage", static_cast<std::uint64_t>(stage)}});
}

// The resets are done here and not left to set_view, which returns early if Rewriting is already
// shown. Without them an old deadline could hide the running rewrite.
void CapsuleBar::continue_assistant_organizing(std::uint64_t run_id) {
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    s.rewrite_owner = run_id;
    s.notice.reset();
    s.view_deadline.reset();
    s.zero_levels();
  }
  shown_ = true;
  set_view(view::Processing{ProcessingStage::Rewriting});
  log::info(kTarget, "voice bar: assistant organizing wave", {{"owner", run_id}});
}

void CapsuleBar::show_success() {
  shown_ = true;
  set_view(view::Success{});
  diagnostics::capsule_stage("success_or_copied");
  log::info(kTarget, "voice bar: transcript inserted");
}

void CapsuleBar::show_copied() {
  shown_ = true;
  set_view(view::Copied{});
  diagnostics::capsule_stage("success_or_copied");
  log::info(kTarget, "voice bar: copied to clipboard");
}

// A failure with a notice kind becomes a card; one without just hides the capsule. The log line is
// written in both cases.
void CapsuleBar::show_error(failure::VoiceFailure kind) {
  const auto reason = failure::code(kind);
  if (auto notice = voice_bar::capsule_notice::notice_kind(reason))
    (void)show_card(*notice, reason, capsule_card_view(reason), std::nullopt, std::nullopt);
  else
    hide();
  log::warn(kTarget, "voice bar: speech could not be finalized; recording remains local", {{"error", reason}});
}

void CapsuleBar::publish_status(const locale::LocalizedMessage& message, bool persistent) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    // A persistent message is stored as the connection status whatever the view, and
    // store_connection_status decides whether a frame is needed. A passing one counts only during
    // a recording.
    if (persistent) {
      if (!s.store_connection_status(message, capsule_->now())) return;
    } else {
      if (!std::holds_alternative<view::Recording>(s.view)) return;
      s.set_notice(message, capsule_->now(), kShortNoticeLifetime, 0);
    }
    frame = s.frame();
  }
  dispatch(frame, "failed to update recording status");
}

void CapsuleBar::show_recording_limit(std::uint64_t remaining) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    if (!std::holds_alternative<view::Recording>(s.view)) return;
    const auto now = capsule_->now();
    // An unexpired notice of source 0 goes first. The time left has source 1, so each new value
    // may replace the one before it.
    if (s.notice && s.notice->source == 0 && now < s.notice->expires) return;
    // 125 seconds gives 02:05. There is no hour part, so 3725 seconds gives 62:05.
    const auto time = fmt::format("{}:{}", two_digits(remaining / 60), two_digits(remaining % 60));
    s.set_notice(locale::LocalizedMessage::with_values("native.capsule.recordingTimeLeft",
                                                       {{"time", locale::MessageValue::string(time)}}),
                 now, kShortNoticeLifetime, 1);
    frame = s.frame();
  }
  dispatch(frame, "failed to update recording limit notice");
}

void CapsuleBar::set_translation_strip(bool on) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    // The strip exists only for translation; asking for it under another function turns it off.
    const bool next = on && s.waveform_function == WaveformFunction::Translation;
    if (next == s.translation_strip) return;
    s.translation_strip = next;
    // The new value is kept even when the current view gets no frame for it, and a later frame is
    // built from it.
    if (!(is_moving(s.view) && !is_processing(s.view, ProcessingStage::Rewriting))) return;
    frame = s.frame();
  }
  dispatch(frame, "failed to update Voice Bar translation strip");
}

void CapsuleBar::set_waveform_function(std::optional<std::uint8_t> function) {
  std::optional<WaveformFunction> next;
  // The range is checked before the cast, so a number above 2 becomes no function and not an
  // invalid enum value.
  if (function && *function <= 2) next = static_cast<WaveformFunction>(*function);
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    // The strip survives only if the function stays Translation, which keeps the rule of
    // set_translation_strip.
    const bool strip = s.translation_strip && next == WaveformFunction::Translation;
    if (next == s.waveform_function && strip == s.translation_strip) return;
    s.waveform_function = next;
    s.translation_strip = strip;
    if (!(is_moving(s.view) && !is_processing(s.view, ProcessingStage::Rewriting))) return;
    frame = s.frame();
  }
  dispatch(frame, "failed to update Voice Bar waveform function");
}

void CapsuleBar::set_retry_recording_task(std::optional<std::string> task) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    // An id that does not parse as a Uuid clears the task, just like passing none.
    s.retry_recording_task = task ? Uuid::parse(*task) : std::nullopt;
    s.advance_generation();
    frame = s.frame();
  }
  (void)web::dispatch_frame(capsule_, frame, web::FrameDelivery::Apply);
}

void CapsuleBar::set_notice(std::string_view notice_id) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    capsule_->state.set_notice(locale::LocalizedMessage(std::string(notice_id)), capsule_->now(), kNoticeLifetime, 0);
    frame = capsule_->state.frame();
  }
  dispatch(frame, "failed to update Voice Bar notice");
}

void CapsuleBar::clear_connection_status() {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    auto status = std::exchange(s.connection_status, std::nullopt);
    // The status is forgotten in any case, but the notice goes only if it shows that same message.
    // A hint that has replaced it stays.
    if (!status || !s.notice || s.notice->message != *status) return;
    s.notice.reset();
    s.advance_generation();
    frame = s.frame();
  }
  dispatch(frame, "failed to clear recording status");
}

// Returns whether a card was removed, and sends a frame only then. The key is matched whole or as
// a prefix.
bool CapsuleBar::invalidate_key(std::string_view key, bool prefix) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    const bool was_visible = s.card_visible();
    if (!(prefix ? s.notices.invalidate_prefix(key) : s.notices.invalidate(key))) return false;
    s.collapse_if_card_left(was_visible);
    s.advance_generation();
    frame = s.frame();
  }
  dispatch(frame, prefix ? "failed to invalidate session Voice Bar notices" : "failed to invalidate Voice Bar notice");
  return true;
}

// The closing colon ends the id, so recording 1 does not match the cards of recording 12.
void CapsuleBar::invalidate_session_notices(const std::string& recording_id) {
  (void)invalidate_key(fmt::format("session:{}:", recording_id), true);
}

bool CapsuleBar::dismiss_sign_in_notice() { return invalidate_key("global:sign-in-required", false); }

// Puts a card in the queue and returns its number. The recording entry ends first, so a late key
// release cannot put a recording view over the card.
std::uint64_t CapsuleBar::show_card(NoticeKind kind, std::string_view reason, VoiceBarView card_view,
                                    std::optional<std::string> text, std::optional<std::uint64_t> replaces) {
  shown_ = true;
  std::uint64_t id = 0;
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    s.recording_entry.reset();
    s.armed_release.reset();
    s.release_announced = false;
    // A card for a cancelled recording leaves the current view alone; other kinds clear it to
    // Hidden.
    if (kind != NoticeKind::RecordingCancelled) {
      s.view = view::Hidden{};
      s.waveform_function.reset();
      s.translation_strip = false;
    }
    s.notice.reset();
    s.connection_status.reset();
    s.view_deadline.reset();
    // The old card leaves and the new one enters under one lock, so no frame shows the state
    // between them.
    if (replaces) (void)s.dismiss_card(*replaces);
    id = s.enqueue_card_view(kind, std::string(reason), std::move(card_view), std::move(text), false);
    frame = s.frame();
  }
  quick_dock::capsule_slot::set_voice_in_progress(false);
  dispatch(frame, "failed to enqueue Voice Bar capsule notice");
  return id;
}

// A reason without a notice kind gives none and leaves the state untouched.
std::optional<std::uint64_t> CapsuleBar::show_capsule_notice(std::string_view reason, std::optional<std::string> text) {
  auto kind = voice_bar::capsule_notice::notice_kind(reason);
  if (!kind) return std::nullopt;
  return show_card(*kind, reason, capsule_card_view(reason), std::move(text), std::nullopt);
}

std::uint64_t CapsuleBar::show_notice_card_replacing(std::uint8_t kind_byte, std::string_view card_id) {
  auto kind = voice_bar::capsule_notice::kind_of(kind_byte);
  // An unknown kind number queues no card and returns 0.
  if (!kind) return 0;
  // The failure card's prompt follows through update_voice_finish_failure.
  VoiceBarView card_view = *kind == NoticeKind::VoiceFinishFailure
                               ? VoiceBarView(view::Error{error::Failure{std::string(card_id), false, std::nullopt}})
                               : capsule_card_view(card_id);
  return show_card(*kind, card_id, std::move(card_view), std::nullopt, std::nullopt);
}

std::uint64_t CapsuleBar::show_result_card(std::string_view reason, const CardResult& result,
                                           std::optional<std::uint64_t> replaces) {
  const auto id = show_card(NoticeKind::RecognitionResult, reason, capsule_card_view(reason), result.text, replaces);
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    auto* card = s.notices.find(id);
    // The mutex was released after show_card, so the card may have been dismissed meanwhile.
    if (!card) return id;
    if (!result.session_id.empty()) card->card.session_id = result.session_id;
    // Without history there is nothing more to show, and the frame from show_card is enough. The
    // session id alone needs no new frame.
    if (!result.in_history) return id;
    card->card.result_in_history = true;
    // The card already shown says now where its text is kept.
    if (!(s.card_visible() && s.notices.current()->notice_id == id)) return id;
    s.advance_generation();
    frame = s.frame();
  }
  dispatch(frame, "failed to update Voice Bar result card");
  return id;
}

void CapsuleBar::update_voice_finish_failure(std::uint64_t notice_id, const failure::FailurePrompt& prompt) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    auto* card = s.notices.find(notice_id);
    if (!card || card->kind != NoticeKind::VoiceFinishFailure) return;
    auto* e = std::get_if<view::Error>(&card->card.view);
    auto* failure = e ? std::get_if<error::Failure>(&e->error) : nullptr;
    // An equal prompt is skipped, so repeated updates do not advance the generation or send
    // frames.
    if (!failure || failure->prompt == prompt) return;
    failure->prompt = prompt;
    // A waiting card keeps the new prompt for its turn; only the visible one needs a frame now.
    if (!(s.card_visible() && s.notices.current()->notice_id == notice_id)) return;
    s.advance_generation();
    frame = s.frame();
  }
  dispatch(frame, "failed to update Voice Bar failure card");
}

// Hands out the same object that show_starting and show_recording_view clear, as const, so holders
// can read it but not change it.
std::shared_ptr<const VoiceFinishCancel> CapsuleBar::voice_finish_cancel() const { return capsule_->finish_cancel; }

std::optional<std::uint8_t> CapsuleBar::dismiss_notice_for_request(std::uint64_t notice_id, std::uint8_t reason) {
  std::optional<NoticeKind> removed;
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    // Reason 1: the main window opened the card's destination.
    if (reason == 1) {
      auto& pending = s.pending_surface;
      // open_card_surface needs the answer still set, and this needs it gone, so a card cannot be
      // dismissed as opened while its request is unanswered.
      if (!pending || pending->answer || pending->notice_id != notice_id) return std::nullopt;
      // The request is used up even if the card is no longer the visible one.
      pending.reset();
      if (!s.card_visible() || s.notices.current()->notice_id != notice_id) return std::nullopt;
    }
    // Other reasons come straight here and need no pending request.
    removed = s.dismiss_card(notice_id);
    if (!removed) return std::nullopt;
    frame = s.frame();
  }
  if (auto sent = web::dispatch_frame(capsule_, frame, web::FrameDelivery::Apply); !sent)
    log::warn(kTarget, "failed to advance Voice Bar notice queue",
              {{"error", sent.error().message()}, {"notice_id", notice_id}});
  return static_cast<std::uint8_t>(*removed);
}

bool CapsuleBar::has_notice(std::uint64_t notice_id) {
  std::lock_guard lock(capsule_->mutex);
  return capsule_->state.notices.find(notice_id) != nullptr;
}

// Does not ask card_visible(), so it tells which card is current and not whether the page shows
// it.
bool CapsuleBar::is_current_notice(std::uint64_t notice_id) {
  std::lock_guard lock(capsule_->mutex);
  const auto& current = capsule_->state.notices.current();
  return current && current->notice_id == notice_id;
}

// Gives a copy that stays valid after unlocking. A card copied successfully gives none, while one
// whose copy failed can be tried again.
std::optional<CardResult> CapsuleBar::current_result(std::uint64_t card_id) {
  std::lock_guard lock(capsule_->mutex);
  const auto& current = capsule_->state.notices.current();
  if (!current || current->notice_id != card_id || current->card.copy_succeeded || !current->card.result_text)
    return std::nullopt;
  return CardResult{current->card.session_id.value_or(""), *current->card.result_text, current->card.result_in_history};
}

// Success is final: once copy_succeeded is set, later outcomes are ignored. A failure may still
// turn into success.
void CapsuleBar::mark_current_result_copy_outcome(std::uint64_t card_id, bool success) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    auto& current = s.notices.current();
    if (!current || current->notice_id != card_id || current->kind != NoticeKind::RecognitionResult ||
        current->card.copy_succeeded)
      return;
    current->card.copy_failed = !success;
    current->card.copy_succeeded = success;
    s.advance_generation();
    frame = s.frame();
  }
  if (auto sent = web::dispatch_frame(capsule_, frame, web::FrameDelivery::Apply); !sent)
    log::warn(kTarget, "failed to update Voice Bar result card",
              {{"error", sent.error().message()}, {"notice_id", card_id}});
  if (!success || !rt::Runtime::try_current()) return;
  // The capsule and the id are parameters and not captures: parameters live in the coroutine
  // frame, while captures would die with the lambda before the sleep ends.
  auto close = [](std::weak_ptr<Capsule> weak, std::uint64_t id) -> rt::Task<void> {
    co_await rt::sleep(std::chrono::seconds(1));
    auto c = weak.lock();
    if (!c) co_return;
    VoiceBarFrame closed;
    {
      std::lock_guard lock(c->mutex);
      // Within that second the card may have been dismissed or replaced; then nothing is removed
      // and no frame is sent.
      if (!c->state.remove_copied_result(id)) co_return;
      closed = c->state.frame();
    }
    if (auto sent = web::dispatch_frame(c, closed, web::FrameDelivery::Apply); !sent)
      log::warn(kTarget, "failed to close copied Voice Bar result", {{"error", sent.error().message()}, {"notice_id", id}});
  };
  (void)rt::spawn(close(capsule_, card_id));
}

namespace {

// Restored, shown and focused, then the event: to the main window with a request id, else to
// every page with null. Main thread.
bool surface_on_main(const shell::App& app, std::string_view event, std::optional<Uuid> request) {
  // A failure to restore or focus is only logged. A missing window, a failed show or a failed
  // event returns false, so the caller can report that the view did not open.
  auto main = app.window(kMainLabel);
  if (!main) {
    log::warn(kTarget, "cannot open Voice Bar destination: main window is unavailable", {{"event", event}});
    return false;
  }
  if (auto restored = main->unminimize(); !restored)
    log::warn(kTarget, "failed to restore main window for Voice Bar destination",
              {{"error", restored.error().message()}, {"event", event}});
  if (auto shown = main->show(); !shown) {
    log::warn(kTarget, "failed to show main window for Voice Bar destination",
              {{"error", shown.error().message()}, {"event", event}});
    return false;
  }
  if (auto focused = main->focus(); !focused)
    log::warn(kTarget, "failed to focus main window for Voice Bar destination",
              {{"error", focused.error().message()}, {"event", event}});
  auto emitted = request ? app.emit_to(kMainLabel, event, request->to_string()) : app.emit(event, nullptr);
  if (!emitted) {
    log::warn(kTarget, "failed to open Voice Bar destination", {{"error", emitted.error().message()}, {"event", event}});
    return false;
  }
  return true;
}

}  // namespace

// The event name is copied into a string, since the queued job may run after the caller's text is
// gone.
void CapsuleBar::emit_to_main_surface(std::string_view event) {
  (void)capsule_->window.queue_on_main([app = capsule_->app, event = std::string(event)] {
    (void)surface_on_main(app, event, std::nullopt);
  });
}

// The job runs later on the main thread, so it holds shared pointers and copies and needs nothing
// from the bar itself.
void CapsuleBar::open_card_surface(const Uuid& request_id, std::string_view event, std::uint64_t card_id) {
  auto job = [c = capsule_, bridge = bridge_, request_id, event = std::string(event), card_id] {
    bool valid = false;
    {
      std::lock_guard lock(c->mutex);
      const auto& s = c->state;
      // Checked when the job runs, not when it is queued: the card must still be visible and
      // current, and this very request still unanswered and within its deadline.
      valid = s.card_visible() && s.notices.current()->notice_id == card_id && s.pending_surface &&
              s.pending_surface->request_id == request_id && s.pending_surface->answer &&
              c->now() < s.pending_surface->deadline;
    }
    if (valid && surface_on_main(c->app, event, request_id)) {
      log::info(kTarget, "Voice Bar destination dispatched to the main window",
                {{"operation", "voice_bar_action"},
                 {"notice_id", card_id},
                 {"request_id", request_id.to_string()},
                 {"destination", event},
                 {"outcome", "destination_emitted"}});
      // On success the request stays pending; only failures are completed from here.
      return;
    }
    bridge->complete_card_surface(request_id, false);
  };
  // If the job cannot be queued, the request is completed as failed here so that it does not stay
  // open.
  if (!capsule_->window.queue_on_main(std::move(job))) bridge_->complete_card_surface(request_id, false);
}

// Shows the recording capsule on key-up, before the controller's own Recording view arrives. The
// lookups run without the mutex, so the armed release is copied first and compared again
// afterwards.
void CapsuleBar::present_native_shortcut_release() {
  auto& c = *capsule_;
  std::optional<ArmedRelease> armed;
  {
    std::lock_guard lock(c.mutex);
    if (!c.state.armed_release || c.state.release_announced) return;
    armed = c.state.armed_release;
  }
  auto record = c.env.released_press(armed->press_token, armed->pressed_at);
  if (!record) return;
  auto revision = c.env.account_revision();
  if (!revision) return;
  VoiceBarFrame frame;
  {
    std::lock_guard lock(c.mutex);
    auto& s = c.state;
    // Anything may have changed during the lookups: another account, another entry, or a Recording
    // view that was announced first. Transforms shortcuts do not start a recording view here.
    if (*revision != armed->account_revision || s.armed_release != armed || s.release_announced ||
        record->kind == platform::hotkey::ShortcutKind::Transforms)
      return;
    (void)s.notices.void_if(is_card_policy_kind);
    s.cards_suppressed = true;
    s.waveform_function = record->kind == platform::hotkey::ShortcutKind::Translation ? WaveformFunction::Translation
                          : record->kind == platform::hotkey::ShortcutKind::Assistant ? WaveformFunction::Assistant
                                                                                      : WaveformFunction::Dictation;
    s.translation_strip = record->kind == platform::hotkey::ShortcutKind::Translation;
    // A fresh meter stands in until show_recording_view brings the real one.
    s.view = view::Recording{std::make_shared<audio::AudioMeter>(), true};
    s.hide_delay = kHideAfterMotion;
    s.advance_generation();
    s.zero_levels();
    s.view_deadline.reset();
    s.sync_recording_status_notice(c.now());
    frame = s.frame();
    // From here set_view drops a late Starting view and treats the coming Recording view as
    // already announced.
    s.release_announced = true;
    web::request_recording_capsule_feedback(*c.env.keyboard, 0);
    quick_dock::capsule_slot::set_voice_in_progress(true);
  }
  // Measured from the record's press time, so it includes how long the key was held.
  const auto elapsed = std::chrono::duration_cast<Millis>(c.now() - record->pressed_at).count();
  log::info(kTarget, "full recording capsule requested after real key-up",
            {{"operation", "recording_startup"},
             {"stage", "capsule_show_request"},
             {"elapsed_ms", static_cast<std::int64_t>(elapsed)}});
  if (auto sent = web::dispatch_frame(capsule_, frame, web::FrameDelivery::Apply); !sent)
    log::warn(kTarget, "failed to reveal the released recording capsule", {{"error", sent.error().message()}});
}

// Returns whether the thread should keep the short interval. The first idle cycle still sends a
// frame and returns false; further idle ones stop early without a frame until something changes.
bool CapsuleBar::run_frame_cycle(bool woken) {
  auto& c = *capsule_;
  if (woken) present_native_shortcut_release();
  VoiceBarFrame frame;
  web::FrameDelivery mode;
  {
    std::lock_guard lock(c.mutex);
    auto& s = c.state;
    const auto now = c.now();
    // An armed release counts as work, so the short ticks go on while the key is held.
    const bool idle = std::holds_alternative<view::Hidden>(s.view) && !s.view_deadline && !s.notice &&
                      !s.notices.current() && !s.armed_release;
    if (idle && std::exchange(idle_sent_, true)) return false;
    if (!idle) idle_sent_ = false;
    // The end of a Success or Copied view. The delay is again taken from the old view before it
    // becomes Hidden.
    if (s.view_deadline && now >= *s.view_deadline) {
      s.hide_delay = hides_quickly(s.view) ? kHideAfterMotion : kHideAfterCard;
      s.view = view::Hidden{};
      s.waveform_function.reset();
      s.translation_strip = false;
      s.view_deadline.reset();
      s.advance_generation();
      frame = s.frame();
      mode = web::FrameDelivery::Apply;
    } else {
      const bool notice_changed = s.tick(now);
      frame = s.frame();
      // A recording needs a refresh each tick for its levels, and a notice while it shows or when
      // it has just changed.
      mode = frame.mode == "recording" || notice_changed || frame.notice ? web::FrameDelivery::Refresh
                                                                           : web::FrameDelivery::Idle;
    }
  }
  (void)web::dispatch_frame(capsule_, frame, mode);
  return !idle_sent_;
}

}  // namespace parlino::voice_bar
