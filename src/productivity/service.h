// The writing-toolkit service as its neighbours call it: the signed-in account's toolkit state
// and the rewrite request. The toolkit's sync module implements it; until it runs, the set-up
// hands over the inert service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"
#include "productivity.h"

namespace parlino::productivity {

// The transform the onboarding's transforms practice applies.
inline constexpr std::string_view kPracticeTransformId = "builtin:polish";

class ProductivityService {
 public:
  virtual ~ProductivityService() = default;
  // The signed-in account's toolkit state: at least `account_revision` and `transforms`
  // (objects with `id` and `prompt`).
  virtual rt::Task<Result<nlohmann::json>> state() = 0;
  // The rewritten text of one rewrite request, made at `expected_revision`.
  virtual rt::Task<Result<std::string>> run_text_rewrite(std::string text, std::string transform_id,
                                                          std::optional<std::string> prompt, std::string request_id,
                                                          std::uint64_t expected_revision) = 0;
};

// No account's toolkit is loaded: every call fails with the failure kAccountUnavailable.
std::shared_ptr<ProductivityService> inert_productivity();

}  // namespace parlino::productivity
