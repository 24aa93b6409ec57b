// The application, window and field that receive a recording's text, and its capture as the
// dictation controller calls it. The target-context module implements `TargetCapture`.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace parlino::context {

struct TargetContext {
  std::string executable_path;
  std::uint32_t process_id = 0;
  std::uint64_t window_number = 0;
  std::uint64_t accessibility_binding = 0;
  bool typable = false;
  bool operator==(const TargetContext&) const = default;
};

class TargetCapture {
 public:
  virtual ~TargetCapture() = default;
  // The frontmost application, window and focused field.
  [[nodiscard]] virtual Result<TargetContext> capture() = 0;
  // Short kind text of a capture error, for logs.
  virtual std::string error_kind(const Error& error) = 0;
};

}  // namespace parlino::context
