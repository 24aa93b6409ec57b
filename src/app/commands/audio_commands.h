// The pages' audio commands: the input device list and the microphone test (start, stop, status),
// and the permission event the test's start emits.
#pragma once

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/desktop_state.h"
#include "core/task.h"
#include "locale/message.h"
#include "shell/dispatcher.h"

namespace parlino::auth {
class SessionManager;
}

namespace parlino::app {

inline constexpr std::string_view kMicrophonePermissionChangedEvent = "parlino:microphone-permission-changed";
// How long a command waits for the dictation controller's reply.
inline constexpr auto kControllerReplyLimit = std::chrono::seconds(3);

using AudioAnswer = std::expected<nlohmann::ordered_json, locale::UiError>;

rt::Task<std::expected<nlohmann::json, locale::UiError>> audio_input_devices();
rt::Task<AudioAnswer> microphone_test_start(shell::App app, shell::Window caller, std::shared_ptr<DesktopState> desktop,
                                           std::shared_ptr<auth::SessionManager> account);
rt::Task<AudioAnswer> microphone_test_stop(shell::Window caller, std::shared_ptr<DesktopState> desktop);
AudioAnswer microphone_test_status(const shell::Window& caller, DesktopState& desktop);

void register_audio_commands(shell::Dispatcher& d);

}  // namespace parlino::app
