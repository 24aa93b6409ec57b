// The user-facing failure kinds of a dictation, attached to errors as context or used as the error.
#pragma once

#include <string>
#include <string_view>

namespace parlino::voice_failure {

enum class VoiceFailure {
  SignInRequired,
  ServiceUnavailable,
  ServiceError,
  Timeout,
  ConnectionFailed,
  Unknown,
};

// The snake-case code of the kind ("sign_in_required" ...).
std::string_view code(VoiceFailure kind);
std::string display_text(VoiceFailure kind);

}  // namespace parlino::voice_failure
