// Stand-ins for the dictation controller's neighbours: each records the calls it gets, as short
// texts in one shared journal, and answers from what the test scripted.
#pragma once

#include <atomic>
#include <deque>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "asr/provider.h"
#include "assistant/service.h"
#include "context/target.h"
#include "delivery/delivery.h"
#include "dictionary/client.h"
#include "history/durability.h"
#include "keyboard/controller_port.h"
#include "onboarding/service.h"
#include "productivity_service/service.h"
#include "transforms/practice.h"
#include "session/controller.h"
#include "session/finishing.h"
#include "tray/termination.h"
#include "updates/service.h"
#include "voice_bar/voice_bar.h"

namespace parlino::test {

// The calls of every fake, in order.
class Journal {
 public:
  // Fakes are called from test and controller threads alike, so each append holds the lock. The
  // fakes here call this before taking their own mutex or without one, so the journal's lock is
  // not nested inside theirs; keep it so when adding a fake.
  void add(std::string entry) {
    std::lock_guard lock(m_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so a test can walk it while other threads go on
  // appending. The copy is a snapshot: entries added afterwards show up in the next call.
  std::vector<std::string> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }
  // Entries that start with `prefix`.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    // Filters a snapshot and leaves the lock to entries(). Locking m_ here as well would deadlock,
    // since std::mutex is not recursive. The temporary vector lives until the loop ends, so the
    // references into it stay valid.
    for (auto& e : entries())
      if (e.starts_with(prefix)) out.push_back(e);
    return out;
  }
  // Compares the whole entry, unlike with_prefix: with "bar.begin_session r1" in the journal,
  // asking for "bar.begin_session" answers false.
  bool contains(std::string_view entry) const {
    for (auto& e : entries())
      if (e == entry) return true;
    return false;
  }
  // Forgets what was journalled so far, so a test can set up a state first and then check just the
  // calls that follow.
  void clear() {
    std::lock_guard lock(m_);
    entries_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> entries_;
};

// The voice bar as a call log plus a small register of cards. Most calls just leave a "bar.*"
// line; cards also get an id and stay registered in notices_ until they are dismissed, dropped or
// replaced by a result card. Page actions travel through a channel whose sending half the test
// gets from action_sender().
class FakeVoiceBar final : public voice_bar::VoiceBar {
 public:
  explicit FakeVoiceBar(std::shared_ptr<Journal> journal) : j_(std::move(journal)) {
    auto [tx, rx] = rt::channel<voice_bar::VoiceBarAction>();
    action_tx_.emplace(std::move(tx));
    actions_.emplace(std::move(rx));
  }

  // Hands the action receiver out once. A second call finds the optional empty and fails with
  // kActionsTaken.
  Result<voice_bar::ActionReceiver> take_actions() override {
    if (!actions_) return fail(voice_bar::kActionsTaken);
    auto rx = std::move(*actions_);
    // Moving from the receiver leaves the optional engaged, so without this reset a second call
    // would hand out a moved-from receiver instead of failing.
    actions_.reset();
    return rx;
  }
  rt::Sender<std::monostate> frame_request_sender() override { return frames_.first; }
  void begin_recording_entry(rt::Clock::time_point) override { j_->add("bar.begin_recording_entry"); }
  void begin_session(const std::string& id) override { j_->add("bar.begin_session " + id); }
  void show_starting() override { j_->add("bar.show_starting"); }
  void arm_recording_release(std::uint64_t family_id, rt::Clock::time_point, std::uint64_t) override {
    j_->add(fmt::format("bar.arm_recording_release {}", family_id));
  }
  void forget_view() override {}
  void show_recording_view(std::shared_ptr<audio::AudioMeter>, bool after_tap) override {
    j_->add(fmt::format("bar.show_recording_view {}", after_tap));
  }
  void set_finish_hint(bool show) override { j_->add(fmt::format("bar.set_finish_hint {}", show)); }
  void show_hands_free(const std::string& display) override { j_->add("bar.show_hands_free " + display); }
  void set_waveform_function(std::optional<std::uint8_t> f) override {
    // fmt prints a std::uint8_t as a number and not as a character, so a value of 3 gives
    // "bar.waveform 3", and no value gives "bar.waveform none".
    j_->add(f ? fmt::format("bar.waveform {}", *f) : std::string("bar.waveform none"));
  }
  void set_translation_strip(bool on) override { j_->add(fmt::format("bar.translation_strip {}", on)); }
  void hide() override { j_->add("bar.hide"); }
  void continue_assistant_organizing(std::uint64_t run_id) override {
    j_->add(fmt::format("bar.assistant_organizing {}", run_id));
  }
  void show_success() override { j_->add("bar.show_success"); }
  void show_copied() override { j_->add("bar.show_copied"); }
  void set_notice(std::string_view id) override { j_->add(fmt::format("bar.set_notice {}", id)); }
  void show_error(failure::VoiceFailure kind) override {
    j_->add(fmt::format("bar.show_error {}", failure::code(kind)));
  }
  void show_recording_limit(std::uint64_t s) override { j_->add(fmt::format("bar.recording_limit {}", s)); }
  void show_connection_status(const locale::LocalizedMessage& m) override { j_->add("bar.connection_status " + m.id()); }
  void clear_connection_status() override { j_->add("bar.clear_connection_status"); }
  void show_processing() override { j_->add("bar.show_processing"); }
  void show_processing_view(std::uint8_t view, std::optional<std::string> key) override {
    j_->add(fmt::format("bar.processing_view {} {}", view, key.value_or("none")));
  }
  void publish_status(const locale::LocalizedMessage& m) override { j_->add("bar.publish_status " + m.id()); }
  void set_retry_recording_task(std::optional<std::string> id) override {
    j_->add("bar.retry_task " + id.value_or("none"));
  }
  void invalidate_session_notices(const std::string& id) override { j_->add("bar.invalidate_session_notices " + id); }
  void invalidate_notice(std::string_view id) override { j_->add(fmt::format("bar.invalidate_notice {}", id)); }
  // Registers a new card and makes it current. Cards shown earlier stay in notices_, so has_notice
  // still finds them; they merely stop being current. The journal line carries kind and card but
  // not the id, which the caller learns from the return value.
  std::uint64_t show_notice_card_replacing(std::uint8_t kind, std::string_view card) override {
    j_->add(fmt::format("bar.card {} {}", kind, card));
    std::lock_guard lock(m_);
    // Ids count up from 1 and are shared with the result cards, so 0, the initial current_,
    // matches no card.
    const auto id = ++next_notice_;
    notices_[id] = kind;
    current_ = id;
    return id;
  }
  // Shows a result as a new card with a new id, even when it replaces one. With card 3 as the
  // latest and replaces=3, card 3 leaves notices_, and card 4 is registered and becomes current.
  // Replacing an id that is already gone is harmless: erase then does nothing.
  std::uint64_t show_result_card(std::string_view reason, const voice_bar::CardResult& result,
                                 std::optional<std::uint64_t> replaces) override {
    j_->add(fmt::format("bar.result_card {} {} replaces={}", reason, result.text,
                        replaces ? std::to_string(*replaces) : std::string("none")));
    std::lock_guard lock(m_);
    const auto id = ++next_notice_;
    if (replaces) notices_.erase(*replaces);
    notices_[id] = voice_bar::kNoticeResult;
    results[id] = result;
    current_ = id;
    return id;
  }
  void update_voice_finish_failure(std::uint64_t id, const failure::FailurePrompt& prompt) override {
    j_->add(fmt::format("bar.update_failure {} {}", id, prompt.kept));
  }
  std::shared_ptr<const voice_bar::VoiceFinishCancel> voice_finish_cancel() const override { return cancel; }
  // Journals the request even when the card is gone, so the line proves the call and not a
  // dismissal. The return value tells them apart: the card's kind the first time, nothing on a
  // repeat.
  std::optional<std::uint8_t> dismiss_notice_for_request(std::uint64_t id, std::uint8_t) override {
    j_->add(fmt::format("bar.dismiss_notice {}", id));
    std::lock_guard lock(m_);
    auto it = notices_.find(id);
    if (it == notices_.end()) return std::nullopt;
    // The kind is copied out before the erase, which invalidates the iterator.
    auto kind = it->second;
    notices_.erase(it);
    return kind;
  }
  bool has_notice(std::uint64_t id) override {
    std::lock_guard lock(m_);
    return notices_.contains(id);
  }
  // Current means the latest card shown and still registered. After cards 1 and 2, dismissing 2
  // leaves no current card: current_ remains 2, which is no longer registered, and card 1 does not
  // take its place.
  bool is_current_notice(std::uint64_t id) override {
    std::lock_guard lock(m_);
    return current_ == id && notices_.contains(id);
  }
  void emit_to_main_surface(std::string_view event) override { j_->add(fmt::format("bar.main_surface {}", event)); }
  void open_card_surface(const Uuid&, std::string_view event, std::uint64_t card_id) override {
    j_->add(fmt::format("bar.open_card_surface {} {}", event, card_id));
  }
  void open_surface(std::string_view event) override { j_->add(fmt::format("bar.open_surface {}", event)); }
  bool dismiss_sign_in_notice() override {
    j_->add("bar.dismiss_sign_in_notice");
    return false;
  }
  // Looks in `results`, not in notices_. Dismissing, dropping or replacing a card leaves its
  // result there, so the text can still be asked for by the old id.
  std::optional<voice_bar::CardResult> current_result(std::uint64_t card_id) override {
    std::lock_guard lock(m_);
    auto it = results.find(card_id);
    if (it == results.end()) return std::nullopt;
    return it->second;
  }
  void mark_current_result_copy_outcome(std::uint64_t card_id, bool success) override {
    j_->add(fmt::format("bar.copy_outcome {} {}", card_id, success));
  }
  // The results the cards offer, by card id.
  std::map<std::uint64_t, voice_bar::CardResult> results;
  // Set as the page's action thread would.
  std::shared_ptr<voice_bar::VoiceFinishCancel> cancel = std::make_shared<voice_bar::VoiceFinishCancel>();

