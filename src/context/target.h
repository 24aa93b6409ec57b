// The application, window and field that receive a recording's text, and its capture as the
// dictation controller calls it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace parlino::context {

struct TargetContext {
  std::string executable_path;
  std::string role;
  std::uint64_t window_number = 0;
  // The element registry's id; the window number itself for the program's own windows.
  std::uint64_t binding_id = 0;
  std::uint32_t pid = 0;
  bool typable = false;
  bool operator==(const TargetContext&) const = default;

  // The executable's file stem, or the whole path when it has none or it is not UTF-8.
  std::string app_name() const;
};

// "macos-ax:<pid>:<window>:<binding>", the token equal targets share byte for byte.
std::string identity_token(const TargetContext& target);

struct SelectionCapture;

class TargetCapture {
 public:
  virtual ~TargetCapture() = default;
  // The frontmost application, window and focused field.
  [[nodiscard]] virtual Result<TargetContext> capture() = 0;
  // Short kind text of a capture error, for logs.
  virtual std::string error_kind(const Error& error) = 0;
  // The target's current selection, read for replacement. Blocks on the accessibility layer.
  virtual SelectionCapture resolve_for_replacement(const TargetContext& target) = 0;
  // False once the target is no longer the same process, window and focused element. Blocks.
  virtual bool still_same(const TargetContext& target) = 0;
};

}  // namespace parlino::context
