/*
 * Reduces the errors of a failed dictation to one VoiceFailure kind and turns that kind into its
 * code and catalogue messages. from_error walks the links of an error chain and hands a backend
 * failure to from_http, which asks from_backend_code before it looks at the status. The chosen
 * kind then goes to message_descriptor or recording_notice, which build a catalogue id around the
 * kind's segment. Nothing here keeps mutable state between calls.
 */
#include "failure/voice_failure.h"

#include <array>
#include <utility>

#include "net/backend_error.h"
#include "net/http.h"

namespace parlino::failure {

namespace {

constexpr std::string_view kAnotherSessionActive = "Another voice session is already active";

// The catalogue segment: the code, except for the three kinds whose code carries a prefix.
std::string_view segment(VoiceFailure kind) {
  // Through the default case a changed code() also changes the catalogue id, so the catalogue
  // entries of that kind have to be renamed together with its code.
  switch (kind) {
    case VoiceFailure::ResultUnavailable: return "result_unavailable";
    case VoiceFailure::TaskBusy: return "task_busy";
    case VoiceFailure::ConcurrencyLimit: return "concurrency_limit";
    default: return code(kind);
  }
}

// A kind listed here looks up "cleanup" or "recognition" instead of "message", so the catalogue
// needs both entries before a kind is added.
bool has_two_wordings(VoiceFailure kind) {
  switch (kind) {
    case VoiceFailure::ConnectionFailed:
    case VoiceFailure::ConnectionLost:
    case VoiceFailure::Timeout:
    case VoiceFailure::ServiceBusy:
    case VoiceFailure::ServiceError: return true;
    default: return false;
  }
}

// ServiceError and Unknown are too vague to end the search in from_error, because a backend error
// in the chain may still give a sharper kind such as SignInRequired.
bool deciding(VoiceFailure kind) { return kind != VoiceFailure::Unknown && kind != VoiceFailure::ServiceError; }

std::optional<VoiceFailure> from_http_client(const net::HttpError& e) {
  // The timeout flag is tested first, so a connect attempt that also timed out becomes Timeout and
  // not ConnectionFailed.
  if (e.timeout) return VoiceFailure::Timeout;
  if (e.is_connect()) return VoiceFailure::ConnectionFailed;
  if (e.is_body()) return VoiceFailure::ConnectionLost;
  return std::nullopt;
}

}  // namespace

std::string_view code(VoiceFailure kind) {
  switch (kind) {
    case VoiceFailure::MicrophoneUnavailable: return "microphone_unavailable";
    case VoiceFailure::NoAudio: return "no_audio";
    case VoiceFailure::SilentAudio: return "silent_audio";
    case VoiceFailure::NoSpeech: return "no_speech";
    case VoiceFailure::ConnectionFailed: return "connection_failed";
    case VoiceFailure::ConnectionLost: return "connection_lost";
    case VoiceFailure::ResultUnavailable: return "voice_result_unavailable";
    case VoiceFailure::Timeout: return "timeout";
    case VoiceFailure::SignInRequired: return "sign_in_required";
    case VoiceFailure::TaskBusy: return "credit_task_busy";
    case VoiceFailure::ConcurrencyLimit: return "voice_concurrency_limit";
    case VoiceFailure::ServiceBusy: return "service_busy";
    case VoiceFailure::ServiceUnavailable: return "service_unavailable";
    case VoiceFailure::ServiceError: return "service_error";
    case VoiceFailure::CleanupFailed: return "cleanup_failed";
    case VoiceFailure::CleanupEmpty: return "cleanup_empty";
    case VoiceFailure::CleanupInvalid: return "cleanup_invalid";
    case VoiceFailure::AudioSaveFailed: return "audio_save_failed";
    case VoiceFailure::InsertionFailed: return "insertion_failed";
    case VoiceFailure::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumeration, such as a cast integer. The switch has no
  // default, so a compiler can warn when a new kind lacks its case.
  return "unknown";
}

std::string display_text(VoiceFailure kind) { return std::string(code(kind)); }
std::string to_string(VoiceFailure kind) { return std::string(code(kind)); }

locale::LocalizedMessage message_descriptor(VoiceFailure kind, std::string_view stage) {
  std::string_view suffix = "message";
  // Timeout at stage "clean" gives "native.voice_failure.timeout.cleanup", while NoAudio gives
  // "native.voice_failure.no_audio.message" at whatever stage.
  if (has_two_wordings(kind)) suffix = (stage == "cleanup" || stage == "clean") ? "cleanup" : "recognition";
  std::string id = "native.voice_failure.";
  id.append(segment(kind)).append(".").append(suffix);
  return locale::LocalizedMessage(std::move(id));
}

std::string message(VoiceFailure kind, std::string_view stage) { return message_descriptor(kind, stage).text(); }

locale::LocalizedMessage recording_notice(VoiceFailure kind) {
  std::string id = "native.voice_failure.";
  id.append(segment(kind)).append(".recording_continues");
  return locale::LocalizedMessage(std::move(id));
}

std::optional<VoiceFailure> from_backend_code(std::string_view c) {
  // The size must match the number of rows: a spare row would be value-initialised and let an
  // empty code match as the first enumerator, MicrophoneUnavailable.
  static constexpr std::array<std::pair<std::string_view, VoiceFailure>, 16> kCodes{{
      {"no_speech", VoiceFailure::NoSpeech},
      {"silent_audio", VoiceFailure::SilentAudio},
      {"cleanup_empty", VoiceFailure::CleanupEmpty},
      {"cleanup_failed", VoiceFailure::CleanupFailed},
      {"cleanup_invalid", VoiceFailure::CleanupInvalid},
      {"credit_task_busy", VoiceFailure::TaskBusy},
      {"account_disabled", VoiceFailure::ServiceError},
      {"credit_task_replay", VoiceFailure::ServiceError},
      {"credit_task_expired", VoiceFailure::ServiceError},
      {"voice_task_completed", VoiceFailure::ResultUnavailable},
      {"voice_concurrency_limit", VoiceFailure::ConcurrencyLimit},
      {"voice_result_unavailable", VoiceFailure::ResultUnavailable},
      {"credit_runtime_unavailable", VoiceFailure::ServiceUnavailable},
      {"credit_task_phase_conflict", VoiceFailure::ServiceError},
      {"credit_authority_unavailable", VoiceFailure::ServiceUnavailable},
      {"regional_authority_unavailable", VoiceFailure::ServiceUnavailable},
  }};
  for (const auto& [known, kind] : kCodes)
    if (known == c) return kind;
  return std::nullopt;
}

VoiceFailure from_http(const net::BackendHttpError& error, VoiceFailure fallback) {
  // A known code outranks the status: "account_disabled" sent with status 401 gives ServiceError,
  // not SignInRequired. An unknown code is ignored and the status decides.
  if (error.code)
    if (auto kind = from_backend_code(*error.code)) return *kind;
  const std::uint16_t status = error.status;
  if (status == 401) return VoiceFailure::SignInRequired;
  if (status == 403) return VoiceFailure::ServiceError;
  if (status == 409) return error.detail == kAnotherSessionActive ? VoiceFailure::ServiceBusy : fallback;
  if (status == 429) return VoiceFailure::ServiceBusy;
  if (status >= 500 && status <= 599) return VoiceFailure::ServiceError;
  return fallback;
}

VoiceFailure from_error(const Error& error, VoiceFailure fallback) {
  const auto links = error.links();
  const std::size_t outer_end = error.root_index() + 1;  // the contexts and the root
  // Only the first kind found counts in this pass. With ServiceError outermost, a Timeout context
  // behind it and a backend root of status 429, the loop stops at ServiceError and the next loop
  // returns ServiceBusy.
  for (std::size_t i = 0; i < outer_end; ++i)
    if (const auto* kind = links[i].get<VoiceFailure>()) {
      if (deciding(*kind)) return *kind;
      break;
    }
  for (std::size_t i = 0; i < outer_end; ++i)
    if (const auto* backend = links[i].get<net::BackendHttpError>()) return from_http(*backend, fallback);

  std::optional<VoiceFailure> remembered;
  // This walk starts again at the outermost link, so it also meets kinds the first pass did not
  // reach. An HTTP client error that is neither timeout, connect nor body failure leaves the walk
  // running.
  for (const ErrorLink& link : links) {
    if (const auto* kind = link.get<VoiceFailure>()) {
      if (deciding(*kind)) return *kind;
      // A later vague kind overwrites an earlier one, so the last in link order is returned when
      // nothing else decides.
      remembered = *kind;
    } else if (const auto* backend = link.get<net::BackendHttpError>()) {
      return from_http(*backend, fallback);
    } else if (const auto* http = link.get<net::HttpError>()) {
      if (auto kind = from_http_client(*http)) return *kind;
    }
  }
  return remembered.value_or(fallback);
}

std::string display_text(const FailureSite& site) { return std::string(site.label); }

std::optional<std::string_view> failure_site(const Error& error) {
  if (const auto* site = error.find<FailureSite>()) return site->label;
  return std::nullopt;
}

}  // namespace parlino::failure
