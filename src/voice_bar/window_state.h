// The capsule's one shared record and the frame built from it. Every change happens under the
// bar's mutex; a frame is a complete snapshot that the page draws (event "voice-bar-frame").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio/levels.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/uuid.h"
#include "failure/prompt.h"
#include "locale/message.h"
#include "voice_bar/notice_queue.h"

namespace parlino::voice_bar {

using Instant = rt::Clock::time_point;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kFrameEvent = "voice-bar-frame";
inline constexpr Millis kHideAfterMotion{200};
inline constexpr Millis kHideAfterCard{620};
inline constexpr Millis kCopiedLifetime{700};
inline constexpr Millis kStatusNoticeLifetime{30000};
inline constexpr int kSpectrumSlots = 11;

enum class ProcessingStage : std::uint8_t { Recovering, Finalizing, Cleaning, Translating, Inserting, Rewriting };
enum class WaveformFunction : std::uint8_t { Dictation, Translation, Assistant };
enum class SystemNoticeCode : std::uint8_t {
  SignInRequired,
  TranslationLanguageRequired,
  UpdateAvailable,
  UpdateReady,
  UpdateFailed
};

namespace error {
struct Microphone {};
struct NoSpeech {};
struct Processing {};
struct Failure {
  std::string code;  // the failure kind's code, or the card's reason ("voice_finish_timeout")
  bool cleaning = false;
  std::optional<failure::FailurePrompt> prompt;
};
}  // namespace error
using VoiceBarError = std::variant<error::Microphone, error::NoSpeech, error::Processing, error::Failure>;

namespace view {
struct Hidden {};
struct Starting {};
struct Recording {
  std::shared_ptr<const audio::AudioMeter> meter;
  bool hands_free = false;
};
struct Processing {
  ProcessingStage stage = ProcessingStage::Finalizing;
};
struct Success {};
struct Copied {};
struct Error {
  VoiceBarError error;
};
struct InsertFailed {};
struct SystemNotice {
  SystemNoticeCode code;
};
}  // namespace view
using VoiceBarView = std::variant<view::Hidden, view::Starting, view::Recording, view::Processing, view::Success,
                                  view::Copied, view::Error, view::InsertFailed, view::SystemNotice>;

// The frame's mode text of a view.
std::string_view mode_of(const VoiceBarView& v);
bool is_moving(const VoiceBarView& v);  // Starting, Recording or Processing
// Whether the processing stage of `v` is `stage`.
bool is_processing(const VoiceBarView& v, std::optional<ProcessingStage> stage = std::nullopt);
// The card view of a reason code.
VoiceBarView capsule_card_view(std::string_view reason);

struct VoiceBarBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const VoiceBarBounds&) const = default;
};

// The page's layout report.
struct VoiceBarLayout {
  std::uint64_t generation = 0;
  std::string mode;
  std::optional<std::string> session_id;
  double width = 0, height = 0;
  std::vector<VoiceBarBounds> interactive_bounds;
  bool pointer_captured = false;
  bool operator==(const VoiceBarLayout&) const = default;
};
inline constexpr std::string_view kInvalidLayout = "invalid Voice Bar layout";
// Reads (objects or arrays of values) and validates a report; kInvalidLayout or the reader's message.
[[nodiscard]] Result<VoiceBarLayout> read_layout(const nlohmann::json& j);

struct CapsuleCard {
  VoiceBarView view;
  std::optional<std::string> error;  // the reason code the card was made for
  std::optional<std::string> result_text;
  std::optional<std::string> session_id;
  std::optional<Uuid> retry_recording_task;
  bool copy_failed = false;
  bool copy_succeeded = false;
  bool result_in_history = false;  // the result text is kept in History as well
};
using NoticeQueue = voice_bar::capsule_notice::NoticeQueue<CapsuleCard>;

struct VoiceBarNotice {
  locale::LocalizedMessage message;
  Instant expires;
  std::uint8_t source = 0;  // 1: the time-left hint
};

struct ArmedRelease {
  std::uint64_t press_token = 0;
  std::uint64_t account_revision = 0;
  Instant pressed_at;
  bool operator==(const ArmedRelease&) const = default;
};

struct HoverPublished {
  std::uint64_t generation = 0;
  bool hovered = false;
  Instant at;
};

