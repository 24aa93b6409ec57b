/*
 * Builds everything the client sends to the voice service and decodes what the service sends back.
 * The upgrade request and the start object both read the same lease, so the recovery header and
 * the recovery members of the start message appear together or not at all. JSON messages with
 * variable content become text through message_text, while audio leaves as raw little-endian
 * frames. In the other direction a parsed value becomes a ServerEvent, and the first bad member
 * ends the read with an error. The event's audio_progress stays undecoded until
 * read_server_audio_progress is called on it.
 */
#include "asr/parlino/protocol.h"

#include <array>
#include <limits>

#include <boost/url/parse.hpp>

#include "asr/parlino/failure.h"
#include "net/client_contract.h"
#include "net/forced_update.h"

namespace parlino::asr::parlino {
namespace {

using net::kDiagnosticIdHeader;
using net::kMinClientVersionHeader;
using net::kTraceIdHeader;
using net::client_contract::kChannel;
using net::client_contract::kChannelHeader;
using net::client_contract::kClientVersionHeader;
using nlohmann::json;
using strict_json::Fields;
using strict_json::Value;

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

Error header_error() { return Error("failed to parse header value"); }

// The check comes before the append, so a refused value leaves the header list as it was. The
// error names neither the header nor its value, which keeps a credential out of error text.
Result<void> put(net::Headers& headers, std::string_view name, std::string_view value) {
  if (!valid_header_value(value)) return fail(header_error());
  headers.push_back({std::string(name), std::string(value)});
  return {};
}

// Optional members: absent or null give none.
Result<std::optional<std::string>> opt_text(const Fields& f, std::string_view key) {
  return f.nullable(key, [key](const Value& v) { return strict_json::as_text(v, key); });
}
Result<std::optional<std::uint64_t>> opt_unsigned(const Fields& f, std::string_view key, std::uint64_t max = kU64) {
  return f.nullable(key, [key, max](const Value& v) { return strict_json::as_unsigned(v, key, max); });
}
Result<std::optional<bool>> opt_bool(const Fields& f, std::string_view key) {
  return f.nullable(key, [key](const Value& v) { return strict_json::as_boolean(v, key); });
}
// No kind is enforced here: the member may be a number, a string or an object. Absence gives a
// null json rather than an error.
json opt_any(const Fields& f, std::string_view key) {
  const Value* v = f.find(key);
  return v ? v->to_generic() : json();
}

// One numbered member of the progress object. `max` is the upper bound given to the unsigned
// reader; it is 0 for `stage` and `provider_ready`, which are read as text and boolean and do not
// use it.
struct ProgressMember {
  std::string_view name;
  std::uint64_t max;
};
// A member's position is its bit number, used both as the index into `counters` and in the mask of
// present_fields. For example `generation` sits at index 1, so its value lands in counters[1] and
// its mask bit is 2. Inserting a row in the middle renumbers all rows after it; a row that is
// missing would still compile, as an entry with an empty name.
constexpr std::array<ProgressMember, ServerAudioProgress::kBits> kProgressMembers{{
    {"connection_seq", kU64},
    {"generation", kU32},
    {"raw_binary_frames", kU64},
    {"raw_binary_bytes", kU64},
    {"decoded_samples", kU64},
    {"enqueued_samples", kU64},
    {"provider_sent_samples", kU64},
    {"committed_samples", kU64},
    {"ack_enqueued_samples", kU64},
    {"ack_sent_samples", kU64},
    {"queue_samples", kU64},
    {"queue_frames", kU64},
    {"last_received_offset", kU64},
    {"last_received_generation", kU32},
    {"dropped_not_ready_frames", kU64},
    {"dropped_generation_frames", kU64},
    {"invalid_audio_frames", kU64},
    {"stage", 0},
    {"provider_ready", 0},
    {"dequeued_samples", kU64},
    {"ack_enqueued_generation", kU32},
    {"ack_sent_generation", kU32},
    {"control_queue_depth", kU64},
    {"delivery_queue_depth", kU64},
    {"receive_idle_ms", kU64},
    {"commit_idle_ms", kU64},
    {"finish_remaining_ms", kU64},
    {"permit_remaining_ms", kU64},
}};
// These two must equal the table positions of `stage` and `provider_ready`. They steer both the
// reader and present_fields away from `counters` for those members, so they have to move whenever
// the rows do.
constexpr std::size_t kStageBit = 17;
constexpr std::size_t kProviderReadyBit = 18;

}  // namespace

std::string user_agent() { return "parlino-client/" + std::string(net::client_contract::client_version()); }

bool visible_ascii(std::string_view value) {
  // Reading each char as unsigned makes bytes from 0x80 up compare as large numbers, so they fail
  // the upper bound instead of looking negative.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool valid_header_value(std::string_view value) {
  // Wider than visible_ascii: bytes from 0x80 up pass, so UTF-8 text is accepted. CR and LF are
  // refused, since either could end the header line early.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

Result<VoiceRequest> voice_request(const AsrLease& lease, std::string_view trace_id, std::string_view diagnostic_id) {
  // Parsing serves only as a check. The request carries the lease's own text, so the URL is not
  // rewritten by the parser.
  auto parsed = boost::urls::parse_uri(lease.endpoint);
  if (!parsed)
    return fail(Error(net::WebSocketError::of(net::WebSocketError::Kind::Url, "URL error: " + parsed.error().message()))
                    .context(FailureSite{"handshake_request"}));
  VoiceRequest request{.url = lease.endpoint, .headers = {}};
  auto& h = request.headers;
  // This failure gets its own site, so a bad credential can be told apart from a bad trace or
  // diagnostic id, whose errors go up without one.
  if (auto r = put(h, "Authorization", "Bearer " + lease.credential); !r)
    return fail(std::move(r.error()).context(FailureSite{"handshake_authorization_header"}));
  h.push_back({"User-Agent", user_agent()});
  PARLINO_TRY(put(h, kTraceIdHeader, trace_id));
  PARLINO_TRY(put(h, kDiagnosticIdHeader, diagnostic_id));
  h.push_back({std::string(kChannelHeader), std::string(kChannel)});
  h.push_back({std::string(kClientVersionHeader), std::string(net::client_contract::client_version())});
  // Must go with `recovery_v2` in start_packet, which depends on the same lease flag.
  if (lease.recovery_v2) h.push_back({std::string(kRecoveryHeader), "2"});
  return request;
}

Result<json> start_packet(const StartIdentity& session, const AsrLease& lease, std::string_view client_connection_id) {
  // The lease's policy is settled before any member is written. The result has two levels: an
  // error fails the whole start, while an empty success only leaves `cleanup_profile` out.
  auto profile = session.output.cleanup_profile_for_policy(lease.cleanup_profile);
  if (!profile)
    return fail(std::move(profile.error()).context(VoiceFailure::CleanupFailed).context(FailureSite{"cleanup_profile_policy"}));
  json start = json::object();
  start["type"] = "start";
  start["protocol"] = kProtocol;
  start["task_id"] = session.task_id;
  start["recording_id"] = session.recording_id;
  start["purpose"] = session.purpose;
  start["client_connection_id"] = client_connection_id;
  start["audio"] = {{"channels", 1}, {"encoding", "pcm_s16le"}, {"sample_rate", kSampleRate}};
  start["languages"] = session.languages;
  start["transcription_only"] = session.output.mode == output_mode::OutputMode::Raw;
  start["output_mode"] = output_mode::output_mode_name(session.output.mode);
  // An unset target language or app name is sent as an explicit null, unlike `cleanup_profile`
  // above the recovery block, which is omitted when there is none.
  start["target_language"] = session.output.target_language ? json(*session.output.target_language) : json();
  start["app_name"] = session.app_name ? json(*session.app_name) : json();
  if (*profile) start["cleanup_profile"] = **profile;
  // Early audio and final-only are offered only inside recovery, so a lease without it sends
  // neither, whatever its other fields say. With recovery, a lease of 1600 early samples sets
  // `early_audio` and one of 1599 does not. `final_only` needs the lease's consent, a session that
  // is not practice, and the exact purpose "dictation".
  if (lease.recovery_v2) {
    start["recovery_v2"] = true;
    if (lease.early_audio_samples >= kEarlyAudioMinimum) start["early_audio"] = true;
    if (lease.final_only && !session.practice && session.purpose == "dictation") start["final_only"] = true;
  }
  return start;
}

void note_handshake_upgrade(const Error* connect_failure) {
  if (!connect_failure) return;
  // The WebSocket error is looked for at the root, beneath any contexts added on the way up.
  // Without an HTTP response there is no status or header to judge, so such failures end here.
  const auto* ws = connect_failure->root().get<net::WebSocketError>();
  if (!ws || ws->kind != net::WebSocketError::Kind::Http || !ws->response) return;
  const auto& response = *ws->response;
  auto header = [&](std::string_view name) -> std::optional<std::string_view> {
    const std::string* v = response.header(name);
    // A header holding other bytes than printable ASCII or tab counts as absent, so the upgrade
    // parser does not see its text.
    if (!v || !visible_ascii(*v)) return std::nullopt;
    return *v;
  };
  const std::string body = response.body.value_or("");
  if (auto requirement = net::client_contract::parse_upgrade(response.status, header(kMinClientVersionHeader),
                                                             header(kChannelHeader), body))
    net::forced_update::observe(*requirement);
}

// Outside text (application names, surrounding text) may hold bytes that are not UTF-8: they go
// out as U+FFFD instead of failing the message.
std::string message_text(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string finish_message(std::uint64_t remaining_processing_ms, std::uint64_t source_samples,
                           const std::optional<json>& cleanup_context, const std::optional<std::string>& target_language) {
  json finish = json::object();
  // Optional members are left out here when unset, not sent as null as in the start message.
  if (cleanup_context) finish["cleanup_context"] = *cleanup_context;
  // The smallest value sent is 1: a remaining time of 0 goes out as 1, while 250 stays 250.
  finish["remaining_processing_ms"] = std::max<std::uint64_t>(remaining_processing_ms, 1);
  finish["source_samples"] = source_samples;
  if (target_language) finish["target_language"] = *target_language;
  finish["type"] = "finish";
  return message_text(finish);
}

std::string ping_message() { return R"({"type":"ping"})"; }
std::string cancel_message() { return R"({"type":"cancel"})"; }

std::string resume_probe_message(std::string_view task_id) {
  return message_text(json{{"task_id", task_id}, {"type", "resume_probe"}});
}

std::string result_saved_message(std::string_view result_id, std::string_view task_id) {
  return message_text(json{{"result_id", result_id}, {"task_id", task_id}, {"type", "result_saved"}});
}

// The frame is sized up front as 12 header bytes plus two per sample, so 1600 samples take 3212
// bytes and an empty span gives the header alone. Shifting each byte out separately makes the
// layout independent of the host's byte order: generation 0x01020304 is written as 04 03 02 01.
std::string audio_frame(std::uint32_t generation, std::uint64_t first_sample, std::span<const std::int16_t> samples) {
  std::string frame(kFrameHeaderBytes + samples.size() * 2, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(generation >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(first_sample >> (8 * i));
  out += kFrameHeaderBytes;
  for (std::int16_t s : samples) {
    // Going through the unsigned type keeps the two's-complement bits, so -2 becomes 0xFFFE and is
    // written as FE FF.
    const auto u = static_cast<std::uint16_t>(s);
    *out++ = static_cast<unsigned char>(u);
    *out++ = static_cast<unsigned char>(u >> 8);
  }
  return frame;
}

// The checked access throws std::out_of_range for a bit of 28 or more.
std::string_view ServerAudioProgress::member_name(std::size_t bit) { return kProgressMembers.at(bit).name; }

// An empty result has several causes: an unknown name, a counter the service did not send, or
// `stage` and `provider_ready`, whose slots the reader does not fill.
std::optional<std::uint64_t> ServerAudioProgress::counter(std::string_view name) const {
  for (std::size_t bit = 0; bit < kBits; ++bit)
    if (kProgressMembers[bit].name == name) return counters[bit];
  return std::nullopt;
}

// Works in two passes: duplicates are looked for first, then values are read. Keys outside the
// defined list are ignored in both passes, so the service can add members without breaking the
// read.
Result<ServerAudioProgress> read_server_audio_progress(const Value& value) {
  static constexpr auto kDefined = std::to_array<std::string_view>({
      "client_connection_id", "connection_seq", "generation", "raw_binary_frames", "raw_binary_bytes",
      "decoded_samples", "enqueued_samples", "provider_sent_samples", "committed_samples", "ack_enqueued_samples",
      "ack_sent_samples", "queue_samples", "queue_frames", "last_received_offset", "last_received_generation",
      "dropped_not_ready_frames", "dropped_generation_frames", "invalid_audio_frames", "stage", "provider_ready",
      "dequeued_samples", "ack_enqueued_generation", "ack_sent_generation", "control_queue_depth",
      "delivery_queue_depth", "receive_idle_ms", "commit_idle_ms", "finish_remaining_ms", "permit_remaining_ms"});
  // The extra one is `client_connection_id`, which has no bit. The assertion compares counts, not
  // names, so a renamed member must be changed in both lists.
  static_assert(kDefined.size() == ServerAudioProgress::kBits + 1);
  if (value.kind != Value::Kind::Object) return fail(strict_json::data_error("audio progress is not an object"));
  // Duplicate check over every defined key.
  std::array<bool, kDefined.size()> seen{};
  // Null members count too: `stage` given once as null and once as text is a duplicate.
  for (const auto& [key, member] : value.members) {
    for (std::size_t i = 0; i < kDefined.size(); ++i)
      if (kDefined[i] == key) {
        if (seen[i]) return fail(strict_json::data_error("duplicate field `" + key + "` in audio progress"));
        seen[i] = true;
      }
  }
  ServerAudioProgress progress;
  for (const auto& [key, member] : value.members) {
    // Null equals absent: the field stays empty and its bit stays clear.
    if (member.kind == Value::Kind::Null) continue;
    if (key == "client_connection_id") {
      progress.client_connection_id = PARLINO_TRY(strict_json::as_text(member, key));
      continue;
    }
    for (std::size_t bit = 0; bit < ServerAudioProgress::kBits; ++bit) {
      if (kProgressMembers[bit].name != key) continue;
      if (bit == kStageBit)
        progress.stage = PARLINO_TRY(strict_json::as_text(member, key));
      else if (bit == kProviderReadyBit)
        progress.provider_ready = PARLINO_TRY(strict_json::as_boolean(member, key));
      else
        progress.counters[bit] = PARLINO_TRY(strict_json::as_unsigned(member, key, kProgressMembers[bit].max));
    }
  }
  return progress;
}

// Missing progress and progress without numbered members both give 0. A counter whose value is 0
// still counts as present. With only `generation` (bit 1) and `stage` (bit 17) sent, the mask is 2
// + 131072 = 131074. `client_connection_id` has no bit and does not show.
std::uint64_t present_fields(const std::optional<ServerAudioProgress>& progress) {
  if (!progress) return 0;
  std::uint64_t mask = 0;
  for (std::size_t bit = 0; bit < ServerAudioProgress::kBits; ++bit) {
    const bool present = bit == kStageBit           ? progress->stage.has_value()
                         : bit == kProviderReadyBit ? progress->provider_ready.has_value()
                                                    : progress->counters[bit].has_value();
    if (present) mask |= std::uint64_t{1} << bit;
  }
  return mask;
}

Result<ServerEvent> read_server_event(const Value& value) {
  // The list names every member read below, so a new member needs its name here as well as its own
  // read.
  const Fields f = PARLINO_TRY(Fields::of(
      value, "server event",
      {"type", "task_id", "generation", "audio_flow", "retry_after_ms", "next_sample", "revision", "text", "raw_text",
       "cleaned", "output_mode", "target_language", "source_samples", "result_id", "audio_end_sample", "code", "phase",
       "audio_progress", "provider_error_code", "provider_error_class", "failure_stage"}));
  ServerEvent e;
  e.type = PARLINO_TRY(f.text("type"));
  e.task_id = PARLINO_TRY(f.text("task_id"));
  // The kU32 bound is what makes the narrowing cast lossless.
  e.generation = static_cast<std::uint32_t>(PARLINO_TRY(f.unsigned_int("generation", kU32)));
  if (const Value* flow = f.find("audio_flow"); flow && flow->kind != Value::Kind::Null) {
    if (flow->kind != Value::Kind::Object) return fail(strict_json::data_error("`audio_flow` is not an object"));
    e.audio_flow = PARLINO_TRY(lease::read_audio_flow_policy(flow->to_generic()));
  }
  e.retry_after_ms = PARLINO_TRY(opt_unsigned(f, "retry_after_ms"));
  e.next_sample = PARLINO_TRY(opt_unsigned(f, "next_sample"));
  e.revision = PARLINO_TRY(opt_unsigned(f, "revision"));
  e.text = PARLINO_TRY(opt_text(f, "text"));
  e.raw_text = PARLINO_TRY(opt_text(f, "raw_text"));
  e.cleaned = PARLINO_TRY(opt_bool(f, "cleaned"));
  e.output_mode = PARLINO_TRY(opt_text(f, "output_mode"));
  e.target_language = PARLINO_TRY(opt_text(f, "target_language"));
  e.source_samples = PARLINO_TRY(opt_unsigned(f, "source_samples"));
  e.result_id = PARLINO_TRY(opt_text(f, "result_id"));
  e.audio_end_sample = PARLINO_TRY(opt_unsigned(f, "audio_end_sample"));
  e.code = PARLINO_TRY(opt_text(f, "code"));
  e.phase = PARLINO_TRY(opt_text(f, "phase"));
  // Only stored, so malformed counters do not fail the event that carries them; the error shows up
  // when the progress is decoded.
  if (const Value* progress = f.find("audio_progress"); progress && progress->kind != Value::Kind::Null)
    e.audio_progress = *progress;
  e.provider_error_code = opt_any(f, "provider_error_code");
  e.provider_error_class = opt_any(f, "provider_error_class");
  e.failure_stage = opt_any(f, "failure_stage");
  return e;
}

}  // namespace parlino::asr::parlino
