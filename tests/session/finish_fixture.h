// A controller on paused time that finishes with the real finishing code: a recording made live,
// stopped, and the updates its voice-finish task sends.
#pragma once

#include "session/controller_fixture.h"

namespace parlino::session::test_support {

// An input without its report guard, which only the finish's own input holds.
inline VoiceFinishInput copy_of(const VoiceFinishInput& in) {
  VoiceFinishInput out{in.recording_id, in.task_id, in.account_id, in.app_name, in.output, in.target,
                       in.cleanup_capture, in.productivity, in.protected_terms, in.sealed_at, in.finish_wait,
                       in.metrics, std::nullopt, in.account_revision, in.learning_value, in.preset_failure,
                       in.memory_only, in.force_clipboard, in.capture_failure};
  return out;
}


class FinishTest : public ControllerTest {
 protected:
  FinishTest() { real_finishing = true; }

  void live() {
    await([](SessionController& controller) {
      return controller.handle_keyboard_event(keyboard::VoiceDown{to_keyboard(rt::Clock::now())}, "ui_channel");
    });
    ASSERT_TRUE(c->active());
    id = c->active()->recording_id;
  }
  void stop(std::string reason = "shortcut_down", bool force_clipboard = false) {
    await([this, reason, force_clipboard](SessionController& controller) {
      return controller.finish_active(reason, force_clipboard);
    });
  }
  // Lets the runtime run until the task and its blocking jobs are idle; the updates sent meanwhile.
  std::vector<VoiceFinishUpdate> settle() {
    std::vector<VoiceFinishUpdate> out;
    for (int i = 0; i < 20; ++i) {
      run(rt::advance(0s));
      while (auto update = finisher->updates().try_recv()) out.push_back(std::move(*update));
    }
    return out;
  }
  // The Finished result among the updates.
  static std::unique_ptr<VoiceFinishResult> result_of(std::vector<VoiceFinishUpdate> updates) {
    for (auto& u : updates)
      if (auto* f = std::get_if<Finished>(&u)) return std::move(f->result);
    return nullptr;
  }
  static asr::AsrTranscript final_text(std::string text, bool cleaned) {
    asr::AsrTranscript t;
    t.final_text = text;
    t.text = text;
    t.raw_text = text;
    t.cleaned = cleaned;
    return t;
  }
  void deliver_at(rt::Clock::duration after_seal, asr::AsrTranscript transcript) {
    run(rt::advance(after_seal - (rt::Clock::now() - sealed_at)));
    asr->deliver(id, std::move(transcript));
  }
  // The finisher's expiry step at the clock's time.
  void expire() {
    on([this](SessionController& controller) {
      finisher->expire_voice_finish(controller, rt::Clock::now());
      return 0;
    });
  }
  void set_phase(asr::AsrPhase phase) {
    std::lock_guard lock(asr->m);
    asr->feedbacks.at(id).set_phase(phase);
  }
  // Stops a live recording with `samples` samples of `value` fed before.
  void record_and_stop(std::size_t samples, std::int16_t value = 1000) {
    build();
    live();
    if (samples) feed(samples, value);
    run(rt::advance(0s));
    stop();
    sealed_at = rt::Clock::now();
  }

  std::string id;
  rt::Clock::time_point sealed_at{};
};

}  // namespace parlino::session::test_support
