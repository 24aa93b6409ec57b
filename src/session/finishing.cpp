/*
 * Provides a VoiceFinishing that runs no finish. It reports nothing running, no deadline and no
 * late result, and its update channel gets nothing from this code. Stopping an active recording
 * cancels its speech work, hands the capture to the audio side and hides the voice bar, so the
 * dictation ends without a result.
 */
#include "session/finishing.h"

#include "core/log.h"
#include "session/controller.h"

namespace parlino::session {

namespace {

class InertFinishing final : public VoiceFinishing {
 public:
  FinishUpdateReceiver& updates() override { return updates_.second; }
  std::optional<rt::Clock::time_point> deadline() const override { return std::nullopt; }
  bool running() const override { return false; }
  bool late_result_waiting() const override { return false; }

  // With no active session this returns at once, so a second stop does nothing.
  rt::Task<void> finish_active(SessionController& c, std::string reason, bool) override {
    if (!c.active()) co_return;
    // The session moves into a local before the slot is cleared, because moving from an optional's
    // value leaves the optional engaged. The calls below then find no active session.
    ActiveSession session = std::move(*c.active());
    c.active().reset();
    if (session.asr) session.asr->cancel();
    if (session.cleanup_capture) session.cleanup_capture->cancel();
    if (c.audio()) (void)c.audio()->stop_session_with_feedback(std::move(session.capture), [&c] {
      c.keyboard().recording_stop_feedback();
    });
    c.voice_bar().hide();
    log::warn(kTarget, "recording stopped without a voice finish; finishing is not available",
              {{"task_id", session.recording_id}, {"reason", reason}});
  }
  void cancel_stale_voice_finishes(SessionController&) override {}
  void expire_voice_finish(SessionController&, rt::Clock::time_point) override {}
  rt::Task<void> apply_voice_finish(SessionController&, VoiceFinishUpdate) override { co_return; }
  void stop_voice_finishes(SessionController&) override {}
  void end_cancelled_voice_finish(SessionController&) override {}
  void cancel_voice_finish_action(SessionController&, const std::string&) override {}
  Result<void> retry_finished_voice(SessionController&, std::uint64_t) override {
    return fail("no finished recording can be retried; finishing is not available");
  }
  void dismiss_voice_finish_result(SessionController&, std::uint64_t) override {}
  bool voice_finish_copy_is_current(const SessionController&, std::uint64_t) const override { return false; }

 private:
  // Both ends live here, since updates() lends the receiver by reference.
  std::pair<rt::Sender<VoiceFinishUpdate>, FinishUpdateReceiver> updates_ = rt::channel<VoiceFinishUpdate>();
};

}  // namespace

std::unique_ptr<VoiceFinishing> inert_finishing() { return std::make_unique<InertFinishing>(); }

}  // namespace parlino::session
