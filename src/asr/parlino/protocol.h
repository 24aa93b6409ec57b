// The speech protocol "parlino.voice.v1": the upgrade request, the client's messages, the binary
// audio frame, and the readers of the service's events.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/lease/records.h"
#include "net/backend_error.h"
#include "net/client_contract.h"
#include "core/error.h"
#include "core/strict_json.h"
#include "net/http.h"
#include "net/websocket_error.h"
#include "output_mode/output_selection.h"

namespace parlino::asr::parlino {

using lease::AsrLease;
using lease::AudioFlowPolicy;

inline constexpr std::string_view kLogTarget = "parlino_client::asr::parlino";
inline constexpr std::string_view kProtocol = "parlino.voice.v1";
inline constexpr std::string_view kRecoveryHeader = "X-Parlino-Voice-Recovery";
// "parlino-client/" and the client version.
std::string user_agent();

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kFrameHeaderBytes = 12;
inline constexpr std::size_t kMaxFrameSamples = 1600;
inline constexpr std::uint64_t kEarlyAudioMinimum = 1600;

// The WebSocket upgrade request: the URL as the permit gives it and the extra headers in order.
struct VoiceRequest {
  std::string url;
  net::Headers headers;
};

// What the start message reads of a voice task.
struct StartIdentity {
  std::string task_id;
  std::string recording_id;
  std::string_view purpose;  // "dictation" or "assistant_voice"
  std::vector<std::string> languages;
  output_mode::OutputSelection output;
  std::optional<std::string> app_name;
  bool practice = false;
};

// A header value may not hold a byte below 0x20 other than tab, nor 0x7F.
bool valid_header_value(std::string_view value);
// Printable ASCII or tab only.
bool visible_ascii(std::string_view value);

[[nodiscard]] Result<VoiceRequest> voice_request(const AsrLease& lease, std::string_view trace_id,
                                                 std::string_view diagnostic_id);
// The start message as a sorted object; the caller writes it compactly.
[[nodiscard]] Result<nlohmann::json> start_packet(const StartIdentity& session, const AsrLease& lease,
                                                  std::string_view client_connection_id);
// A refused upgrade that asks for a newer client reaches the forced-update gate; every other
// outcome (null: the upgrade succeeded) is left alone.
void note_handshake_upgrade(const Error* connect_failure);

// Compact text of a client message (keys in ascending byte order).
std::string message_text(const nlohmann::json& message);
std::string finish_message(std::uint64_t remaining_processing_ms, std::uint64_t source_samples,
                           const std::optional<nlohmann::json>& cleanup_context,
                           const std::optional<std::string>& target_language);
std::string ping_message();
std::string cancel_message();
std::string resume_probe_message(std::string_view task_id);
std::string result_saved_message(std::string_view result_id, std::string_view task_id);

// A binary audio frame: generation and first sample little-endian, then the samples.
std::string audio_frame(std::uint32_t generation, std::uint64_t first_sample, std::span<const std::int16_t> samples);

// The service's audio counters carried by a "pong".
struct ServerAudioProgress {
  std::optional<std::string> client_connection_id;
  // Indexed by the member's bit in present_fields; bits 17 and 18 are `stage` and
  // `provider_ready` and stay empty here.
  static constexpr std::size_t kBits = 28;
  std::array<std::optional<std::uint64_t>, kBits> counters;
  std::optional<std::string> stage;
  std::optional<bool> provider_ready;

  // The member name of a bit.
  static std::string_view member_name(std::size_t bit);
  std::optional<std::uint64_t> counter(std::string_view name) const;
};
[[nodiscard]] Result<ServerAudioProgress> read_server_audio_progress(const strict_json::Value& value);
std::uint64_t present_fields(const std::optional<ServerAudioProgress>& progress);

struct ServerEvent {
  std::string type;
  std::string task_id;
  std::uint32_t generation = 0;
  std::optional<AudioFlowPolicy> audio_flow;
  std::optional<std::uint64_t> retry_after_ms;
  std::optional<std::uint64_t> next_sample;
  std::optional<std::uint64_t> revision;
  std::optional<std::string> text;
  std::optional<std::string> raw_text;
  std::optional<bool> cleaned;
  std::optional<std::string> output_mode;
  std::optional<std::string> target_language;
  std::optional<std::uint64_t> source_samples;
  std::optional<std::string> result_id;
  std::optional<std::uint64_t> audio_end_sample;
  std::optional<std::string> code;
  std::optional<std::string> phase;
  std::optional<strict_json::Value> audio_progress;
  nlohmann::json provider_error_code;  // null when absent
  nlohmann::json provider_error_class;
  nlohmann::json failure_stage;
};
[[nodiscard]] Result<ServerEvent> read_server_event(const strict_json::Value& value);

}  // namespace parlino::asr::parlino
