// A `FinishHost` without a controller: the controller state the finishing writes kept as plain
// fields and waits that only await their operation, beside the neighbours' stand-ins of
// support/session_fakes.h writing into one journal, which `services` hands to a finishing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/finish_host.h"
#include "session/finishing.h"
#include "support/recording_session_metrics.h"
#include "support/session_fakes.h"

namespace parlino::test {

class FakeFinishHost final : public session::FinishHost {
  // Must stay the first member: members are initialised in the order of declaration, and the
  // initialisers of durability, bar_, keyboard_ and delivery_ pass this pointer on.
  std::shared_ptr<Journal> journal_;

 public:
  explicit FakeFinishHost(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // The stand-ins the services are.
  FakeVoiceBar& bar() { return *bar_; }
  std::shared_ptr<FakeDurability> durability = std::make_shared<FakeDurability>(journal_);
  // One object for the whole host: the new_metrics factory hands it out whatever recording it is
  // called for, so a test finds all the measurements here.
  std::shared_ptr<RecordingSessionMetrics> metrics = std::make_shared<RecordingSessionMetrics>();
  // The controller state the finishing reads and writes.
  bool recording = false;
  bool forced_update = false;
  // Holds at most one result; a later hold_pending_result replaces it.
  std::optional<std::pair<std::string, std::string>> pending_result;  // the text and its recording
  std::optional<std::uint64_t> failure_audio_ms;
  std::vector<std::int16_t> unsaved_audio;

  // The finishing's services: these stand-ins, then the finishing's own.
  session::FinishingServices services(history::HistoryStore history, auth::SessionManager auth,
                                      std::shared_ptr<asr::AsrProvider> asr,
                                      std::shared_ptr<history::VoiceFinishStore> store,
                                      std::shared_ptr<smart_cleanup::SmartCleanupClient> smart_cleanup,
                                      std::shared_ptr<editing::PostInsertLearning> learning) {
    return {.history = std::move(history),
            .auth = std::move(auth),
            .asr = std::move(asr),
            .voice_bar = bar_,
            .assistant = assistant_,
            .onboarding = onboarding_,
            .keyboard = keyboard_,
            .durability = durability,
            .delivery = delivery_,
            .target_capture = targets_,
            .app = std::nullopt,
            .speech_events = asr_events_.first,
            .new_metrics = [metrics = metrics](const std::string&,
                                               session::Instant) { return diagnostics::SharedSessionMetrics(metrics); },
            .store = std::move(store),
            .smart_cleanup = std::move(smart_cleanup),
            .learning = std::move(learning)};
  }

  // ---- controller state, read ----
  bool recording_active() const override { return recording; }
  bool forced_update_engaged_now() const override { return forced_update; }
  session::Interruptions delivery_interruptions() const override {
    // The forced update is looked up each time the callback is asked, so a test can switch it in
    // the middle of a delivery; recording_active is a copy made at this call. The callback
    // captures this, so the host must outlive the returned value.
    return {.queues = {}, .forced_update_engaged = [this] { return forced_update; }, .action_deferred = false,
            .recording_active = recording};
  }

  // ---- controller state, written ----
  void clear_recording_attempt() override { journal_->add("host.clear_recording_attempt"); }
  // Clears the held text only when it belongs to this recording: with ("hi", "r1") held, releasing
  // "r2" changes nothing and releasing "r1" empties it. With nothing held it does nothing.
  void release_pending_result_of(const std::string& recording_id) override {
    if (pending_result && pending_result->second == recording_id) pending_result.reset();
  }
  void hold_pending_result(std::string text, std::string recording_id) override {
    pending_result.emplace(std::move(text), std::move(recording_id));
  }
  void show_voice_failure(session::VoiceFailure kind) override {
    // Journalled by its failure code, so tests compare a string and not the enumerator.
    journal_->add(fmt::format("host.voice_failure {}", failure::code(kind)));
  }
  // Overwrites the last value, also with none, so the field shows the latest call only.
  void note_failure_audio(std::optional<std::uint64_t> audio_ms) override { failure_audio_ms = audio_ms; }
  void note_success() override { journal_->add("host.success"); }
  // Replaces what was kept before; samples of two calls are not joined.
  void keep_unsaved_audio(std::vector<std::int16_t> samples) override { unsaved_audio = std::move(samples); }

  // ---- waits: the operation alone, no input served ----
  rt::Task<void> serve_while_finishing(std::string, rt::Receiver<std::monostate> done,
                                       std::shared_ptr<asr::SessionCancellation>) override {
    (void)co_await done.recv();
  }
  void drain_finishing_input() override {}
  // Answers false for any recording; the journal entry is the only trace of the call.
  rt::Task<bool> finish_cancelled_recording(const std::string& recording_id, const session::RecordingDestination&,
                                            const std::string&, const diagnostics::SharedSessionMetrics&) override {
    journal_->add("host.finish_cancelled " + recording_id);
    co_return false;
  }
  void present_pipeline_failure(session::VoiceFailure kind, std::string_view stage, bool, std::string_view,
                                std::uint64_t run_id) override {
    // The entry holds the code, the stage and the run. The unnamed flag and text are dropped, so a
    // test cannot check them here.
    journal_->add(fmt::format("host.pipeline_failure {} {} {}", failure::code(kind), stage, run_id));
  }
  rt::Task<bool> practice_wait(const onboarding::PracticeTarget&, const PracticeOperation& operation,
                               const std::shared_ptr<asr::SessionCancellation>&) override {
    // Waits for the operation to finish by itself. The cancellation is not looked at, so the
    // answer is true even when it was requested meanwhile.
    co_await operation.take();
    co_return true;
  }

 private:
  // The assistant, the onboarding and the target capture are made without the journal, unlike the
  // voice bar, the keyboard, the delivery and the durability.
  std::shared_ptr<FakeAssistant> assistant_ = std::make_shared<FakeAssistant>();
  std::shared_ptr<FakeOnboarding> onboarding_ = std::make_shared<FakeOnboarding>();
  std::shared_ptr<FakeVoiceBar> bar_ = std::make_shared<FakeVoiceBar>(journal_);
  std::shared_ptr<keyboard::ControllerPort> keyboard_ = std::make_shared<FakeKeyboard>(journal_);
  std::shared_ptr<delivery::DeliveryEngine> delivery_ = std::make_shared<FakeDelivery>(journal_);
  std::shared_ptr<context::TargetCapture> targets_ = std::make_shared<FakeTargetCapture>();
  // services() copies the sender and the receiver stays here, so the channel's receiving end lives
  // as long as the host.
  std::pair<asr::AsrEventSender, rt::Receiver<asr::parlino::SessionAsrEvent>> asr_events_ =
      rt::channel<asr::parlino::SessionAsrEvent>();
};

}  // namespace parlino::test
