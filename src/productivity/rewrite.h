// The writing toolkit's text rewrite as the onboarding's transforms practice runs it. The toolkit
// sync module implements this interface; its request carries its own time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"

namespace parlino::productivity {

inline constexpr std::string_view kPracticeTransformId = "builtin:polish";

class ProductivityService {
 public:
  virtual ~ProductivityService() = default;
  // The text rewritten with the transform, for the account revision.
  [[nodiscard]] virtual rt::Task<Result<std::string>> run_text_rewrite(std::uint64_t account_revision, std::string text,
                                                                      std::string transform_id,
                                                                      std::optional<std::string> instruction,
                                                                      std::string request_id) = 0;
};

}  // namespace parlino::productivity
