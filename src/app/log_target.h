// The log target of the application's wiring.
#pragma once

#include <string_view>

namespace parlino::app {

inline constexpr std::string_view kTarget = "parlino_client::app";

}  // namespace parlino::app
