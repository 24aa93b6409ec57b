// The notice page's commands: ready, resize and dismiss, answered only to the notice window, with
// plain-text errors.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

inline constexpr std::string_view kNoticeHeightInvalid = "提示高度无效";
inline constexpr double kNoticeMinHeight = 28;
inline constexpr double kNoticeMaxHeight = 460;

void register_dictionary_notice_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
