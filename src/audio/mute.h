// Start-up hooks of output muting: the helper role of the executable and the recovery marker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace parlino::audio::mute {

inline constexpr std::string_view kHelperSwitch = "--parlino-audio-mute-helper=";

struct HelperArguments {
  std::uint32_t parent_pid;
  std::uint64_t generation;
  std::uint64_t delay_ms;
};

// Parses the helper's command line; none when the process is not the helper.
std::optional<Result<HelperArguments>> parse_helper_arguments(std::span<const std::string> args);

// None when the process is not the output-mute helper; otherwise the helper's result.
std::optional<Result<void>> run_helper_if_requested(std::span<const std::string> args);

// Marks the output-mute recovery state clean. Touches no device.
[[nodiscard]] Result<void> recover_startup();
std::uint8_t recovery_state();

}  // namespace parlino::audio::mute
