// The voice bar: the controller's side of the floating capsule window "voice-bar". Every call
// changes the shared state under its mutex, builds a frame, unlocks and hands the frame to the
// main thread; a frame thread ticks every 33 ms (notice expiry, levels, view deadlines) while the
// capsule shows or has something to time, and sleeps while it is hidden with nothing to time.
#pragma once

#include <memory>
#include <thread>

#include "core/runtime.h"
#include "voice_bar/bridge.h"
#include "voice_bar/voice_bar.h"

namespace parlino::voice_bar {

inline constexpr std::string_view kWindowUnavailable = "the voice-bar window could not be created";
inline constexpr std::string_view kThreadUnavailable = "the voice-bar animation thread could not be started";
inline constexpr std::chrono::milliseconds kFrameInterval{33};
// The frame thread's wait while the capsule is hidden with no notice or deadline; a dispatched
// frame ends it, and the ticks resume one interval later.
inline constexpr std::chrono::milliseconds kIdleFrameInterval{1000};

class CapsuleBar final : public VoiceBar {
 public:
  // Main thread: finds or creates the window and registers the bridge.
  [[nodiscard]] static Result<std::unique_ptr<CapsuleBar>> create(shell::App app, Environment environment = {});
  ~CapsuleBar() override;

  // One cycle of the frame thread (tests drive it themselves): a wake presents an armed release.
  // Answers whether the capsule needs the next cycle within `kFrameInterval`; a hidden capsule with
  // nothing to time is sent its frame once, not at every cycle.
  bool run_frame_cycle(bool woken);
  const std::shared_ptr<CapsuleBridge>& bridge() const { return bridge_; }

  // The calls beyond the controller's interface.
  void publish_status(const locale::LocalizedMessage& message, bool persistent);
  std::optional<std::uint64_t> show_capsule_notice(std::string_view reason, std::optional<std::string> text);
  std::uint64_t show_card(voice_bar::capsule_notice::NoticeKind kind, std::string_view reason, VoiceBarView card_view,
                          std::optional<std::string> text, std::optional<std::uint64_t> replaces);

  Result<ActionReceiver> take_actions() override;
  rt::Sender<std::monostate> frame_request_sender() override { return *wake_sender_; }
  void begin_recording_entry(rt::Clock::time_point at) override;
  void begin_session(const std::string& recording_id) override;
  void show_starting() override;
  void arm_recording_release(std::uint64_t family_id, rt::Clock::time_point pressed_at,
                             std::uint64_t account_revision) override;
  void forget_view() override;
  void show_recording_view(std::shared_ptr<audio::AudioMeter> meter, bool after_tap) override;
  void set_finish_hint(bool show) override { finish_hint_requested_ = show; }
  void show_hands_free(const std::string& hotkey_display) override;
  void set_waveform_function(std::optional<std::uint8_t> function) override;
  void set_translation_strip(bool on) override;
  void hide() override;
  void continue_assistant_organizing(std::uint64_t run_id) override;
  void show_success() override;
  void show_copied() override;
  void set_notice(std::string_view notice_id) override;
  void show_error(failure::VoiceFailure kind) override;
  void show_recording_limit(std::uint64_t remaining_seconds) override;
  void show_connection_status(const locale::LocalizedMessage& message) override { publish_status(message, true); }
  void clear_connection_status() override;
  void show_processing() override { show_processing_view(1, std::nullopt); }
  void show_processing_view(std::uint8_t view, std::optional<std::string> request_key) override;
  void publish_status(const locale::LocalizedMessage& message) override { publish_status(message, false); }
  void set_retry_recording_task(std::optional<std::string> task_id) override;
  void invalidate_session_notices(const std::string& recording_id) override;
  void invalidate_notice(std::string_view notice_id) override { (void)invalidate_key(notice_id, false); }
  std::uint64_t show_notice_card_replacing(std::uint8_t kind, std::string_view card_id) override;
  std::uint64_t show_result_card(std::string_view reason, const CardResult& result,
                                 std::optional<std::uint64_t> replaces) override;
  void update_voice_finish_failure(std::uint64_t notice_id, const failure::FailurePrompt& prompt) override;
  std::shared_ptr<const VoiceFinishCancel> voice_finish_cancel() const override;
  std::optional<std::uint8_t> dismiss_notice_for_request(std::uint64_t notice_id, std::uint8_t reason) override;
  bool has_notice(std::uint64_t notice_id) override;
  bool is_current_notice(std::uint64_t notice_id) override;
  void emit_to_main_surface(std::string_view event) override;
  void open_card_surface(const Uuid& request_id, std::string_view event, std::uint64_t card_id) override;
  void open_surface(std::string_view event) override { emit_to_main_surface(event); }
  bool dismiss_sign_in_notice() override;
  std::optional<CardResult> current_result(std::uint64_t card_id) override;
  void mark_current_result_copy_outcome(std::uint64_t card_id, bool success) override;

 private:
  CapsuleBar(std::shared_ptr<Capsule> capsule, std::shared_ptr<CapsuleBridge> bridge, ActionReceiver actions);
  void set_view(VoiceBarView next);
  void dispatch(const VoiceBarFrame& frame, std::string_view failure_message);
  bool invalidate_key(std::string_view key, bool prefix);
  void present_native_shortcut_release();

  std::shared_ptr<Capsule> capsule_;
  std::shared_ptr<CapsuleBridge> bridge_;
  std::optional<ActionReceiver> actions_;
  std::optional<rt::Sender<std::monostate>> wake_sender_;
  std::optional<rt::JoinHandle<void>> wake_forwarder_;
  std::thread frame_thread_;
  bool idle_sent_ = false;  // the frame thread's: the idle frame was sent since the capsule went idle
  bool shown_ = false;
  bool finish_hint_requested_ = false;
  bool force_next_view_ = false;
};

}  // namespace parlino::voice_bar
