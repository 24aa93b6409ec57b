/*
 * Maps each voice failure kind to a fixed text code, which also serves as its display text.
 */
#include "voice_failure.h"

namespace parlino::voice_failure {

std::string_view code(VoiceFailure kind) {
  switch (kind) {
    case VoiceFailure::SignInRequired: return "sign_in_required";
    case VoiceFailure::ServiceUnavailable: return "service_unavailable";
    case VoiceFailure::ServiceError: return "service_error";
    case VoiceFailure::Timeout: return "timeout";
    case VoiceFailure::ConnectionFailed: return "connection_failed";
    case VoiceFailure::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, which then reads as Unknown.
  return "unknown";
}

std::string display_text(VoiceFailure kind) { return std::string(code(kind)); }

}  // namespace parlino::voice_failure
