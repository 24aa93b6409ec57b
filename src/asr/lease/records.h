// The voice permit (AsrLease) and the voice capabilities as the account service sends them, read
// strictly; their sub-records; the audio-flow limit check; the capabilities' page form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/strict_json.h"
#include "core/time.h"
#include "output_mode/cleanup_profile_policy.h"
#include "context/cleanup/context_policy.h"

namespace parlino::asr::lease {

using context::cleanup::CleanupContextPolicy;
using output_mode::CleanupProfilePolicy;

inline constexpr std::string_view kInvalidFrameLimit = "invalid voice audio frame limit";
inline constexpr std::string_view kInvalidConfirmationWindow = "invalid voice audio confirmation window";

struct PermitLifetime {
  std::uint64_t start_remaining_ms = 0;
  std::uint64_t active_remaining_ms = 0;
  bool operator==(const PermitLifetime&) const = default;
};

struct AudioFlowPolicy {
  std::uint64_t max_audio_frame_bytes = 0;  // the 12-byte frame header included
  std::uint64_t max_inflight_samples = 0;

  // (samples per frame, confirmation window in samples), or one of the two messages above.
  [[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> validated_limits() const;
  bool operator==(const AudioFlowPolicy&) const = default;
};

struct RecoveryPolicy {
  std::uint64_t minimum_seconds = 0;
  std::uint64_t duration_multiplier = 0;
  std::uint64_t overhead_seconds = 0;
  double cleanup_timeout_seconds = 0;
  bool operator==(const RecoveryPolicy&) const = default;
};

struct VoiceAudioFormat {
  std::string encoding;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  bool operator==(const VoiceAudioFormat&) const = default;
};

// Monotonic deadlines bound from the permit's lifetimes (start, active).
struct BoundDeadlines {
  rt::Clock::time_point start;
  rt::Clock::time_point active;
};

struct AsrLease {
  std::string protocol;
  std::string session_id;
  std::string task_id;
  std::string endpoint;
  std::string credential;
  SystemTime expires_at;
  SystemTime active_not_after;
  std::optional<PermitLifetime> lifetime;
  std::string owner_node;
  std::uint64_t max_session_seconds = 0;
  RecoveryPolicy recovery;
  std::optional<AudioFlowPolicy> audio_flow;
  bool recovery_v2 = false;
  std::uint64_t early_audio_samples = 0;
  bool fast_resume = false;
  bool final_only = false;
  bool finish_target_language = false;
  bool delivery_evidence_v1 = false;
  std::optional<CleanupContextPolicy> cleanup_context;
  std::optional<CleanupProfilePolicy> cleanup_profile;

  std::optional<BoundDeadlines> deadlines;  // filled only by bind_deadlines

  // Binds the deadlines from `lifetime` (measured from the request start) or else from the two
  // date-times (measured from the answer against `wall_now`). Fails with "invalid voice permit
  // lifetime" (site "permit_lifetime") when the active life is shorter than the start life or
  // longer than 86,400 s.
  [[nodiscard]] Result<void> bind_deadlines(rt::Clock::time_point request_started, rt::Clock::time_point answered,
                                            SystemTime wall_now);
  // Time left to the start (active) deadline, zero when passed; unbound, against `wall_now`.
  rt::Clock::duration start_remaining(SystemTime wall_now) const;
  rt::Clock::duration active_remaining(SystemTime wall_now) const;
};

// The permit read from an answer body (deadlines unbound).
[[nodiscard]] Result<AsrLease> read_json_text(std::type_identity<AsrLease>, std::string_view text);
// An audio-flow policy from a parsed value: null gives none, an object is required otherwise.
[[nodiscard]] Result<std::optional<AudioFlowPolicy>> read_audio_flow_policy(const nlohmann::json& value);

// The two lenient field readers: a policy only when it reads and is supported (version 1, limit at
// least 1); never an error for the content.
std::optional<CleanupContextPolicy> deserialize_cleanup_context_policy(const strict_json::Value& value);
std::optional<CleanupProfilePolicy> deserialize_cleanup_profile_policy(const strict_json::Value& value);

struct VoiceCapabilities {
  std::string protocol;
  VoiceAudioFormat audio;
  std::optional<AudioFlowPolicy> audio_flow;
  std::optional<CleanupContextPolicy> cleanup_context;
  std::optional<CleanupProfilePolicy> cleanup_profile;
  std::vector<std::string> languages;
  std::vector<std::string> output_modes;
  std::vector<nlohmann::json> translation_languages;  // each kept as received
  std::optional<std::string> translation_catalog_version;
  std::uint64_t max_languages = 0;
  bool hotwords = false;
  std::uint64_t max_session_seconds = 0;
  RecoveryPolicy recovery;
};

[[nodiscard]] Result<VoiceCapabilities> read_json_text(std::type_identity<VoiceCapabilities>, std::string_view text);
// The page form: all thirteen keys, absent values as null.
nlohmann::json capabilities_page_json(const VoiceCapabilities& capabilities);

void to_json(nlohmann::json& j, const AudioFlowPolicy& policy);
void to_json(nlohmann::json& j, const RecoveryPolicy& policy);
void to_json(nlohmann::json& j, const VoiceAudioFormat& format);

}  // namespace parlino::asr::lease
