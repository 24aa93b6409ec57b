// The microphone authorisation: read afresh on every question, required before capture, and
// asked for (one system request at a time).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/error.h"
#include "core/task.h"

namespace parlino::audio::permissions {

enum class MicrophoneAuthorization { NotRequired, NotDetermined, Authorized, Denied, Restricted, Unavailable };
std::string_view json_name(MicrophoneAuthorization a);  // "not_required" ...
std::string_view name(MicrophoneAuthorization a);       // "NotRequired" ...
void to_json(nlohmann::json& j, MicrophoneAuthorization a);

struct MicrophonePermissionError {
  MicrophoneAuthorization status;
};
std::string display_text(const MicrophonePermissionError& e);

// The status mapping of a raw system value (none: the media type is absent).
MicrophoneAuthorization from_raw(std::optional<int> raw);

MicrophoneAuthorization status();
[[nodiscard]] Result<void> require_authorized();
// Makes sure the microphone is authorised, asking when undetermined; true when the status was
// undetermined at the call. Waits at most 120 s for the answer.
rt::Task<Result<bool>> request_for_capture();
// Starts the system request and returns at once.
[[nodiscard]] Result<void> request_from_permission_page();

}  // namespace parlino::audio::permissions
