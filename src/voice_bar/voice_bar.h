// The voice bar as the dictation controller drives it: the recording capsule, its notices and
// cards, and the channel of the bar's actions. The bar itself implements this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/levels.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/uuid.h"
#include "failure/prompt.h"
#include "locale/message.h"
#include "voice_bar/actions.h"
#include "voice_bar/finish_cancel.h"
#include "failure/voice_failure.h"

namespace parlino::voice_bar {

inline constexpr std::string_view kActionsTaken = "Voice Bar actions were already taken";

using ActionReceiver = rt::Receiver<VoiceBarAction>;

// The result a card offers for insertion or copy.
struct CardResult {
  std::string session_id;
  std::string text;
  bool in_history = false;  // the text is kept in History as well
};

// Notice kinds of the capsule's cards.
inline constexpr std::uint8_t kNoticeMicrophonePermission = 0;
inline constexpr std::uint8_t kNoticeAccessibility = 1;
inline constexpr std::uint8_t kNoticeMicrophone = 2;
inline constexpr std::uint8_t kNoticeSignIn = 3;
inline constexpr std::uint8_t kNoticeTranslationLanguage = 5;
inline constexpr std::uint8_t kNoticeResult = 6;
inline constexpr std::uint8_t kNoticeRecordingCancelled = 8;
inline constexpr std::uint8_t kNoticeSilenceCheck = 9;
// The notice kind of a card id; none for ids without one.
std::optional<std::uint8_t> notice_kind(std::string_view card_id);

class VoiceBar {
 public:
  virtual ~VoiceBar() = default;

  // The receiver of the bar's actions; once (kActionsTaken after).
  [[nodiscard]] virtual Result<ActionReceiver> take_actions() = 0;
  // A clone of the sender that asks the bar for a frame.
  virtual rt::Sender<std::monostate> frame_request_sender() = 0;

  virtual void begin_recording_entry(rt::Clock::time_point at) = 0;
  virtual void begin_session(const std::string& recording_id) = 0;
  virtual void show_starting() = 0;
  virtual void arm_recording_release(std::uint64_t family_id, rt::Clock::time_point pressed_at,
                                     std::uint64_t account_revision) = 0;
  // Forgets the remembered view so that the next one is always sent (releasing a held meter).
  virtual void forget_view() = 0;
  virtual void show_recording_view(std::shared_ptr<audio::AudioMeter> meter, bool after_tap) = 0;
  virtual void set_finish_hint(bool show) = 0;
  virtual void show_hands_free(const std::string& hotkey_display) = 0;
  virtual void set_waveform_function(std::optional<std::uint8_t> function) = 0;
  virtual void set_translation_strip(bool on) = 0;
  virtual void hide() = 0;
  // Keeps the bar in the assistant's organizing view for the run's question.
  virtual void continue_assistant_organizing(std::uint64_t run_id) = 0;
  // The capsule's success state after a paste, and its copied state.
  virtual void show_success() = 0;
  virtual void show_copied() = 0;
  virtual void set_notice(std::string_view notice_id) = 0;
  virtual void show_error(failure::VoiceFailure kind) = 0;
  virtual void show_recording_limit(std::uint64_t remaining_seconds) = 0;
  virtual void show_connection_status(const locale::LocalizedMessage& message) = 0;
  virtual void clear_connection_status() = 0;
  virtual void show_processing() = 0;
  // The processing view of a finish (0 recovering, 1 processing, 2 cleaning, 3 translating) and
  // the finishing task it belongs to.
  virtual void show_processing_view(std::uint8_t view, std::optional<std::string> request_key) = 0;
  virtual void publish_status(const locale::LocalizedMessage& message) = 0;
  virtual void set_retry_recording_task(std::optional<std::string> task_id) = 0;
  virtual void invalidate_session_notices(const std::string& recording_id) = 0;
  virtual void invalidate_notice(std::string_view notice_id) = 0;
  // Shows the card of `card_id`, replacing older cards of its kind; answers the notice id.
  virtual std::uint64_t show_notice_card_replacing(std::uint8_t kind, std::string_view card_id) = 0;
  // Shows a result card (kind 6) offering `result` for copying, replacing `replaces` when given;
  // answers the notice id.
  virtual std::uint64_t show_result_card(std::string_view reason, const CardResult& result,
                                         std::optional<std::uint64_t> replaces) = 0;
  // Refreshes the shown voice-finish failure card with its prompt.
  virtual void update_voice_finish_failure(std::uint64_t notice_id, const failure::FailurePrompt& prompt) = 0;
  // The capsule's cancel of a finishing task, shared with the page's action thread.
  virtual std::shared_ptr<const VoiceFinishCancel> voice_finish_cancel() const = 0;
  // The kind of the card it dismissed, if any.
  virtual std::optional<std::uint8_t> dismiss_notice_for_request(std::uint64_t notice_id, std::uint8_t reason) = 0;
  virtual bool has_notice(std::uint64_t notice_id) = 0;
  virtual bool is_current_notice(std::uint64_t notice_id) = 0;
  // Restores, shows and focuses the main window and emits the event to it.
  virtual void emit_to_main_surface(std::string_view event) = 0;
  // Opens the main window's view for a card; the bar confirms with a DestinationOpened action.
  virtual void open_card_surface(const Uuid& request_id, std::string_view event, std::uint64_t card_id) = 0;
  // Opens a view of the main window.
  virtual void open_surface(std::string_view event) = 0;
  // Folds the sign-in card; whether one was shown.
  virtual bool dismiss_sign_in_notice() = 0;
  virtual std::optional<CardResult> current_result(std::uint64_t card_id) = 0;
  virtual void mark_current_result_copy_outcome(std::uint64_t card_id, bool success) = 0;
};

}  // namespace parlino::voice_bar