// The one open request to the main window for a card's destination: waiting while it holds its
// answer, opened once answered true.
struct PendingCardSurface {
  std::optional<rt::OneshotSender<bool>> answer;
  Instant deadline;
  Uuid request_id;
  std::uint64_t notice_id = 0;
};

struct VoiceBarFrame {
  std::uint64_t generation = 0;
  std::optional<std::string> voice_finish_task;
  std::optional<std::string> retry_recording_task;
  std::optional<std::string> session_id;
  int capsule_width = 116;
  int capsule_height = 34;
  std::optional<std::uint64_t> dismiss_after_ms;
  std::optional<std::uint64_t> notice_id;
  std::optional<std::string> notice_kind;
  std::string mode;
  std::optional<WaveformFunction> waveform_function;
  bool translation_strip = false;
  float level = 0;
  std::array<float, kSpectrumSlots> spectrum{};
  std::optional<std::string> stage;
  std::optional<std::string> error;
  std::optional<std::string> diagnostic_stage;
  std::optional<std::string> diagnostic_cause;
  std::optional<std::string> diagnostic_kept;
  bool diagnostic_retry = false;
  std::optional<std::string> notice;
  std::optional<locale::LocalizedMessage> notice_message;
  bool hands_free = false;
  std::optional<std::string> result_text;
  bool result_in_history = false;
  bool copy_failed = false;
  bool copy_succeeded = false;
  // Native only, never written to JSON.
  std::optional<VoiceBarLayout> layout;
  std::uint64_t hide_delay_ms = 0;
};
// The event payload, keys in their fixed order.
nlohmann::ordered_json to_json(const VoiceBarFrame& frame);

struct WindowState {
  std::optional<std::uint64_t> applied_generation;
  std::optional<std::uint64_t> rewrite_owner;
  std::optional<PendingCardSurface> pending_surface;
  NoticeQueue notices;
  std::optional<std::string> voice_finish_task;
  std::optional<std::string> session_id;
  std::optional<VoiceBarLayout> layout;
  std::optional<VoiceBarNotice> notice;
  std::optional<locale::LocalizedMessage> connection_status;
  std::chrono::nanoseconds hide_delay{0};
  std::optional<Instant> recording_entry;
  std::optional<ArmedRelease> armed_release;
  bool release_announced = false;
  std::optional<Instant> view_deadline;
  std::optional<HoverPublished> hover_published;
  std::optional<std::string> emitted_frame;  // the frame event's payload last sent to the page
  VoiceBarView view = view::Hidden{};
  std::uint64_t generation = 0;
  float level = 0;
  std::array<float, kSpectrumSlots> spectrum{};
  std::optional<Uuid> retry_recording_task;
  bool translation_strip = false;
  bool cards_suppressed = false;
  std::optional<WaveformFunction> waveform_function;

  VoiceBarFrame frame() const;
  // Notice expiry and the level animation; whether the notice appeared or went away.
  bool tick(Instant now);
  std::uint64_t enqueue_card_view(voice_bar::capsule_notice::NoticeKind kind, std::optional<std::string> error,
                                  VoiceBarView card_view, std::optional<std::string> result_text, bool copy_failed);
  std::optional<voice_bar::capsule_notice::NoticeKind> dismiss_card(std::uint64_t notice_id);
  bool remove_copied_result(std::uint64_t notice_id);
  bool store_connection_status(const locale::LocalizedMessage& message, Instant now);
  void sync_recording_status_notice(Instant now);
  void set_notice(locale::LocalizedMessage message, Instant now, std::chrono::nanoseconds lifetime, std::uint8_t source);
  void advance_generation();

  // A card is on screen: one is current and cards are not suppressed.
  bool card_visible() const { return notices.current() && !cards_suppressed; }
  // The collapse rule: a card that was visible went away while the capsule is hidden.
  void collapse_if_card_left(bool was_visible);
  // Clears the level and the spectrum.
  void zero_levels();
};

// The key under which the queue keeps a card.
std::string card_key(voice_bar::capsule_notice::NoticeKind kind, const std::optional<std::string>& session_id,
                     const std::optional<std::string>& result_text);

}  // namespace parlino::voice_bar
