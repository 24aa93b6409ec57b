/*
 * Supplies do-nothing versions of the services a dictation controller works with: the voice bar,
 * recording durability, the finish store, the assistant and onboarding. Display and notification
 * calls have empty bodies, queries report nothing shown, busy or current, and storage calls
 * succeed without storing. Starting an assistant run is refused, so callers take their ordinary
 * failure path. The factories at the end hand the objects out as interfaces, and the onboarding
 * one carries an assistant of its own. Callers therefore need no null checks for these services.
 */
#include "session/inert_neighbours.h"

#include "context/selection.h"
#include "session/controller.h"

namespace parlino::session {

namespace {

// Shows nothing, yet hands out working channel ends and a real cancel object, so code that
// connects to a voice bar can do so as usual.
class InertVoiceBar final : public voice_bar::VoiceBar {
 public:
  // The receiver can be taken once; a second call fails with kActionsTaken. The reset is what
  // marks it as taken, because moving the value out leaves the optional engaged.
  Result<voice_bar::ActionReceiver> take_actions() override {
    if (!actions_) return fail(voice_bar::kActionsTaken);
    auto rx = std::move(*actions_);
    actions_.reset();
    return rx;
  }
  // The matching receiver stays in `frames_` and is not read here, so frame requests have no
  // effect.
  rt::Sender<std::monostate> frame_request_sender() override { return frames_.first; }
  void begin_recording_entry(rt::Clock::time_point) override {}
  void begin_session(const std::string&) override {}
  void show_starting() override {}
  void arm_recording_release(std::uint64_t, rt::Clock::time_point, std::uint64_t) override {}
  void forget_view() override {}
  void show_recording_view(std::shared_ptr<audio::AudioMeter>, bool) override {}
  void set_finish_hint(bool) override {}
  void show_hands_free(const std::string&) override {}
  void set_waveform_function(std::optional<std::uint8_t>) override {}
  void set_translation_strip(bool) override {}
  void hide() override {}
  void continue_assistant_organizing(std::uint64_t) override {}
  void show_success() override {}
  void show_copied() override {}
  void set_notice(std::string_view) override {}
  void show_error(voice_failure::VoiceFailure) override {}
  void show_recording_limit(std::uint64_t) override {}
  void show_connection_status(const locale::LocalizedMessage&) override {}
  void clear_connection_status() override {}
  void show_processing() override {}
  void show_processing_view(std::uint8_t, std::optional<std::string>) override {}
  void publish_status(const locale::LocalizedMessage&) override {}
  void set_retry_recording_task(std::optional<std::string>) override {}
  void invalidate_session_notices(const std::string&) override {}
  void invalidate_notice(std::string_view) override {}
  // No card is shown, so none can be answered or found later.
  std::uint64_t show_notice_card_replacing(std::uint8_t, std::string_view) override { return 0; }
  // Returns the same 0 as show_notice_card_replacing. The lookups below agree with it: has_notice,
  // is_current_notice and current_result find no card for 0 or any other id.
  std::uint64_t show_result_card(std::string_view, const voice_bar::CardResult&,
                                 std::optional<std::uint64_t>) override {
    return 0;
  }
  void update_voice_finish_failure(std::uint64_t, const failure_diagnostics::FailurePrompt&) override {}
  // Never set: the capsule that would set it is not shown.
  std::shared_ptr<const voice_bar::VoiceFinishCancel> voice_finish_cancel() const override { return cancel_; }
  // Empty means that no notice was dismissed, whatever id is asked for.
  std::optional<std::uint8_t> dismiss_notice_for_request(std::uint64_t, std::uint8_t) override { return std::nullopt; }
  bool has_notice(std::uint64_t) override { return false; }
  bool is_current_notice(std::uint64_t) override { return false; }
  void emit_to_main_surface(std::string_view) override {}
  void open_card_surface(const Uuid&, std::string_view, std::uint64_t) override {}
  void open_surface(std::string_view) override {}
  bool dismiss_sign_in_notice() override { return false; }
  std::optional<voice_bar::CardResult> current_result(std::uint64_t) override { return std::nullopt; }
  void mark_current_result_copy_outcome(std::uint64_t, bool) override {}

