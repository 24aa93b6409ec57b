// Events the history emits to the pages.
#pragma once

#include <string_view>

namespace parlino::history {

// Sent with a null payload whenever rows the history view shows may have changed.
inline constexpr std::string_view kHistoryChangedEvent = "parlino:history-changed";

}  // namespace parlino::history
