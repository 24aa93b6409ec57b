// Text delivery as the dictation controller calls it for a card's result. The delivery module
// implements this interface.
#pragma once

#include <string>

#include "context/target.h"
#include "core/error.h"

namespace parlino::delivery {

class DeliveryEngine {
 public:
  virtual ~DeliveryEngine() = default;
  // Puts a result on the clipboard for manual pasting.
  [[nodiscard]] virtual Result<void> preserve_to_clipboard(const std::string& text) = 0;
  // Delivers the text into the target; true when it arrived without falling back to the clipboard.
  [[nodiscard]] virtual Result<bool> deliver_inner(const std::string& text, const context::TargetContext& target) = 0;
};

}  // namespace parlino::delivery