 private:
  std::pair<rt::Sender<std::monostate>, rt::Receiver<std::monostate>> frames_ = rt::channel<std::monostate>();
  // Must be declared before `actions_`, which moves the receiver out of it: members are
  // initialized in declaration order. The sender stays here, though nothing in this class sends.
  std::pair<rt::Sender<voice_bar::VoiceBarAction>, voice_bar::ActionReceiver> channel_ =
      rt::channel<voice_bar::VoiceBarAction>();
  std::optional<voice_bar::ActionReceiver> actions_{std::move(channel_.second)};
  // Made once and shared, so voice_finish_cancel() returns a non-null pointer to the same object
  // on each call.
  std::shared_ptr<const voice_bar::VoiceFinishCancel> cancel_ = std::make_shared<voice_bar::VoiceFinishCancel>();
};

// Writes nothing to disk. Calls without a value report success, so a recording is not stopped by a
// storage error. Where a bool is returned, it is chosen per method: true lets the caller go on,
// false says that nothing was stored or claimed.
class InertDurability final : public history::RecordingDurability {
 public:
  Result<void> finalize_session(const std::string&, const history::SessionOutcome&) override { return {}; }
  Result<void> set_session_failure(const std::string&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  // False inside a successful result: the samples were not saved, but no error is raised either.
  Result<bool> save_audio_session_for_owner(const std::string&, const std::string&,
                                            std::span<const std::int16_t>) override {
    return false;
  }
  Result<void> discard_capture_recovery(const std::string&) override { return {}; }
  Result<void> save_recording_selection(const std::string&, const std::string&, const output_mode::OutputSelection&,
                                        std::string_view) override {
    return {};
  }
  // Succeeds with an empty path, which differs from a failure: there is no recovery file to write
  // to, and the caller has no error to handle.
  Result<std::optional<std::filesystem::path>> begin_capture_recovery(const std::string&, const std::string&,
                                                                      const std::string&,
                                                                      const output_mode::OutputSelection&) override {
    return std::optional<std::filesystem::path>();
  }
  Result<void> complete_capture_writer(const std::string&) override { return {}; }
  Result<void> ensure_recording_owner(const std::string&, const std::string&) override { return {}; }
  Result<void> retarget_recording_selection(const std::string&, const std::string&, const output_mode::OutputSelection&,
                                            std::string_view) override {
    return {};
  }
  // Nothing is kept, as with a history that keeps no entries; no recording belongs to anyone else.
  Result<history::VoiceFinalCommit> commit_retained_voice_final_with_error(const history::RetainedVoiceFinal&,
                                                                           const std::optional<history::VoiceFinalError>&,
                                                                           const std::function<bool()>&) override {
    // NotRetained is a successful outcome, not an error. The callback passed in is not called.
    return history::VoiceFinalCommit{history::VoiceFinalCommit::Kind::NotRetained};
  }
  // True lets an attempt begin although no record of it is made, so repeated attempts for the same
  // recording are all accepted.
  Result<bool> begin_voice_finish_attempt(const std::string&, const std::string&, const std::optional<std::string>&,
                                          const std::string&) override {
    return true;
  }
  // False because no attempt is recorded that could be marked as timed out. The selection passed
  // in is ignored.
  Result<bool> mark_voice_finish_timeout(const std::string&, const std::string&, const std::string&,
                                         const output_mode::OutputSelection&) override {
    return false;
  }
  // Agrees with the commit above: as no final text is retained, no delivery claim is current, and
  // annotate_voice_delivery below finds nothing to annotate.
  Result<bool> voice_delivery_claim_current(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  Result<bool> annotate_voice_delivery(const std::string&, const std::string&, const std::string&,
                                       std::string_view) override {
    return false;
  }
  void cleanup_finalized_voice_capture(const std::string&) override {}
  // True for every recording and owner asked about, so a caller that checks ownership first is not
  // turned away.
  Result<bool> owns_undiscarded_voice_recording(const std::string&, const std::string&,
                                                const std::optional<std::string>&) override {
    return true;
  }
  // A default-constructed snapshot, the same for every recording. persist_recording_productivity
  // answers false in turn, as nothing is persisted.
  Result<productivity::FrozenProductivity> productivity_snapshot(const std::string&) override {
    return productivity::FrozenProductivity{};
  }
  Result<bool> persist_recording_productivity(const std::string&, const std::string&,
                                              const productivity::FrozenProductivity&) override {
    return false;
  }
  Result<void> register_voice_task(const std::string&) override { return {}; }
  Result<void> set_voice_duration(const std::string&, std::uint64_t) override { return {}; }
};

// Accepts the statistics and drops them. Success is reported so that a finish does not fail over
// them.
class InertFinishStore final : public history::VoiceFinishStore {
 public:
  Result<void> complete_statistics(std::string_view, const std::string&, std::uint64_t) override { return {}; }
};

// Not busy and with no voice generation active, so it holds nothing back. No run ever starts here,
// which is why the calls that take a run id have nothing to act on.
class InertAssistant final : public assistant::AssistantService {
 public:
  bool is_busy() const override { return false; }
  bool blocks_app_update() const override { return false; }
  bool voice_generation_active(std::uint64_t) const override { return false; }
  void cancel_pending_voice(std::uint64_t) override {}
  // False for any run id: there is no run that could take the spoken text.
  bool finish_voice(std::uint64_t, bool, std::optional<std::string>) override { return false; }
  void voice_error(std::uint64_t, const locale::LocalizedMessage&) override {}
  void attach_voice_parent_task(std::uint64_t, const std::string&) override {}
  // Refuses with an empty optional, whereas the two opening calls below refuse with an error the
  // caller can show.
  std::optional<std::uint64_t> begin_followup_voice_with_selection(const output_mode::OutputSelection&) override {
    return std::nullopt;
  }
  // Fails before any of the arguments are used, so a captured selection or target is simply
  // destroyed with the call.
  Result<std::uint64_t> open_and_begin_voice(assistant::SelectionCapture, std::optional<std::string>,
                                             std::optional<context::TargetContext>,
                                             std::optional<assistant::SelectionReplacement>) override {
    return fail(kAssistantUnavailable);
  }
  // Since this yields no run id, settle_selection below has no run whose selection could still be
  // settled.
  Result<std::uint64_t> open_and_begin_voice_awaiting_selection(std::optional<context::TargetContext>) override {
    return fail(kAssistantUnavailable);
  }
  void settle_selection(std::uint64_t, assistant::SelectionCapture, std::optional<std::string>,
                        std::optional<assistant::SelectionReplacement>) override {}
};

// No practice is ever active: active_target() and phase() are empty, and is_target_current() is
// false for every target. The setters keep nothing, so is_busy() stays false even after
// set_busy(true).
class InertOnboarding final : public onboarding::OnboardingService {
 public:
  void set_dictation_busy(bool) override {}
  void resume_if_focused() override {}
  std::optional<onboarding::PracticeTarget> active_target() const override { return std::nullopt; }
  std::optional<onboarding::PracticePhase> phase() const override { return std::nullopt; }
  bool is_target_current(const onboarding::PracticeTarget&) const override { return false; }
  bool is_busy() const override { return false; }
  void set_busy(bool) override {}
  bool assistant_busy() const override { return false; }
  // Returns a usable assistant rather than null, so a caller may call it without a check; attempts
  // to start a voice run through it are refused.
  std::shared_ptr<assistant::AssistantService> practice_assistant() const override { return assistant_; }
  bool target_is_focused(const onboarding::PracticeTarget&) const override { return false; }
  void record_shortcut(const onboarding::PracticeTarget&, std::optional<std::string>) override {}
  void publish_held_keys(const onboarding::PracticeTarget&, std::vector<std::string>) override {}
  std::optional<std::string> take_pending_selection(const onboarding::PracticeTarget&) override { return std::nullopt; }
  void publish(const onboarding::PracticeTarget&, std::string_view, std::optional<std::string>,
               std::optional<locale::LocalizedMessage>) override {}
  // False means that no request was registered. The reply sender is taken by value and is
  // destroyed unused when the call returns, so no answer is sent through it.
  bool begin_selection_request(const onboarding::PracticeTarget&, std::string,
                               rt::OneshotSender<std::optional<std::string>>) override {
    return false;
  }
  void end_selection_request(const std::string&) override {}

 private:
  // Created with each onboarding object and separate from any other assistant in use.
  // inert_assistant() is defined further down, so this relies on its declaration in the header.
  std::shared_ptr<assistant::AssistantService> assistant_ = inert_assistant();
};

}  // namespace

// A new object per call matters here: take_actions() works once per voice bar, so a shared one
// would fail for its second user. The unique_ptr can still be moved into a shared_ptr where one is
// needed.
std::unique_ptr<voice_bar::VoiceBar> inert_voice_bar() { return std::make_unique<InertVoiceBar>(); }
std::shared_ptr<history::RecordingDurability> inert_durability() { return std::make_shared<InertDurability>(); }
std::shared_ptr<history::VoiceFinishStore> inert_finish_store() { return std::make_shared<InertFinishStore>(); }
std::shared_ptr<assistant::AssistantService> inert_assistant() { return std::make_shared<InertAssistant>(); }
std::shared_ptr<onboarding::OnboardingService> inert_onboarding() { return std::make_shared<InertOnboarding>(); }

}  // namespace parlino::session