  // The card disappears without an answer.
  void drop_notice(std::uint64_t id) {
    std::lock_guard lock(m_);
    notices_.erase(id);
  }
  // Returns a copy of the sender. The bar keeps its own, so the action channel stays open after
  // the test lets its copy go.
  rt::Sender<voice_bar::VoiceBarAction> action_sender() { return *action_tx_; }

 private:
  std::shared_ptr<Journal> j_;
  // Both halves are kept, so senders handed out by frame_request_sender() still have a receiver,
  // though nothing here reads the requests.
  std::pair<rt::Sender<std::monostate>, rt::Receiver<std::monostate>> frames_ = rt::channel<std::monostate>();
  std::optional<rt::Sender<voice_bar::VoiceBarAction>> action_tx_;
  std::optional<voice_bar::ActionReceiver> actions_;
  std::mutex m_;
  std::map<std::uint64_t, std::uint8_t> notices_;
  std::uint64_t next_notice_ = 0;
  std::uint64_t current_ = 0;
};

// The keyboard engine as a script: presses are valid, releases seen and keys held as the test says.
class FakeKeyboard final : public keyboard::ControllerPort {
 public:
  explicit FakeKeyboard(std::shared_ptr<Journal> journal) : j_(std::move(journal)) {}

  // The mutable state, guarded by `m`. It sits behind a shared_ptr so that a test holding a copy
  // can still read and change it after the fake has been destroyed.
  struct Script {
    std::mutex m;
    std::optional<rt::Sender<keyboard::KeyboardEvent>> events;
    std::vector<std::string> applied;  // "voice|assistant|translation"
    std::set<std::uint64_t> invalid_presses;
    std::map<std::uint64_t, keyboard::ShortcutDecision> releases;   // by family id
    std::map<std::uint64_t, keyboard::ShortcutDecision> decisions;  // by family id
    bool keys_held = false;
    bool trusted = true;
    bool capture_refused = false;
    bool capture_busy = false;                    // the recording's claim on the capture
    std::optional<std::uint64_t> assistant_latch;  // the latched assistant family
    std::optional<std::string> account;
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();

