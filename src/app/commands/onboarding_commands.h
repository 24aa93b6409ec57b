// The onboarding page's commands: the guide state and progress, closing a run, skipping the
// assistant practice, and opening, driving and feeding keys to a practice run. All of them answer
// only the main window.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

inline constexpr auto kReadyCheckBound = std::chrono::seconds(2);
inline constexpr std::string_view kPracticeControllerGone = "practice controller is unavailable";
inline constexpr std::string_view kPracticeAssistantGone = "practice assistant is unavailable";

void register_onboarding_commands(shell::Dispatcher& d);

}  // namespace parlino::app
