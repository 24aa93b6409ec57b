/*
 * Reads voice permits and capabilities from JSON into typed records, ties a permit's lifetime to
 * rt::Clock and writes capabilities back as JSON. Text goes through the strict parser, then
 * through a Fields view of the known keys, and the first error ends the read, so a caller gets a
 * whole record or none. The two cleanup policies are the exception: one that cannot be used is
 * treated as absent. A lease that has just been read has no bound deadlines; until bind_deadlines
 * succeeds, its remaining times are worked out from the wall clock.
 */
#include "asr/lease/records.h"

#include <cmath>
#include <limits>

#include "failure/voice_failure.h"

namespace parlino::asr::lease {

namespace {

using strict_json::Fields;
using strict_json::Value;

// Used as the upper bound where the reader sets no limit of its own; meaningful ranges are checked
// later, in bind_deadlines and validated_limits.
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kInvalidLifetime = "invalid voice permit lifetime";

// Does not compare the two values; bind_deadlines rejects an active time shorter than the start
// time.
Result<PermitLifetime> read_lifetime(const Value& v) {
  const auto f = PARLINO_TRY(Fields::of(v, "lifetime", {"start_remaining_ms", "active_remaining_ms"}));
  return PermitLifetime{PARLINO_TRY(f.unsigned_int("start_remaining_ms", kU64)),
                        PARLINO_TRY(f.unsigned_int("active_remaining_ms", kU64))};
}

// Takes the limits as sent. A caller that relies on them has to go through validated_limits.
Result<AudioFlowPolicy> read_audio_flow(const Value& v) {
  const auto f = PARLINO_TRY(Fields::of(v, "audio_flow", {"max_audio_frame_bytes", "max_inflight_samples"}));
  return AudioFlowPolicy{PARLINO_TRY(f.unsigned_int("max_audio_frame_bytes", kU64)),
                         PARLINO_TRY(f.unsigned_int("max_inflight_samples", kU64))};
}

// The cleanup timeout is read as a general number, while the other three must be unsigned
// integers.
Result<RecoveryPolicy> read_recovery(const Value& v) {
  const auto f = PARLINO_TRY(Fields::of(
      v, "recovery", {"minimum_seconds", "duration_multiplier", "overhead_seconds", "cleanup_timeout_seconds"}));
  return RecoveryPolicy{PARLINO_TRY(f.unsigned_int("minimum_seconds", kU64)),
                        PARLINO_TRY(f.unsigned_int("duration_multiplier", kU64)),
                        PARLINO_TRY(f.unsigned_int("overhead_seconds", kU64)),
                        PARLINO_TRY(f.number("cleanup_timeout_seconds"))};
}

Result<VoiceAudioFormat> read_audio_format(const Value& v) {
  const auto f = PARLINO_TRY(Fields::of(v, "audio", {"encoding", "sample_rate", "channels"}));
  auto encoding = PARLINO_TRY(f.text("encoding"));
  // The bound given to the reader matches the target type, so the casts lose nothing: 256 channels
  // is refused instead of wrapping to 0.
  const auto sample_rate = static_cast<std::uint32_t>(PARLINO_TRY(f.unsigned_int("sample_rate", 0xFFFFFFFFu)));
  const auto channels = static_cast<std::uint8_t>(PARLINO_TRY(f.unsigned_int("channels", 0xFFu)));
  return VoiceAudioFormat{std::move(encoding), sample_rate, channels};
}

// One item that is not text fails the whole list; an empty array is a valid empty list.
Result<std::vector<std::string>> read_text_list(const Value& v, std::string_view key) {
  if (v.kind != Value::Kind::Array) return fail(strict_json::data_error(std::string("`") + std::string(key) + "` is not an array"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) out.push_back(PARLINO_TRY(strict_json::as_text(item, key)));
  return out;
}

// Turns every problem into an absent policy: a value that is neither object nor array, one that
// the reader rejects, and one that reads well but is not supported. Callers cannot tell these
// cases apart.
template <class Policy, class Read>
std::optional<Policy> lenient_policy(const Value& value, Read read) {
  if (value.kind != Value::Kind::Object && value.kind != Value::Kind::Array) return std::nullopt;
  auto policy = read(value.to_generic());
  if (!policy || !policy->supported()) return std::nullopt;
  return *policy;
}

// A missing key and an unusable value give the same empty result.
std::optional<CleanupContextPolicy> context_policy_of(const Fields& f) {
  const Value* v = f.find("cleanup_context");
  return v ? deserialize_cleanup_context_policy(*v) : std::nullopt;
}

std::optional<CleanupProfilePolicy> profile_policy_of(const Fields& f) {
  const Value* v = f.find("cleanup_profile");
  return v ? deserialize_cleanup_profile_policy(*v) : std::nullopt;
}

rt::Clock::duration left_until(SystemTime deadline, SystemTime wall_now) { return time_between(wall_now, deadline); }

}  // namespace

// Checks the limits and converts the first. 3212 is the smallest frame limit accepted and gives
// (3212 - 12) / 2 = 1600, equal to the smallest max_inflight_samples allowed. 3210 is too small
// and 3213 is odd; the even check keeps the division exact. The second limit is returned
// unchanged.
Result<std::pair<std::uint64_t, std::uint64_t>> AudioFlowPolicy::validated_limits() const {
  if (max_audio_frame_bytes < 3212 || max_audio_frame_bytes % 2 != 0) return fail(std::string(kInvalidFrameLimit));
  if (max_inflight_samples < 1600) return fail(std::string(kInvalidConfirmationWindow));
  return std::pair{(max_audio_frame_bytes - 12) / 2, max_inflight_samples};
}

// Fixes both deadlines on rt::Clock, so that later wall clock changes no longer affect them. On
// failure deadlines keeps its previous value.
Result<void> AsrLease::bind_deadlines(rt::Clock::time_point request_started, rt::Clock::time_point answered,
                                      SystemTime wall_now) {
  const auto invalid = [] { return fail(Error(std::string(kInvalidLifetime)).context(failure::kPermitLifetime)); };
  // An instant the clock cannot hold is no deadline: such a permit is invalid, whatever its lifetime.
  if (!within_clock_range(expires_at) || !within_clock_range(active_not_after)) return invalid();
  rt::Clock::time_point base;
  rt::Clock::duration start_life;
  rt::Clock::duration active_life;
  if (lifetime) {
    // Compared as received, before the saturating conversion.
    constexpr std::uint64_t max_ms = std::chrono::milliseconds(kMaxServiceDuration).count();
    // Equal times are allowed. Checking only the active time against the maximum is enough,
    // because the start time has just been shown not to exceed it.
    if (lifetime->active_remaining_ms < lifetime->start_remaining_ms || lifetime->active_remaining_ms > max_ms)
      return invalid();
    // Counting from the start of the request charges the round trip to the permit, so a deadline
    // may come early but not late. With 30000 ms to start, a request begun at 100 s and answered
    // at 102 s gives a start deadline of 130 s, which leaves 28 s.
    base = request_started;
    start_life = service_duration_ms(lifetime->start_remaining_ms);
    active_life = service_duration_ms(lifetime->active_remaining_ms);
  } else {
    // Without relative times the result depends on the local wall clock. The time left is measured
    // at wall_now, so it is added to the moment of the answer and not to that of the request.
    base = answered;
    start_life = left_until(expires_at, wall_now);
    active_life = left_until(active_not_after, wall_now);
    if (active_life < start_life || active_life > kMaxServiceDuration) return invalid();
  }
  deadlines = BoundDeadlines{base + start_life, base + active_life};
  return {};
}

// Once deadlines are bound wall_now is ignored and the result never drops below zero. Before that
// it is the distance from wall_now to expires_at.
rt::Clock::duration AsrLease::start_remaining(SystemTime wall_now) const {
  if (deadlines) return std::max(deadlines->start - rt::Clock::now(), rt::Clock::duration::zero());
  return left_until(expires_at, wall_now);
}

// Follows the same rule for the active deadline, which bind_deadlines keeps at or after the start
// deadline. It can therefore still be positive when start_remaining is already zero.
rt::Clock::duration AsrLease::active_remaining(SystemTime wall_now) const {
  if (deadlines) return std::max(deadlines->active - rt::Clock::now(), rt::Clock::duration::zero());
  return left_until(active_not_after, wall_now);
}

// The type_identity argument carries no data; it selects the record type, since the overloads
// otherwise take the same text.
Result<AsrLease> read_json_text(std::type_identity<AsrLease>, std::string_view text) {
  const Value root = PARLINO_TRY(strict_json::parse(text));
  const auto f = PARLINO_TRY(Fields::of(
      root, "voice permit",
      {"protocol", "session_id", "task_id", "endpoint", "credential", "expires_at", "active_not_after", "lifetime",
       "owner_node", "max_session_seconds", "recovery", "audio_flow", "recovery_v2", "early_audio_samples",
       "fast_resume", "final_only", "finish_target_language", "delivery_evidence_v1", "cleanup_context",
       "cleanup_profile"}));
  AsrLease lease;
  lease.protocol = PARLINO_TRY(f.text("protocol"));
  lease.session_id = PARLINO_TRY(f.text("session_id"));
  lease.task_id = PARLINO_TRY(f.text("task_id"));
  lease.endpoint = PARLINO_TRY(f.text("endpoint"));
  lease.credential = PARLINO_TRY(f.text("credential"));
  lease.expires_at = PARLINO_TRY(f.date_time("expires_at"));
  lease.active_not_after = PARLINO_TRY(f.date_time("active_not_after"));
  // When this stays empty, bind_deadlines falls back to expires_at and active_not_after.
  lease.lifetime = PARLINO_TRY(f.nullable("lifetime", read_lifetime));
  // The empty default matters to discard_unused, which then sends no owner.
  lease.owner_node = PARLINO_TRY(f.text_or("owner_node", ""));
  lease.max_session_seconds = PARLINO_TRY(f.unsigned_int("max_session_seconds", kU64));
  lease.recovery = PARLINO_TRY(f.record("recovery", read_recovery));
  lease.audio_flow = PARLINO_TRY(f.nullable("audio_flow", read_audio_flow));
  // The optional features default to off, and early_audio_samples to 0, so a permit without these
  // keys is still valid.
  lease.recovery_v2 = PARLINO_TRY(f.boolean_or("recovery_v2", false));
  lease.early_audio_samples = PARLINO_TRY(f.unsigned_or("early_audio_samples", kU64, 0));
  lease.fast_resume = PARLINO_TRY(f.boolean_or("fast_resume", false));
  lease.final_only = PARLINO_TRY(f.boolean_or("final_only", false));
  lease.finish_target_language = PARLINO_TRY(f.boolean_or("finish_target_language", false));
  lease.delivery_evidence_v1 = PARLINO_TRY(f.boolean_or("delivery_evidence_v1", false));
  // These two calls return no error, so a bad cleanup policy cannot make the permit unreadable.
  lease.cleanup_context = context_policy_of(f);
  lease.cleanup_profile = profile_policy_of(f);
  return lease;
}

// Writes the generic JSON out and parses it again so that it passes the same strict reader as a
// permit. Null is a successful empty result, and the limits are not yet validated.
Result<std::optional<AudioFlowPolicy>> read_audio_flow_policy(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  const Value strict = PARLINO_TRY(strict_json::parse(value.dump()));
  return PARLINO_TRY(read_audio_flow(strict));
}

std::optional<CleanupContextPolicy> deserialize_cleanup_context_policy(const Value& value) {
  return lenient_policy<CleanupContextPolicy>(value, context::cleanup::read_cleanup_context_policy);
}

std::optional<CleanupProfilePolicy> deserialize_cleanup_profile_policy(const Value& value) {
  return lenient_policy<CleanupProfilePolicy>(value, output_mode::read_cleanup_profile_policy);
}

Result<VoiceCapabilities> read_json_text(std::type_identity<VoiceCapabilities>, std::string_view text) {
  const Value root = PARLINO_TRY(strict_json::parse(text));
  const auto f = PARLINO_TRY(Fields::of(
      root, "voice capabilities",
      {"protocol", "audio", "audio_flow", "cleanup_context", "cleanup_profile", "languages", "output_modes",
       "translation_languages", "translation_catalog_version", "max_languages", "hotwords", "max_session_seconds",
       "recovery"}));
  VoiceCapabilities caps;
  caps.protocol = PARLINO_TRY(f.text("protocol"));
  caps.audio = PARLINO_TRY(f.record("audio", read_audio_format));
  caps.audio_flow = PARLINO_TRY(f.nullable("audio_flow", read_audio_flow));
  caps.cleanup_context = context_policy_of(f);
  caps.cleanup_profile = profile_policy_of(f);
  // Two checks in one line: the key must be present, and its value must then be a list of text.
  caps.languages = PARLINO_TRY(read_text_list(*PARLINO_TRY(f.required("languages")), "languages"));
  // A missing key leaves the list as it was constructed, but a value that is present and not an
  // array is an error.
  if (const Value* modes = f.find("output_modes")) caps.output_modes = PARLINO_TRY(read_text_list(*modes, "output_modes"));
  if (const Value* targets = f.find("translation_languages")) {
    if (targets->kind != Value::Kind::Array)
      return fail(strict_json::data_error("`translation_languages` is not an array"));
    // The items are kept as generic JSON without a check of their content; only the enclosing
    // array is checked.
    for (const Value& item : targets->items) caps.translation_languages.push_back(item.to_generic());
  }
  caps.translation_catalog_version =
      PARLINO_TRY(f.nullable("translation_catalog_version", [](const Value& v) {
        return strict_json::as_text(v, "translation_catalog_version");
      }));
  caps.max_languages = PARLINO_TRY(f.unsigned_int("max_languages", kU64));
  caps.hotwords = PARLINO_TRY(f.boolean("hotwords"));
  caps.max_session_seconds = PARLINO_TRY(f.unsigned_int("max_session_seconds", kU64));
  caps.recovery = PARLINO_TRY(f.record("recovery", read_recovery));
  return caps;
}

// Uses the same key names as read_audio_flow, so what is written here can be read back; the
// writers below follow their readers in the same way.
void to_json(nlohmann::json& j, const AudioFlowPolicy& p) {
  j = {{"max_audio_frame_bytes", p.max_audio_frame_bytes}, {"max_inflight_samples", p.max_inflight_samples}};
}

void to_json(nlohmann::json& j, const RecoveryPolicy& p) {
  j = {{"minimum_seconds", p.minimum_seconds},
       {"duration_multiplier", p.duration_multiplier},
       {"overhead_seconds", p.overhead_seconds},
       {"cleanup_timeout_seconds", p.cleanup_timeout_seconds}};
}

void to_json(nlohmann::json& j, const VoiceAudioFormat& f) {
  // The channel count is a small integer and comes out as a JSON number, not as a character.
  j = {{"encoding", f.encoding}, {"sample_rate", f.sample_rate}, {"channels", f.channels}};
}

// Every key is written each time. An absent optional becomes null instead of being left out, so a
// consumer can rely on a fixed set of keys.
nlohmann::json capabilities_page_json(const VoiceCapabilities& c) {
  // Both branches are spelled as nlohmann::json because the conditional operator needs a common
  // type. The engaged case converts through the to_json function of the value held.
  const auto or_null = [](const auto& optional) -> nlohmann::json {
    return optional ? nlohmann::json(*optional) : nlohmann::json(nullptr);
  };
  nlohmann::json page = nlohmann::json::object();
  page["protocol"] = c.protocol;
  page["audio"] = c.audio;
  page["audio_flow"] = or_null(c.audio_flow);
  page["cleanup_context"] = or_null(c.cleanup_context);
  page["cleanup_profile"] = or_null(c.cleanup_profile);
  page["languages"] = c.languages;
  page["output_modes"] = c.output_modes;
  page["translation_languages"] = c.translation_languages;
  page["translation_catalog_version"] = or_null(c.translation_catalog_version);
  page["max_languages"] = c.max_languages;
  page["hotwords"] = c.hotwords;
  page["max_session_seconds"] = c.max_session_seconds;
  page["recovery"] = c.recovery;
  return page;
}

}  // namespace parlino::asr::lease