  Result<void> apply_saved_hotkeys(std::string_view voice, std::string_view assistant,
                                   std::string_view translation) override {
    std::lock_guard lock(script->m);
    // Records the settings here and not in the journal. For "A", "B" and "C" the entry is "A|B|C";
    // each application adds one entry, so repeated applications can be counted.
    script->applied.push_back(fmt::format("{}|{}|{}", voice, assistant, translation));
    return {};
  }
  // Opens a fresh channel and keeps its sender for send(). Starting again replaces the sender, so
  // later events go to the newest receiver.
  Result<rt::Receiver<keyboard::KeyboardEvent>> start() override {
    auto [tx, rx] = rt::channel<keyboard::KeyboardEvent>();
    std::lock_guard lock(script->m);
    script->events.emplace(std::move(tx));
    // A structured binding is not moved implicitly on return, so the std::move is needed to hand
    // over the receiver itself.
    return std::move(rx);
  }
  void set_frame_request_sender(rt::Sender<std::monostate>) override {}
  void set_hotkey_enabled(bool enabled) override { j_->add(fmt::format("keyboard.set_hotkey_enabled {}", enabled)); }
  bool trusted() override {
    std::lock_guard lock(script->m);
    return script->trusted;
  }
  void set_diagnostic_account(std::optional<std::string_view> account, std::uint64_t) override {
    std::lock_guard lock(script->m);
    // Copies the text into an owned string, because the view is only sure to be valid during the
    // call.
    script->account = account ? std::optional<std::string>(std::string(*account)) : std::nullopt;
  }
  std::string configured_hotkey_display() override { return "Right Alt"; }
  std::optional<std::string> configured_translation_hotkey_display() override { return "Right Alt + Right Shift"; }
  Uuid diagnostic_event_id(keyboard::Instant) override { return Uuid{}; }
  // Presses are valid unless the test lists their id in invalid_presses, so an ordinary scenario
  // needs no scripting. The second argument plays no part.
  bool is_shortcut_press_valid(std::uint64_t press_id, std::uint64_t) override {
    std::lock_guard lock(script->m);
    return !script->invalid_presses.contains(press_id);
  }
  // Looks the decision up by family and ignores the press id. Reading does not use it up: the same
  // answer comes back until the test changes it, and no entry means undecided.
  std::optional<keyboard::ShortcutDecision> finalize_shortcut_press(std::uint64_t, std::uint64_t family_id) override {
    std::lock_guard lock(script->m);
    auto it = script->decisions.find(family_id);
    if (it == script->decisions.end()) return std::nullopt;
    return it->second;
  }
  std::optional<keyboard::ShortcutDecision> latest_family_decision(std::uint64_t family_id) override {
    // The 0 is a filler for the press id, which the lookup ignores. The lock is taken in there, so
    // it must not be held here.
    return finalize_shortcut_press(0, family_id);
  }
  void commit_recording_shortcut(std::uint64_t press_id) override {
    j_->add(fmt::format("keyboard.commit_recording_shortcut {}", press_id));
  }
  // An entry in `releases` means the family's release was seen; without one the answer is empty.
  // The instant is not compared, so a release scripted in advance counts as seen at once.
  std::optional<keyboard::ShortcutDecision> native_recording_release(std::uint64_t family_id, keyboard::Instant) override {
    std::lock_guard lock(script->m);
    auto it = script->releases.find(family_id);
    if (it == script->releases.end()) return std::nullopt;
    return it->second;
  }
  bool try_begin_recording_capture() override {
    std::lock_guard lock(script->m);
    // A refusal leaves capture_busy as it was. The claim depends on capture_refused alone, so
    // asking while already busy succeeds again.
    if (script->capture_refused) return false;
    script->capture_busy = true;
    return true;
  }
  void end_recording_capture() override {
    std::lock_guard lock(script->m);
    script->capture_busy = false;
  }
  // Marks the capture busy without looking at capture_refused: that flag affects new claims, not a
  // resumed one.
  void resume_recording_capture() override {
    std::lock_guard lock(script->m);
    script->capture_busy = true;
  }
  void set_assistant_latch(std::optional<std::uint64_t> family) override {
    std::lock_guard lock(script->m);
    script->assistant_latch = family;
  }
  void forget_capsule_announcement() override {}
  // The two signal counters are atomics outside the script, so signalling and reading them needs
  // no lock. Compare two readings to see whether a signal came in between.
  void signal_enter() override { ++enters_; }
  void signal_voice_session() override { ++voice_sessions_; }
  std::uint64_t enter_signals() const override { return enters_; }
  std::uint64_t voice_session_signals() const override { return voice_sessions_; }
  bool onboarding_event_stale(keyboard::Instant) override { return false; }
  bool family_keys_held(const keyboard::MatchedHotkey&) override {
    std::lock_guard lock(script->m);
    return script->keys_held;
  }
  bool keys_down(const keyboard::MatchedHotkey& h) override { return family_keys_held(h); }
  std::string context_id() override { return "context"; }
  void recording_stop_feedback() override {}
  void announce_capsule() override {}

  // Needs an open channel: call it after start() and before close(), since the sender is used
  // without a check.
  void send(keyboard::KeyboardEvent event) {
    std::lock_guard lock(script->m);
    script->events->send(std::move(event));
  }
  void close() {
    std::optional<rt::Sender<keyboard::KeyboardEvent>> closing;
    {
      std::lock_guard lock(script->m);
      // The swap leaves the script without a sender, so a second close() does nothing. After the
      // swap the local variable owns the sender and drops it at the end of the function.
      closing.swap(script->events);
    }
    // Dropped after the lock: the channel's end may end the controller, and with it this fake.
  }

 private:
  std::shared_ptr<Journal> j_;
  std::atomic<std::uint64_t> enters_{0}, voice_sessions_{0};
};

// The speech provider: keeps each started session's audio receiver for the test to read.
class FakeAsrProvider final : public asr::AsrProvider {
 public:
  FakeAsrProvider(std::shared_ptr<Journal> j, asr::lease::LeaseManager leases)
      : j_(std::move(j)), leases_(std::move(leases)) {}
  const asr::lease::LeaseManager& lease_manager() const override { return leases_; }
  void set_languages(std::vector<std::string>) override {}
  // Each session's task ends with what `finals[recording_id]` is sent (an error when it is dropped).
  std::unique_ptr<asr::AsrSessionHandle> start_session_with_cleanup_context(asr::SessionStartRequest r) override {
    j_->add(fmt::format("asr.start {} {}", r.recording_id, r.purpose));
    auto [final_tx, final_rx] = rt::channel<std::unique_ptr<Result<asr::AsrTranscript>>>();
    // The task ends with what was delivered, or without a final when cancelled.
    auto body = [](rt::Receiver<std::unique_ptr<Result<asr::AsrTranscript>>> rx,
                   std::shared_ptr<asr::SessionCancellation> cancel) -> rt::Task<Result<asr::AsrTranscript>> {
      using namespace boost::asio::experimental::awaitable_operators;
      // Waits for whichever comes first, the final or the cancellation; the other wait is
      // cancelled. The result is a variant in which index 0 holds what the channel gave.
      auto first = co_await (rx.recv() || cancel->wait());
      auto* ended = std::get_if<0>(&first);
      // Two cases end here: the cancellation came first (no index 0), or the channel closed with
      // nothing in it (an empty optional). Both become the same error.
      if (!ended || !*ended) co_return fail("speech task ended without a final");
      // Three steps of dereferencing: the pointer from get_if, the optional from the channel, and
      // the unique_ptr around the Result.
      co_return std::move(***ended);
    };
    // Held until the handle is built, so deliver() and fail_task() cannot see a half-registered
    // session.
    std::lock_guard lock(m);
    // Takes over the request's audio receiver. The shared_ptr lets a test copy it out and go on
    // reading audio without holding `m`.
    audio[r.recording_id] = std::make_shared<audio::EventReceiver>(std::move(r.audio_events));
    cleanup_captures.insert_or_assign(r.recording_id, r.cleanup_capture);
    finals.insert_or_assign(r.recording_id, std::move(final_tx));
    auto snapshot = std::make_shared<asr::SharedSnapshot>(false);
    asr::AsrFeedback feedback(snapshot);
    feedbacks.insert_or_assign(r.recording_id, feedback);
    auto cancellation = std::make_shared<asr::SessionCancellation>();
    cancellations.insert_or_assign(r.recording_id, cancellation);
    // The waiting task, the `cancellations` map and the handle share one cancellation object, so
    // cancelling through any of them ends the task. Moving `cancellation` in the same argument
    // list is fine: std::move is just a cast here, and the pointer is taken later, inside
    // make_unique, after the task got its copy.
    return std::make_unique<asr::AsrSessionHandle>(r.metrics, feedback, rt::spawn(body(std::move(final_rx), cancellation)),
                                                   std::move(cancellation), nullptr);
  }
  // Delivers the final of a session's task.
  void deliver(const std::string& recording_id, asr::AsrTranscript transcript) {
    std::lock_guard lock(m);
    finals.at(recording_id).send(std::make_unique<Result<asr::AsrTranscript>>(std::move(transcript)));
  }
  // Ends a session's task with a failure of `kind`.
  void fail_task(const std::string& recording_id, failure::VoiceFailure kind) {
    std::lock_guard lock(m);
    finals.at(recording_id).send(std::make_unique<Result<asr::AsrTranscript>>(fail(kind)));
  }
  std::mutex m;
  std::map<std::string, std::shared_ptr<audio::EventReceiver>> audio;
  std::map<std::string, rt::Sender<std::unique_ptr<Result<asr::AsrTranscript>>>> finals;
  std::map<std::string, asr::AsrFeedback> feedbacks;
  std::map<std::string, std::shared_ptr<asr::SessionCancellation>> cancellations;
  std::map<std::string, std::optional<context::cleanup::CleanupContextCapture>> cleanup_captures;

