#include "context/cleanup/context_policy.h"

#include "core/policy_json.h"

namespace parlino::context::cleanup {

Result<CleanupContextPolicy> read_cleanup_context_policy(const nlohmann::json& value) {
  const auto [version, limit] = PARLINO_TRY(read_versioned_limit(value, "max_payload_bytes", true));
  return CleanupContextPolicy{version, limit};
}

void to_json(nlohmann::json& j, const CleanupContextPolicy& policy) {
  j = {{"version", policy.version}, {"max_payload_bytes", policy.max_payload_bytes}};
}

}  // namespace parlino::context::cleanup
