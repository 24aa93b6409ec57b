// The service's policy for cleanup profiles.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace parlino::output_mode {

struct CleanupProfilePolicy {
  std::uint8_t version = 0;
  std::uint64_t max_prompt_chars = 0;

  bool supported() const { return version == 1 && max_prompt_chars >= 1; }
  bool operator==(const CleanupProfilePolicy&) const = default;
};

// An object with "version" and "max_prompt_chars" (other keys skipped), or a two-element array of
// the same values.
[[nodiscard]] Result<CleanupProfilePolicy> read_cleanup_profile_policy(const nlohmann::json& value);
void to_json(nlohmann::json& j, const CleanupProfilePolicy& policy);

}  // namespace parlino::output_mode