 private:
  std::shared_ptr<Journal> j_;
  asr::lease::LeaseManager leases_;
};

// The finishing: a hand-over journals the stop's reason (its metrics label) and whether the text
// goes to the clipboard, and lets the stopped recording go.
class FakeFinishing final : public session::VoiceFinishing {
 public:
  explicit FakeFinishing(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  session::FinishUpdateReceiver& updates() override { return updates_.second; }
  std::optional<rt::Clock::time_point> deadline() const override { return std::nullopt; }
  bool running() const override { return running_; }
  bool late_result_waiting() const override { return false; }
  rt::Task<void> finish(session::FinishHost&, session::StoppedRecording stopped) override {
    // The label is read from the session's metrics, so it has to be set before the hand-over;
    // otherwise the line says "none". A labelled stop X to the clipboard reads "finish.finish X
    // true".
    j_->add(fmt::format("finish.finish {} {}", stopped.session.metrics.label_value("stop_reason").value_or("none"),
                        stopped.force_clipboard));
    co_return;
  }
  void cancel_stale_voice_finishes(session::FinishHost&) override {}
  void expire_voice_finish(session::FinishHost&, rt::Clock::time_point) override {}
  rt::Task<void> apply_voice_finish(session::FinishHost&, session::VoiceFinishUpdate u) override {
    j_->add("finish.apply " + session::update_task_id(u));
    co_return;
  }
  void stop_voice_finishes(session::FinishHost&) override { j_->add("finish.stop_voice_finishes"); }
  void end_cancelled_voice_finish(session::FinishHost&) override { j_->add("finish.end_cancelled"); }
  void cancel_voice_finish_action(session::FinishHost&, const std::string& task_id) override {
    j_->add("finish.cancel " + task_id);
  }
  rt::Task<Result<void>> retry_finished_voice(session::FinishHost&, std::uint64_t card_id) override {
    j_->add(fmt::format("finish.retry {}", card_id));
    co_return Result<void>();
  }
  void dismiss_voice_finish_result(session::FinishHost&, std::uint64_t card_id) override {
    j_->add(fmt::format("finish.dismiss_result {}", card_id));
  }
  rt::Task<bool> voice_finish_copy_is_current(session::FinishHost&, std::uint64_t card_id) override {
    // With no current_card the comparison is false for any id, so copies count as outdated until
    // the test names a card.
    co_return current_card == card_id;
  }
  void supersede_voice_finish_cards(session::FinishHost&) override {}
  void update_voice_finish_stage(session::FinishHost&, const asr::parlino::SessionAsrEvent&) override {}
  std::optional<std::uint64_t> current_card;
  bool running_ = false;

 private:
  std::shared_ptr<Journal> j_;
  // The sender stays in this private pair, so the receiver from updates() neither gets an update
  // nor sees its channel close.
  std::pair<rt::Sender<session::VoiceFinishUpdate>, session::FinishUpdateReceiver> updates_ =
      rt::channel<session::VoiceFinishUpdate>();
};

// The recording store: it journals calls as "db.*" and "stats.*" and answers from public flags. It
// remembers two things itself, the application recorded per id and the fingerprint of each
// committed task. Methods that first go through started() can be intercepted with on_start_call.
class FakeDurability final : public history::RecordingDurability {
 public:
  explicit FakeDurability(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  Result<void> finalize_session(const std::string& id, const history::SessionOutcome& o) override {
    started("finalize_session");
    j_->add(fmt::format("db.finalize {} {} {} {}", id, o.target_application, o.delivery_method, o.status));
    return {};
  }
  Result<void> set_session_failure(const std::string& id, std::string_view stage, std::string_view code,
                                   std::string_view) override {
    started("set_session_failure");
    j_->add(fmt::format("db.failure {} {} {}", id, stage, code));
    return {};
  }
  Result<bool> save_audio_session_for_owner(const std::string& id, const std::string& app,
                                            std::span<const std::int16_t> samples) override {
    started("save_audio_session_for_owner");
    j_->add(fmt::format("db.save_audio {} {}", id, app));
    // The attempt is journalled before the scripted failure, so the "db.save_audio" line appears
    // in both cases.
    if (fail_audio_save) return fail("disk full");
    // Empty audio is not an error: the answer is a successful false, meaning nothing was saved.
    return !samples.empty();
  }
  Result<void> discard_capture_recovery(const std::string& id) override {
    started("discard_capture_recovery");
    j_->add("db.discard_capture " + id);
    return {};
  }
  Result<void> save_recording_selection(const std::string& id, const std::string&, const output_mode::OutputSelection&,
                                        std::string_view kind) override {
    started("save_recording_selection");
    j_->add(fmt::format("db.selection {} {}", id, kind));
    return {};
  }
  Result<std::optional<std::filesystem::path>> begin_capture_recovery(const std::string& id, const std::string&,
                                                                      const std::string& app,
                                                                      const output_mode::OutputSelection&) override {
    started("begin_capture_recovery");
    j_->add(fmt::format("db.spool {} {}", id, app));
    // The wrapped empty optional means success without a recovery file, which is different from a
    // failed Result.
    return std::optional<std::filesystem::path>();
  }
  Result<void> complete_capture_writer(const std::string&) override { return {}; }
  Result<void> record_target_application(const std::string& id, const platform::ApplicationIdentity& app) override {
    std::lock_guard lock(applications_m_);
    // Leaves no journal line; tests read it back through application(). Recording the same id
    // again replaces the earlier application.
    applications_.insert_or_assign(id, app);
    return {};
  }
  Result<void> ensure_recording_owner(const std::string&, const std::string&) override { return {}; }
  Result<void> retarget_recording_selection(const std::string& id, const std::string&,
                                            const output_mode::OutputSelection&, std::string_view kind) override {
    j_->add(fmt::format("db.retarget {} {}", id, kind));
    return {};
  }
  // Walks through the scripted outcomes in a fixed order: a stale request is skipped, then
  // fail_commit, then commit_answer, then the real bookkeeping. The first that applies wins, so
  // fail_commit beats commit_answer, and a request that has gone stale beats both.
  Result<history::VoiceFinalCommit> commit_retained_voice_final_with_error(
      const history::RetainedVoiceFinal& f, const std::optional<history::VoiceFinalError>& error,
      const std::function<bool()>& still_current) override {
    j_->add(fmt::format("db.commit {} {} {} raw={} clean={} claim={} version={} error={}", f.session_id, f.task_id,
                        history::final_status_name(f.status), f.raw_text, f.final_text, f.claim_auto_delivery,
                        f.append_output_version, error ? error->processing_stage + "/" + error->error_code : "none"));
    using Kind = history::VoiceFinalCommit::Kind;
    if (!still_current()) return history::VoiceFinalCommit{Kind::Skipped};
    if (during_commit) during_commit();
    // Asked again because during_commit may have made the request stale, for example by cancelling
    // it. Without the second question such a change would still end in a commit.
    if (!still_current()) return history::VoiceFinalCommit{Kind::Skipped};
    if (fail_commit) return fail("database is locked");
    // A scripted answer returns before the bookkeeping, so the task is not remembered. Clearing it
    // later makes the next commit of that task a fresh one.
    if (commit_answer) return *commit_answer;
    // A task commits once: the same result again is AlreadyCommitted, another one a conflict.
    const auto fingerprint = history::voice_finish::final_fingerprint(f);
    std::lock_guard lock(commits_m_);
    // try_emplace leaves an existing fingerprint alone. Task t committed with result A is
    // Committed; A again finds an equal fingerprint and is AlreadyCommitted; B differs and fails,
    // with A still stored.
    auto [it, fresh] = commits_.try_emplace(std::string(f.task_id), fingerprint);
    if (!fresh) {
      if (it->second != fingerprint) return fail("conflicting result for a saved voice task");
      return history::VoiceFinalCommit{Kind::AlreadyCommitted};
    }
    // The second value passes on whether automatic delivery was claimed, as the request asked.
    return history::VoiceFinalCommit{Kind::Committed, f.claim_auto_delivery};
  }
  Result<bool> begin_voice_finish_attempt(const std::string&, const std::string& id, const std::optional<std::string>&,
                                          const std::string& next) override {
    j_->add(fmt::format("db.attempt {} {}", id, next));
    // The error comes before the claim, so fail_attempt hides claim_attempt. A false claim is a
    // successful answer that refuses, not a failure.
    if (fail_attempt) return fail("database is locked");
    return claim_attempt;
  }
  Result<bool> mark_voice_finish_timeout(const std::string&, const std::string& id, const std::string& op,
                                         const output_mode::OutputSelection&) override {
    j_->add(fmt::format("db.timeout {} {}", id, op));
    return true;
  }
  Result<bool> voice_delivery_claim_current(const std::string&, const std::string&, const std::string&) override {
    return claim_current;
  }
  Result<bool> annotate_voice_delivery(const std::string&, const std::string& id, const std::string&,
                                       std::string_view method) override {
    j_->add(fmt::format("db.annotate {} {}", id, method));
    return true;
  }
  void cleanup_finalized_voice_capture(const std::string& id) override { j_->add("db.cleanup_finalized " + id); }
  Result<bool> owns_undiscarded_voice_recording(const std::string&, const std::string& id,
                                                const std::optional<std::string>& op) override {
    j_->add(fmt::format("db.owns {} {}", id, op.value_or("none")));
    return owns_recording;
  }
  Result<productivity::FrozenProductivity> productivity_snapshot(const std::string&) override {
    started("productivity_snapshot");
    // Built from the public fields at the moment of the call, so changing cleanup_mode or
    // frozen_snippets affects later snapshots.
    return productivity::FrozenProductivity{.cleanup_profile = {.message_style = productivity::MessageStyle::Formal,
                                                                .cleanup_mode = cleanup_mode,
                                                                .custom_cleanup_prompt = ""},
                                            .snippets = frozen_snippets};
  }
  // The cleanup mode of the writing toolkit a snapshot carries.
  productivity::CleanupMode cleanup_mode = productivity::CleanupMode::Cleanup;
  Result<bool> persist_recording_productivity(const std::string&, const std::string&,
                                              const productivity::FrozenProductivity&) override {
    // Reports to the hook but writes no journal line, so on_start_call is the way to observe this
    // call.
    started("persist_recording_productivity");
    return true;
  }
  Result<void> register_voice_task(const std::string& id) override {
    started("register_voice_task");
    j_->add("stats.register " + id);
    return {};
  }
  Result<void> set_voice_duration(const std::string& id, std::uint64_t ms) override {
    started("set_voice_duration");
    j_->add(fmt::format("stats.duration {} {}", id, ms));
    return {};
  }
  bool fail_audio_save = false;
  // Told of each call of a recording's start, confirmation, failed start and cancel, on the thread
  // that makes it.
  std::function<void(std::string_view)> on_start_call;
  // The snippet rules frozen on every new dictation.
  std::vector<productivity::SnippetRule> frozen_snippets;
  // The commit's answer; by default a fresh commit that claims what was asked. `during_commit` runs
  // between the two questions to `still_current`.
  std::optional<history::VoiceFinalCommit> commit_answer;
  std::function<void()> during_commit;
  bool fail_commit = false;
  bool claim_current = true;
  // A retry's claim of the recording: refused, failed; and whether the account still owns it.
  bool claim_attempt = true;
  bool fail_attempt = false;
  bool owns_recording = true;
  // The application recorded for `id` at its start; none when nothing was recorded.
  std::optional<platform::ApplicationIdentity> application(const std::string& id) const {
    std::lock_guard lock(applications_m_);
    auto it = applications_.find(id);
    return it == applications_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // Callers run this before their journal line and before reading their flags. A hook can
  // therefore still change the answer of the very call it is told about, such as by setting
  // fail_audio_save. It runs with none of this fake's locks held, so it may call application().
  void started(std::string_view call) const {
    if (on_start_call) on_start_call(call);
  }

  std::shared_ptr<Journal> j_;
  mutable std::mutex applications_m_;
  std::map<std::string, platform::ApplicationIdentity> applications_;
  std::mutex commits_m_;
  std::map<std::string, history::voice_finish::Fingerprint> commits_;
};

// The focused target and its selection as scripted; a selection read may take `read_time`; the
// next `failures` captures fail with `failure_kind`.
class FakeTargetCapture final : public context::TargetCapture {
 public:
  Result<context::TargetContext> capture() override {
    std::lock_guard lock(m);
    ++captures;
    // Scripted failures come first, even when a target is set. With failures = 2, two calls fail
    // and the third returns the target; `captures` then stands at 3, since failed attempts count
    // too.
    if (failures > 0) {
      --failures;
      return fail("no focused window");
    }
    if (!target) return fail("no focused element");
    return *target;
  }
  std::string error_kind(const Error& error) override {
    std::lock_guard lock(m);
    // Tells the two errors of capture() apart by their message, so this text must match the one
    // used there. The other error, and any foreign one, is "no_focus".
    return error.message() == "no focused window" ? failure_kind : "no_focus";
  }
  context::SelectionCapture resolve_for_replacement(const context::TargetContext&) override {
    // Sleeps before taking the lock, so the test can change the selection or script other answers
    // during a slow read; the read then returns the newest selection. read_time is read outside
    // the lock, so set it beforehand.
    std::this_thread::sleep_for(read_time);
    std::lock_guard lock(m);
    ++selection_reads;
    return selection;
  }
  bool still_same(const context::TargetContext&) override {
    std::lock_guard lock(m);
    return same;
  }
  // Answers `anchors` in turn, the last one again once they run out (none without any).
  std::optional<context::VoiceInsertionAnchor> observe_voice_insertion_anchor(const context::TargetContext&) override {
    std::lock_guard lock(m);
    ++anchor_reads;
    if (anchors.empty()) return std::nullopt;
    auto anchor = anchors.front();
    // Keeps the last anchor in the queue. With A and B scripted, the answers are A, B, B and so
    // on. An entry may itself be empty, which scripts an observation that finds no anchor.
    if (anchors.size() > 1) anchors.pop_front();
    return anchor;
  }
  context::CaptureFailureFingerprint capture_failure_fingerprint() override { return {true, "Finder"}; }
  // Ownership is decided by process id alone: a target with pid kOwnPid belongs to the
  // application, any other is foreign.
  bool is_own_application(const context::TargetContext& t) override { return t.pid == kOwnPid; }
  static constexpr std::uint32_t kOwnPid = 1;
  std::mutex m;
  std::optional<context::TargetContext> target;
  context::SelectionCapture selection;
  bool same = true;
  int selection_reads = 0;
  std::deque<std::optional<context::VoiceInsertionAnchor>> anchors;
  int anchor_reads = 0;
  std::chrono::milliseconds read_time{0};
  int failures = 0;
  std::string failure_kind = "external_focus_query_failed";
  int captures = 0;
};

// The practice run as scripted through `target`, which also supplies the phase. Calls that carry a
// target compare it with the current one where staleness matters. Publications are kept as text in
// published_, separate from the shared journal, and `m` guards the scripted and recorded state.
class FakeOnboarding final : public onboarding::OnboardingService {
 public:
  void set_dictation_busy(bool busy) override { dictation_busy = busy; }
  void resume_if_focused() override {}
  std::optional<onboarding::PracticeTarget> active_target() const override {
    std::lock_guard lock(m);
    return target;
  }
  std::optional<onboarding::PracticePhase> phase() const override {
    std::lock_guard lock(m);
    return target ? std::optional(target->phase) : std::nullopt;
  }
  bool is_target_current(const onboarding::PracticeTarget& t) const override {
    std::lock_guard lock(m);
    return target && *target == t;
  }
  bool is_busy() const override { return busy; }
  void set_busy(bool value) override {
    std::lock_guard lock(m);
    busy = value;
    // Keeps each value in order, repeats included, so a test can see a short busy phase that is
    // already over. Writing `busy` directly adds no mark.
    busy_marks_.push_back(value);
  }
  // Without an assistant the answer is false: a missing assistant counts as idle.
  bool assistant_busy() const override { return assistant && assistant->is_busy(); }
  std::shared_ptr<assistant::AssistantService> practice_assistant() const override { return assistant; }
  bool target_is_focused(const onboarding::PracticeTarget& t) const override {
    std::lock_guard lock(m);
    return focused && target && *target == t;
  }
  void record_shortcut(const onboarding::PracticeTarget& t, std::optional<std::string> shortcut) override {
    std::lock_guard lock(m);
    // Adds to published_ but not to task_ids_, as publish_held_keys does too. The two lists
    // therefore do not line up by index once shortcuts or held keys have been published.
    published_.push_back(fmt::format("{} shortcut_key {}", t.run_id, shortcut.value_or("none")));
  }
  void publish_held_keys(const onboarding::PracticeTarget& t, std::vector<std::string> keys) override {
    std::lock_guard lock(m);
    published_.push_back(fmt::format("{} held [{}]", t.run_id, fmt::join(keys, ",")));
  }
  std::optional<std::string> take_pending_selection(const onboarding::PracticeTarget& t) override {
    std::lock_guard lock(m);
    // A stale target gets nothing and leaves the selection in place for the current one.
    if (!target || *target != t) return std::nullopt;
    // Takes the selection and clears it in one step, so it is handed out once and a second call
    // gets nothing.
    return std::exchange(pending_selection, std::nullopt);
  }
  void publish(const onboarding::PracticeTarget& t, std::optional<std::string> task_id, std::string_view status,
               std::optional<std::string> result, std::optional<locale::LocalizedMessage> message) override {
    std::lock_guard lock(m);
    // Result and message are appended only when present: run r1 with status S and result Hi gives
    // "r1 S text=Hi". An empty result still adds " text=", so it can be told apart from none.
    std::string line = fmt::format("{} {}", t.run_id, status);
    if (result) line += " text=" + *result;
    if (message) line += " " + message->id();
    published_.push_back(std::move(line));
    task_ids_.push_back(std::move(task_id));
  }
  Result<nlohmann::json> state() const override { return nlohmann::json::object(); }
  // The task id of every publication, in order.
  std::vector<std::optional<std::string>> task_ids() const {
    std::lock_guard lock(m);
    return task_ids_;
  }
  std::vector<bool> busy_marks() const {
    std::lock_guard lock(m);
    return busy_marks_;
  }
  bool begin_selection_request(const onboarding::PracticeTarget& t, std::string request_id,
                               rt::OneshotSender<std::optional<std::string>> reply) override {
    std::lock_guard lock(m);
    // Checked before the old request is touched, so a stale target is refused and leaves a waiting
    // request alone.
    if (!target || *target != t) return false;
    // One request is kept at a time. Dropping the old one also destroys its reply sender, so it
    // goes unanswered by this fake.
    selection_request.reset();
    selection_request.emplace(std::move(request_id), std::move(reply));
    return true;
  }
  void end_selection_request(const std::string& request_id) override {
    std::lock_guard lock(m);
    // The id check keeps a late end of an older request from removing the newer one that replaced
    // it.
    if (selection_request && selection_request->first == request_id) selection_request.reset();
  }
  // The page answers the pending selection request; false without one.
  bool answer_selection(std::optional<std::string> text) {
    std::lock_guard lock(m);
    if (!selection_request) return false;
    // The result of the send is passed on, so having a request pending is not enough for true. The
    // request is used up either way.
    const bool sent = selection_request->second.send(std::move(text));
    selection_request.reset();
    return sent;
  }
  std::optional<std::pair<std::string, rt::OneshotSender<std::optional<std::string>>>> selection_request;
  // "run-id status" of every publication.
  std::vector<std::string> published() const {
    std::lock_guard lock(m);
    return published_;
  }
  std::atomic<bool> dictation_busy{false};
  std::atomic<bool> busy{false};
  mutable std::mutex m;
  std::optional<onboarding::PracticeTarget> target;
  bool focused = true;
  std::optional<std::string> pending_selection;
  // The practice runs' assistant; none: not available.
  std::shared_ptr<assistant::AssistantService> assistant;

 private:
  std::vector<std::string> published_;
  std::vector<std::optional<std::string>> task_ids_;
  std::vector<bool> busy_marks_;
};

// The rewrite toast: notes its calls ("toast.*"); `success_fails` makes the success toast fail.
class FakeTransforms final : public transforms::PracticeToast {
 public:
  explicit FakeTransforms(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  Result<void> toast_window() override {
    j_->add("toast.window");
    return {};
  }
  std::uint64_t begin_practice_processing() override {
    // Tokens start at 1 and rise with each begin, so an end or success line can be matched to the
    // begin that carries the same number.
    j_->add(fmt::format("toast.begin {}", ++token_));
    return token_;
  }
  void end_practice_processing(std::uint64_t token) override { j_->add(fmt::format("toast.end {}", token)); }
  Result<void> present_practice_success(const std::string& text, std::uint64_t token) override {
    j_->add(fmt::format("toast.success {} {}", text, token));
    // The call is journalled before the scripted failure, so a "toast.success" line shows the
    // attempt, not that the toast appeared.
    if (success_fails) return fail("toast window gone");
    return {};
  }
  std::atomic<bool> success_fails{false};

 private:
  std::shared_ptr<Journal> j_;
  std::atomic<std::uint64_t> token_{0};
};

// The toolkit's rewrite: notes each request ("rewrite.*") and answers with `answer` after `delay`.
class FakeRewrite final : public productivity_service::ToolkitPort {
 public:
  explicit FakeRewrite(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  rt::Task<Result<nlohmann::json>> state() override { co_return fail("no toolkit state in this fake"); }
  rt::Task<Result<std::string>> run_text_rewrite(std::optional<std::uint64_t> account_revision, std::string text,
                                                 std::optional<std::string> transform_id,
                                                 std::optional<std::string> instruction,
                                                 std::optional<std::string> request_id) override {
    // A missing revision is written as 0, so the line does not distinguish it from a real 0.
    // Request ids go to request_ids instead, which lets the line be compared without knowing them.
    j_->add(fmt::format("rewrite.request {} {} {} {}", account_revision.value_or(0), text, transform_id.value_or("none"),
                        instruction.value_or("none")));
    request_ids.push_back(request_id.value_or(""));
    if (delay > rt::Clock::duration::zero()) co_await rt::sleep(delay);
    // Read after the delay, so a test may still change the answer while the request is pending.
    co_return answer;
  }
  Result<std::string> answer = std::string("Polished text.");
  rt::Clock::duration delay{};
  std::vector<std::string> request_ids;

 private:
  std::shared_ptr<Journal> j_;
};

// The assistant as a list of calls of its own, not the shared journal. Opening a voice question
// hands out run numbers, settled selections are stored as values in `settled`, and `m` guards the
// recorded calls and the scripted runs. Methods that hold `m` must not call note(), which locks it
// too.
class FakeAssistant final : public assistant::AssistantService {
 public:
  bool is_busy() const override { return false; }
  bool blocks_app_update() const override { return false; }
  bool voice_generation_active(std::uint64_t run_id) const override {
    std::lock_guard lock(m);
    return generating.contains(run_id);
  }
  void cancel_pending_voice(std::uint64_t run_id) override { note(fmt::format("cancel_pending_voice {}", run_id)); }
  bool finish_voice(std::uint64_t run_id, bool cancelled, std::optional<std::string> text) override {
    // A cancelled finish is noted without its text, even if one was passed. The answer is
    // accept_question in both cases.
    note(cancelled ? fmt::format("finish_voice {} cancelled", run_id)
                   : fmt::format("finish_voice {} {}", run_id, text.value_or("")));
    return accept_question;
  }
  // What finish_voice answers for a question.
  std::atomic<bool> accept_question{true};
  void voice_error(std::uint64_t run_id, const locale::LocalizedMessage& message) override {
    note(fmt::format("voice_error {} {}", run_id, message.id()));
  }
  void attach_voice_parent_task(std::uint64_t run_id, const std::string& recording_id) override {
    note(fmt::format("attach_voice_parent_task {} {}", run_id, recording_id));
  }
  // The calls that tell the assistant something, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(m);
    return calls_;
  }
  mutable std::mutex m;
  // Runs that wait for their voice input.
  std::set<std::uint64_t> generating;
  std::optional<std::uint64_t> begin_followup_voice_with_selection(std::optional<assistant::QuestionSelection> selection) override {
    // Noted before the answer, so a refused follow-up shows up in calls() as well. Its run comes
    // from followup_run and does not advance next_run.
    note(fmt::format("begin_followup_voice_with_selection {}", selection ? selection->text : "none"));
    return followup_run;
  }
  std::optional<assistant::QuestionSelection> question_selection(std::uint64_t run_id) const override {
    std::lock_guard lock(m);
    const auto it = selections.find(run_id);
    return it == selections.end() ? std::nullopt : std::optional(it->second);
  }
  // The selections of the runs' questions.
  std::map<std::uint64_t, assistant::QuestionSelection> selections;
  // The run of an accepted follow-up; none refuses.
  std::optional<std::uint64_t> followup_run;

  Result<std::uint64_t> open_and_begin_voice(assistant::SelectionCapture selection, std::optional<std::string> app,
                                             std::optional<context::TargetContext> insert,
                                             std::optional<assistant::SelectionReplacement> replacement) override {
    // A refused opening returns before the note, so it leaves no call and uses up no run number.
    if (refuse_open) return fail("sign in to use the assistant");
    note(fmt::format("open {} {} {} {}", describe(selection), app.value_or("-"), insert ? "insert" : "no_insert",
                     replacement ? "replacement" : "no_replacement"));
    // Both ways of opening draw from this counter, so their runs never share a number: the first
    // opening gets 100, the next 101, whichever method it uses.
    return next_run++;
  }
  Result<std::uint64_t> open_and_begin_voice_awaiting_selection(std::optional<context::TargetContext> insert) override {
    if (refuse_open) return fail("sign in to use the assistant");
    note(fmt::format("open awaiting {}", insert ? "insert" : "no_insert"));
    return next_run++;
  }
  void settle_selection(std::uint64_t run_id, assistant::SelectionCapture selection, std::optional<std::string> app,
                        std::optional<assistant::SelectionReplacement> replacement) override {
    // Stores the values instead of noting a text, so tests can examine the replacement too.
    // Calling note() under this lock would deadlock.
    std::lock_guard lock(m);
    settled.push_back({run_id, std::move(selection), std::move(app), std::move(replacement)});
  }
  void close_on_escape() override { note("close_on_escape"); }
  Result<void> set_onboarding_run(std::optional<std::string> run_id) override {
    note("set_onboarding_run " + run_id.value_or("none"));
    return {};
  }
  Result<void> abandon_scope() override {
    note("abandon_scope");
    return {};
  }
  bool accepts_onboarding_card_focus(std::string_view run_id) override {
    note(fmt::format("accepts_onboarding_card_focus {}", run_id));
    return card_focus_accepted;
  }
  // What accepts_onboarding_card_focus answers.
  std::atomic<bool> card_focus_accepted{false};
  Result<void> emit_state() const override {
    note("emit_state");
    return {};
  }
  Result<nlohmann::json> cancel() override {
    note("cancel");
    return nlohmann::json(nullptr);
  }
  Result<void> close_current() override {
    note("close_current");
    return {};
  }
  static std::string describe(const assistant::SelectionCapture& s) {
    using Kind = assistant::SelectionCapture::Kind;
    switch (s.kind) {
      case Kind::Text: return "text:" + s.value;
      case Kind::Empty: return "empty";
      case Kind::NotCaptured: return "not_captured";
      case Kind::Unavailable: return "unavailable:" + s.value;
    }
    // Reached if `kind` holds none of the listed values. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "?";
  }
  struct Settled {
    std::uint64_t run_id;
    assistant::SelectionCapture selection;
    std::optional<std::string> app;
    std::optional<assistant::SelectionReplacement> replacement;
  };
  std::vector<Settled> settled;
  std::atomic<bool> refuse_open{false};
  std::atomic<std::uint64_t> next_run{100};

 private:
  // Const because const methods such as emit_state() record their calls too; that is why the list
  // and the mutex are mutable.
  void note(std::string call) const {
    std::lock_guard lock(m);
    calls_.push_back(std::move(call));
  }
  mutable std::vector<std::string> calls_;
};

// Delivery: the clipboard and insertion answer as scripted.
class FakeDelivery final : public delivery::DeliveryEngine {
 public:
  explicit FakeDelivery(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  Result<void> preserve_to_clipboard(const std::string& text) override {
    j_->add("delivery.clipboard " + text);
    if (fail_clipboard) return fail("clipboard unavailable");
    return {};
  }
  // Answers true or false from `inserted` and does not return an error. The target's executable
  // path goes into the line, so a test can see where the text was sent.
  Result<bool> deliver_inner(const std::string& text, const context::TargetContext& target) override {
    j_->add(fmt::format("delivery.insert {} {}", text, target.executable_path));
    return inserted;
  }
  // The voice road: an error `voice_answer` at once; else the guard, `meanwhile`, the guard again
  // and the dispatch guard, then the paste (the paste-dispatched milestone, `on_paste_sent`)
  // answered with `voice_answer`.
  delivery::DeliveryResult deliver_inner(const context::TargetContext& target, const std::string& text,
                                         const delivery::Metrics& metrics, const delivery::Guard& guard,
                                         delivery::Guard dispatch_guard,
                                         const std::function<void()>& on_paste_sent) override {
    j_->add(fmt::format("delivery.voice {} {}", text, target.executable_path));
    // A scripted error ends the call before the guards, so `meanwhile` does not run and no
    // "delivery.paste_sent" line appears.
    if (!voice_answer) return voice_answer;
    const delivery::Delivered manual{delivery::DeliveryMethod::ManualCopyRequired, false};
    // An unset guard counts as consent. A refusal is a normal result asking for a manual copy, not
    // an error, and the paste is not journalled.
    if (guard && !guard()) return manual;
    if (meanwhile) meanwhile();
    if (guard && !guard()) return manual;
    // Asked last, right before the paste. Its refusal has a journal line of its own, which
    // separates it from a refusal by the first guard; the returned result is the same.
    if (dispatch_guard && !dispatch_guard()) {
      j_->add("delivery.dispatch_refused");
      return manual;
    }
    j_->add("delivery.paste_sent");
    if (metrics) {
      metrics->mark(diagnostics::Milestone::PasteSent, rt::Clock::now());
      // The label is set just for an automatic insertion that is confirmed. voice_answer is tested
      // again because `meanwhile` may have replaced it with an error since the check at the top.
      if (voice_answer && voice_answer->method == delivery::DeliveryMethod::AutoInsert &&
          !voice_answer->paste_unconfirmed)
        metrics->label("insert_verify", "found");
    }
    if (on_paste_sent) on_paste_sent();
    return voice_answer;
  }
  delivery::DeliveryResult preserve_to_clipboard_with_guard(const std::string& text,
                                                            const delivery::Guard& guard) override {
    // Journalled before the guard, so the line means the copy was asked for. Whether it happened
    // is in the result: ManualCopyRequired, an error or Clipboard, in that order of precedence.
    j_->add("delivery.clipboard_guarded " + text);
    if (guard && !guard()) return delivery::Delivered{delivery::DeliveryMethod::ManualCopyRequired, false};
    if (fail_clipboard) return fail("clipboard unavailable");
    return delivery::Delivered{delivery::DeliveryMethod::Clipboard, false};
  }
  // Both must hold: the script allows insertion and the target accepts typing. `inserted` thus
  // controls this answer and that of the plain insertion together.
  bool target_allows_auto_insert(const context::TargetContext& target) override { return inserted && target.typable; }
  bool fail_clipboard = false;
  bool inserted = true;
  delivery::DeliveryResult voice_answer = delivery::Delivered{delivery::DeliveryMethod::AutoInsert, false};
  // Runs between the guard's evaluations during a voice delivery.
  std::function<void()> meanwhile;

 private:
  std::shared_ptr<Journal> j_;
};

// An update service that installs as scripted once the application is idle.
class FakeUpdates final : public updates::UpdateService {
 public:
  explicit FakeUpdates(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void auto_download_if_enabled() override {}
  void set_pending_result_wait(bool) override {}
  rt::Task<Result<bool>> apply_when_idle() override {
    j_->add("updates.apply_when_idle");
    // Reads the flag when the call is carried out, so a test can switch `install` between two
    // attempts.
    co_return install.load();
  }
  void request_start() override { j_->add("updates.request_start"); }
  std::atomic<bool> install{false};

 private:
  std::shared_ptr<Journal> j_;
};

// The save handshake answers from `approve` once `release` fires (or at once without it).
class FakeTermination final : public tray::Termination {
 public:
  explicit FakeTermination(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  Result<void> request_quit() override {
    j_->add("quit.request");
    return {};
  }
  rt::Task<Result<bool>> prepare_shutdown(std::string request_id) override {
    j_->add("quit.prepare " + request_id);
    // What the wait returns is ignored: a message lets the handshake go on, and so does the end of
    // the channel.
    if (hold) (void)co_await hold->recv();
    // Read after the wait, so a test can choose the outcome while the handshake is held. A failure
    // takes precedence over `approve`; approve = false is a successful answer that declines.
    if (fail_handshake) co_return fail("save failed");
    co_return approve;
  }
  Result<void> cancel_shutdown(const std::string& id) override {
    j_->add("quit.cancel " + id);
    return {};
  }
  bool approve = true;
  bool fail_handshake = false;
  std::optional<rt::Receiver<std::monostate>> hold;

 private:
  std::shared_ptr<Journal> j_;
};

}  // namespace parlino::test
