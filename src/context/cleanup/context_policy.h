// The service's policy for sending cleanup context.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace parlino::context::cleanup {

struct CleanupContextPolicy {
  std::uint8_t version = 0;
  std::uint64_t max_payload_bytes = 0;

  // Version 1 with a positive limit: the only policy the client follows.
  bool supported() const { return version == 1 && max_payload_bytes >= 1; }
  bool operator==(const CleanupContextPolicy&) const = default;
};

// An object with exactly "version" and "max_payload_bytes" (any other key fails), or a
// two-element array of the same values.
[[nodiscard]] Result<CleanupContextPolicy> read_cleanup_context_policy(const nlohmann::json& value);
void to_json(nlohmann::json& j, const CleanupContextPolicy& policy);

}  // namespace parlino::context::cleanup
