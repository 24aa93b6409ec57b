// The user-facing failure kinds of a dictation, attached to errors as context or used as the
// error, their classifiers, and the failure sites that name the step of a voice permit that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "locale/message.h"

namespace parlino::net {
struct BackendHttpError;
}

namespace parlino::failure {

enum class VoiceFailure : std::uint8_t {
  MicrophoneUnavailable,
  NoAudio,
  SilentAudio,
  NoSpeech,
  ConnectionFailed,
  ConnectionLost,
  ResultUnavailable,
  Timeout,
  SignInRequired,
  TaskBusy,
  ConcurrencyLimit,
  ServiceBusy,
  ServiceUnavailable,
  ServiceError,
  CleanupFailed,
  CleanupEmpty,
  CleanupInvalid,
  AudioSaveFailed,
  InsertionFailed,
  Unknown,
};

// The snake-case code of the kind ("sign_in_required" ...); also its text form.
std::string_view code(VoiceFailure kind);
std::string display_text(VoiceFailure kind);
std::string to_string(VoiceFailure kind);

// The catalogue message of a failed dictation. For the kinds with two wordings, the stage "cleanup"
// or "clean" (exact) selects the cleanup wording and any other stage the recognition wording.
locale::LocalizedMessage message_descriptor(VoiceFailure kind, std::string_view stage);
std::string message(VoiceFailure kind, std::string_view stage);
// The voice-bar notice shown while a recording goes on.
locale::LocalizedMessage recording_notice(VoiceFailure kind);

// The kind of a backend failure code, compared byte for byte; none for codes it does not know.
std::optional<VoiceFailure> from_backend_code(std::string_view code);
// A failed backend call: its known code first, then its status; `fallback` otherwise.
VoiceFailure from_http(const net::BackendHttpError& error, VoiceFailure fallback);
// Any error chain: a deciding kind among the contexts and the root, then a backend error there,
// then a walk of every link; `fallback` when nothing decides.
VoiceFailure from_error(const Error& error, VoiceFailure fallback);

// Error context naming the step of a voice permit that failed.
struct FailureSite {
  std::string_view label;
};
std::string display_text(const FailureSite& site);

inline constexpr FailureSite kPermitLifetime{"permit_lifetime"};
inline constexpr FailureSite kPermitIdentity{"permit_identity"};
inline constexpr FailureSite kPermitServiceUrl{"permit_service_url"};
inline constexpr FailureSite kPermitEndpointUrl{"permit_endpoint_url"};
inline constexpr FailureSite kPermitServiceScheme{"permit_service_scheme"};
inline constexpr FailureSite kPermitEndpointOrigin{"permit_endpoint_origin"};
inline constexpr FailureSite kPermitEndpointCredentials{"permit_endpoint_credentials"};
inline constexpr FailureSite kPermitSessionId{"permit_session_id"};
inline constexpr FailureSite kPermitEndpointPath{"permit_endpoint_path"};
inline constexpr FailureSite kPermitCredentialValidity{"permit_credential_validity"};
inline constexpr FailureSite kPermitCaptureLimit{"permit_capture_limit"};
inline constexpr FailureSite kPermitCleanupBudget{"permit_cleanup_budget"};
inline constexpr FailureSite kPermitAudioFlow{"permit_audio_flow"};

// The label of the outermost failure site of the chain; none without one.
std::optional<std::string_view> failure_site(const Error& error);

}  // namespace parlino::failure
