#include "output_mode/cleanup_profile_policy.h"

#include "core/policy_json.h"

namespace parlino::output_mode {

Result<CleanupProfilePolicy> read_cleanup_profile_policy(const nlohmann::json& value) {
  const auto [version, limit] = PARLINO_TRY(read_versioned_limit(value, "max_prompt_chars", false));
  return CleanupProfilePolicy{version, limit};
}

void to_json(nlohmann::json& j, const CleanupProfilePolicy& policy) {
  j = {{"version", policy.version}, {"max_prompt_chars", policy.max_prompt_chars}};
}

}  // namespace parlino::output_mode
