// The conversion of an error chain into the UiError a command answers with.
#pragma once

#include "core/error.h"
#include "locale/message.h"

namespace parlino::app {

inline constexpr std::string_view kActionFailedId = "native.app.action_failed";

// The chain's message descriptor, else "native.app.action_failed"; a backend HTTP error in the chain
// adds its code, status and diagnostic id. Never fails.
locale::UiError ui_error_ref(const Error& error);
locale::UiError ui_error(Error error);

}  // namespace parlino::app
