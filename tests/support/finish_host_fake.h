// A `FinishHost` without a controller: the neighbours' stand-ins of support/session_fakes.h writing
// into one journal, the controller state the finishing writes kept as plain fields, a stop that
// hands over what the test put in `stopped`, and waits that only await their operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/finish_host.h"
#include "support/recording_session_metrics.h"
#include "support/session_fakes.h"

namespace parlino::test {

class FakeFinishHost final : public session::FinishHost {
  std::shared_ptr<Journal> journal_;
  auth::SessionManager& auth_;
  asr::AsrProvider& asr_;
  history::HistoryStore& history_;

 public:
  FakeFinishHost(std::shared_ptr<Journal> journal, auth::SessionManager& auth, asr::AsrProvider& asr,
                 history::HistoryStore& history)
      : journal_(std::move(journal)), auth_(auth), asr_(asr), history_(history) {}

  // The stand-ins the services are.
  FakeVoiceBar& bar() { return *bar_; }
  std::shared_ptr<FakeDurability> durability = std::make_shared<FakeDurability>(journal_);
  std::shared_ptr<RecordingSessionMetrics> metrics = std::make_shared<RecordingSessionMetrics>();
  // What the next `stop_active` hands over.
  std::optional<session::StoppedRecording> stopped;
  // The controller state the finishing reads and writes.
  bool recording = false;
  bool forced_update = false;
  std::optional<std::pair<std::string, std::string>> pending_result;  // the text and its recording
  std::optional<std::uint64_t> failure_audio_ms;
  std::vector<std::int16_t> unsaved_audio;

  // ---- services ----
  voice_bar::VoiceBar& voice_bar() override { return *bar_; }
  const std::shared_ptr<voice_bar::VoiceBar>& voice_bar_handle() const override { return bar_handle_; }
  auth::SessionManager& auth() override { return auth_; }
  asr::AsrProvider& asr() override { return asr_; }
  assistant::AssistantService& assistant() override { return assistant_; }
  assistant::AssistantService& practice_assistant() override { return assistant_; }
  onboarding::OnboardingService& onboarding() override { return onboarding_; }
  keyboard::ControllerPort& keyboard() override { return *keyboard_; }
  const std::shared_ptr<keyboard::ControllerPort>& keyboard_handle() const override { return keyboard_; }
  history::HistoryStore& history() override { return history_; }
  const std::shared_ptr<history::RecordingDurability>& durability_handle() const override {
    return durability_handle_;
  }
  const std::shared_ptr<delivery::DeliveryEngine>& delivery_handle() const override { return delivery_; }
  const std::shared_ptr<context::TargetCapture>& target_capture_handle() const override { return targets_; }
  const std::optional<shell::App>& app() const override { return app_; }
  const asr::AsrEventSender& asr_events_sender() const override { return asr_events_.first; }
  diagnostics::SharedSessionMetrics new_metrics(const std::string&, session::Instant) const override {
    return diagnostics::SharedSessionMetrics(metrics);
  }

  // ---- the stop ----
  rt::Task<std::optional<session::StoppedRecording>> stop_active(std::string reason, bool) override {
    journal_->add("host.stop " + reason);
    co_return std::exchange(stopped, std::nullopt);
  }

  // ---- controller state, read ----
  bool recording_active() const override { return recording; }
  bool forced_update_engaged_now() const override { return forced_update; }
  session::Interruptions delivery_interruptions() const override {
    return {.queues = {}, .forced_update_engaged = [this] { return forced_update; }, .action_deferred = false,
            .recording_active = recording};
  }

  // ---- controller state, written ----
  void clear_recording_attempt() override { journal_->add("host.clear_recording_attempt"); }
  void release_pending_result_of(const std::string& recording_id) override {
    if (pending_result && pending_result->second == recording_id) pending_result.reset();
  }
  void hold_pending_result(std::string text, std::string recording_id) override {
    pending_result.emplace(std::move(text), std::move(recording_id));
  }
  void show_voice_failure(session::VoiceFailure kind) override {
    journal_->add(fmt::format("host.voice_failure {}", voice_failure::code(kind)));
  }
  void note_failure_audio(std::optional<std::uint64_t> audio_ms) override { failure_audio_ms = audio_ms; }
  void note_success() override { journal_->add("host.success"); }
  void keep_unsaved_audio(std::vector<std::int16_t> samples) override { unsaved_audio = std::move(samples); }

  // ---- waits: the operation alone, no input served ----
  rt::Task<void> serve_while_finishing(std::string, rt::Receiver<std::monostate> done,
                                       std::shared_ptr<asr::SessionCancellation>) override {
    (void)co_await done.recv();
  }
  void drain_finishing_input() override {}
  bool finish_cancelled_recording(const std::string& recording_id, const session::RecordingDestination&,
                                  const std::string&, const diagnostics::SharedSessionMetrics&) override {
    journal_->add("host.finish_cancelled " + recording_id);
    return false;
  }
  void present_pipeline_failure(session::VoiceFailure kind, std::string_view stage, bool, std::string_view,
                                std::uint64_t run_id) override {
    journal_->add(fmt::format("host.pipeline_failure {} {} {}", voice_failure::code(kind), stage, run_id));
  }
  rt::Task<bool> practice_wait(const onboarding::PracticeTarget&, const PracticeOperation& operation,
                               const std::shared_ptr<asr::SessionCancellation>&) override {
    co_await operation.take();
    co_return true;
  }

 private:
  FakeAssistant assistant_;
  FakeOnboarding onboarding_;
  std::shared_ptr<FakeVoiceBar> bar_ = std::make_shared<FakeVoiceBar>(journal_);
  std::shared_ptr<voice_bar::VoiceBar> bar_handle_ = bar_;
  std::shared_ptr<keyboard::ControllerPort> keyboard_ = std::make_shared<FakeKeyboard>(journal_);
  std::shared_ptr<history::RecordingDurability> durability_handle_ = durability;
  std::shared_ptr<delivery::DeliveryEngine> delivery_ = std::make_shared<FakeDelivery>(journal_);
  std::shared_ptr<context::TargetCapture> targets_ = std::make_shared<FakeTargetCapture>();
  std::optional<shell::App> app_;
  std::pair<asr::AsrEventSender, rt::Receiver<asr::parlino::SessionAsrEvent>> asr_events_ =
      rt::channel<asr::parlino::SessionAsrEvent>();
};

}  // namespace parlino::test
