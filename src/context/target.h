// The application, window and field that receive a recording's text, and its capture as the
// dictation controller calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/window_server.h"

namespace parlino::context {

struct TargetContext {
  std::string executable_path;
  std::string role;
  std::uint64_t window_number = 0;
  // The element registry's id; the window number itself for the program's own windows.
  std::uint64_t binding_id = 0;
  std::uint32_t pid = 0;
  bool typable = false;
  // What names the application for a person: the script an interpreter runs and the window's
  // class, read at the capture; empty for the program's own windows.
  std::string script;
  platform::WindowClass window_class;
  bool operator==(const TargetContext&) const = default;

  // The executable's file stem, or the whole path when it has none or it is not UTF-8.
  std::string app_name() const;
};

// A comparable fingerprint of one field and its caret.
struct VoiceInsertionAnchor {
  std::uint64_t caret = 0;  // in the backend's text unit
  std::uint64_t selection_length = 0;
  std::uint64_t window_number = 0;
  std::int32_t pid = 0;
  std::uint64_t binding_id = 0;
  std::int64_t character_count = 0;
  bool operator==(const VoiceInsertionAnchor&) const = default;
};

// What the system said when a capture failed.
struct CaptureFailureFingerprint {
  bool accessibility_trusted = false;
  std::string frontmost_app;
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
  // The field's caret fingerprint; none when it cannot be read in time. Blocks (at most 100 ms).
  virtual std::optional<VoiceInsertionAnchor> observe_voice_insertion_anchor(const TargetContext& target) = 0;
  // Why the last capture failed: the accessibility trust and the frontmost application.
  virtual CaptureFailureFingerprint capture_failure_fingerprint() = 0;
  // Whether the target is one of this program's own windows.
  virtual bool is_own_application(const TargetContext& target) = 0;
};

}  // namespace parlino::context
