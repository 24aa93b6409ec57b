// The conversion of an error chain into the UiError a command answers with.
#pragma once

#include "core/error.h"
#include "locale/message.h"

namespace parlino::app {

inline constexpr std::string_view kActionFailedId = "native.app.action_failed";
inline constexpr std::string_view kOnlyInSettingsId = "native.app.this_action_is_only_available_in_settings";

// A UiError of a catalogue message id and nothing else.
inline locale::UiError ui_message(std::string_view id) {
  return locale::UiError{locale::LocalizedMessage(std::string(id)), {}, {}, {}};
}

// The chain's message descriptor, else "native.app.action_failed"; a backend HTTP error in the chain
// adds its code, status and diagnostic id. Never fails.
locale::UiError ui_error_ref(const Error& error);
locale::UiError ui_error(Error error);

// Whether a command's caller is a window that shows the settings (the main or the settings window).
inline bool is_settings_window(std::string_view label) { return label == "main" || label == "settings"; }

}  // namespace parlino::app
