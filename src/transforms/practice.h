// The rewrite toast as the onboarding's transforms practice drives it; every call blocks (window work) and runs on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace parlino::transforms {

class PracticeToast {
 public:
  virtual ~PracticeToast() = default;
  // Makes sure the rewrite toast window exists.
  [[nodiscard]] virtual Result<void> toast_window() = 0;
  // Shows the rewrite processing state; the token ends it.
  virtual std::uint64_t begin_practice_processing() = 0;
  virtual void end_practice_processing(std::uint64_t token) = 0;
  // Shows the success toast for the practice text, which ends the processing state of `token`.
  [[nodiscard]] virtual Result<void> present_practice_success(const std::string& selected_text, std::uint64_t token) = 0;
};

}  // namespace parlino::transforms
