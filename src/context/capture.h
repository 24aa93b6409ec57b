// Target capture: the frontmost process, its focused window and field, proved by process
// identity, window number and retained elements; the program's own windows; the proofs that a
// captured target is still the same; the focus monitor; re-activation.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/editor.h"
#include "context/registry.h"
#include "context/target.h"
#include "shell/window.h"

namespace parlino::context {

struct ProcessIdentity {
  std::string executable_path;
  std::pair<std::uint64_t, std::uint64_t> start;
};

struct NativeWindow {
  ax::Rect bounds;
  std::uint64_t number = 0;
  std::int64_t layer = 0;
  std::int32_t owner_pid = 0;
  std::optional<ax::Rect> frame{};  // the bounds with a window manager's decoration
  bool active = false;
};

enum class TargetRevalidation : std::uint8_t { Valid, WindowGone, CaptureFailed, ForegroundChanged, ProcessChanged, FocusChanged };
std::string_view name(TargetRevalidation verdict);

struct Revalidated {
  TargetRevalidation verdict;
  std::optional<TargetContext> target;  // with Valid only
};

inline constexpr std::size_t kMaxNativeWindows = 8192;

[[nodiscard]] Result<ProcessIdentity> process_identity(std::int64_t pid);
[[nodiscard]] Result<std::int32_t> frontmost_pid();
[[nodiscard]] Result<std::vector<NativeWindow>> native_windows();
// While one lives on a thread, `native_windows` there answers the list it read first,
// `window_number` the native window it found first for an accessibility window and
// `validate_binding` the success it had first for a binding (errors are not kept): the steps of one
// proof see one window list and prove a binding once instead of at each step. Scopes nest; what
// they keep goes with the outermost.
class WindowScope {
 public:
  WindowScope();
  ~WindowScope();
  WindowScope(const WindowScope&) = delete;
  WindowScope& operator=(const WindowScope&) = delete;
};
// The native window of an accessibility window of `pid`: among the process's windows, those whose
// client or framed bounds are the element's, narrowed to the active one when several are.
[[nodiscard]] Result<std::uint64_t> window_number(const Query& q, const ax::Element& window, std::int32_t pid);
[[nodiscard]] Result<TargetContext> capture();
CaptureFailureFingerprint capture_failure_fingerprint();
// The capture-error label of an error chain.
std::string capture_error_kind(const Error& error);

// The program's own windows.
[[nodiscard]] Result<std::uint64_t> window_identity(const shell::Window& window);
[[nodiscard]] Result<bool> is_window_focused(const shell::Window& window);
[[nodiscard]] Result<std::uint64_t> own_focused_window();
[[nodiscard]] Result<TargetContext> own_target_with_typable(std::uint64_t window_number, bool typable);
void report_own_typable_focus(const shell::Window& window, bool typable);

// Re-proof.
Revalidated revalidate(const TargetContext& target);
[[nodiscard]] Result<void> validate_binding(const Query& q, const Binding& binding);
// Within a `WindowScope`: whether `validate_binding` proved `binding` already; and the record of a proof.
bool binding_proved_in_scope(const Binding& binding);
void note_binding_proved(const Binding& binding);
[[nodiscard]] Result<bool> same_focused_target(const Query& q, const Binding& binding);
[[nodiscard]] Result<bool> same_focused_inner(const Query& q, const TargetContext& target, std::string_view token);
[[nodiscard]] Result<void> require_trusted();
[[nodiscard]] Result<void> activate(const TargetContext& target);

// (foreground window number, focus identity); (0, 0) when nothing can be determined.
std::pair<std::uint64_t, std::uint64_t> native_focus_identity();

class ContextEngine final : public TargetCapture {
 public:
  Result<TargetContext> capture() override { return context::capture(); }
  std::string error_kind(const Error& error) override { return capture_error_kind(error); }
  SelectionCapture resolve_for_replacement(const TargetContext& target) override;
  bool still_same(const TargetContext& target) override {
    return revalidate(target).verdict == TargetRevalidation::Valid;
  }
  std::optional<VoiceInsertionAnchor> observe_voice_insertion_anchor(const TargetContext& target) override;
  CaptureFailureFingerprint capture_failure_fingerprint() override { return context::capture_failure_fingerprint(); }
  bool is_own_application(const TargetContext& target) override;
  static bool activate_selection_target(const TargetContext& target);
  static TargetRevalidation revalidate_selection_target(const TargetContext& target);
};

}  // namespace parlino::context
