// Text delivery into another application's focused field: a clipboard lease, the paste shortcut,
// a readback and the user's clipboard given back; every step re-proves the target, the modifiers
// and the clipboard and falls back to manual copy before the key events when one does not hold.
// `DeliveryEngine` is the interface the dictation controller holds; `DesktopDelivery` implements it
// with the functions below.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/target.h"
#include "core/error.h"
#include "diagnostics/session_metrics.h"

namespace parlino::delivery {

class ClipboardPasteTransaction;

inline constexpr std::string_view kTarget = "parlino_client::delivery";

enum class DeliveryMethod : std::uint8_t { AutoInsert, Clipboard, ManualCopyRequired };
std::string_view name(DeliveryMethod method);

struct Delivered {
  DeliveryMethod method = DeliveryMethod::ManualCopyRequired;
  bool paste_unconfirmed = false;  // posted, but the readback did not find the text
  bool operator==(const Delivered&) const = default;
};
using DeliveryResult = Result<Delivered>;

// Absent (empty) guards are not evaluated. The caller's guard may run several times; the dispatch
// guard once, right before the key events.
using Guard = std::function<bool()>;
// Whether the committed voice result still holds its delivery claim; absent when it carries none.
using ClaimCheck = std::function<Result<bool>()>;
using Metrics = std::optional<diagnostics::SharedSessionMetrics>;

[[nodiscard]] DeliveryResult deliver_inner(const context::TargetContext& target, std::string_view text,
                                           const Metrics& metrics, const Guard& guard, Guard dispatch_guard,
                                           const std::function<void()>& on_paste_sent);
[[nodiscard]] DeliveryResult deliver(const context::TargetContext& target, std::string_view text);
[[nodiscard]] DeliveryResult deliver_selected(const context::TargetContext& target, std::string_view text,
                                              const Guard& guard);
// The voice form: the dispatch guard is built from the claim check and the caret anchor observed now.
[[nodiscard]] DeliveryResult deliver_with_dispatch_guard(const context::TargetContext& target, std::string_view text,
                                                         const Metrics& metrics, const Guard& guard, ClaimCheck claim,
                                                         const std::function<void()>& on_paste_sent);
[[nodiscard]] DeliveryResult preserve_to_clipboard(std::string_view text);
[[nodiscard]] DeliveryResult preserve_to_clipboard_with_guard(std::string_view text, const Guard& guard);
bool target_allows_auto_insert(const context::TargetContext& target);
// The combined check right before posting: the revision unchanged around the ownership, modifier
// and caller checks.
bool paste_guard_allows(const Guard& guard, ClipboardPasteTransaction& transaction, std::string_view text);
// After a posted but unconfirmed paste: the user's old content is dropped; `Clipboard` when our
// text is still there.
DeliveryMethod preserve_unconfirmed_paste(std::unique_ptr<ClipboardPasteTransaction> transaction);

// The dictation controller's view of delivery.
class DeliveryEngine {
 public:
  virtual ~DeliveryEngine() = default;
  // Puts a result on the clipboard for manual pasting.
  [[nodiscard]] virtual Result<void> preserve_to_clipboard(const std::string& text) = 0;
  // Delivers the text into the target; true when it arrived without falling back to the clipboard.
  [[nodiscard]] virtual Result<bool> deliver_inner(const std::string& text, const context::TargetContext& target) = 0;
  // A voice result with the session's metrics: `guard` may run several times and last right before
  // the key events, `dispatch_guard` once right before them, `on_paste_sent` right after they were
  // posted.
  [[nodiscard]] virtual DeliveryResult deliver_inner(const context::TargetContext& target, const std::string& text,
                                                     const Metrics& metrics, const Guard& guard, Guard dispatch_guard,
                                                     const std::function<void()>& on_paste_sent) = 0;
  // Puts a result on the clipboard when `guard` still passes right before the write.
  [[nodiscard]] virtual DeliveryResult preserve_to_clipboard_with_guard(const std::string& text,
                                                                        const Guard& guard) = 0;
  virtual bool target_allows_auto_insert(const context::TargetContext& target) = 0;
};

class DesktopDelivery final : public DeliveryEngine {
 public:
  Result<void> preserve_to_clipboard(const std::string& text) override;
  Result<bool> deliver_inner(const std::string& text, const context::TargetContext& target) override;
  DeliveryResult deliver_inner(const context::TargetContext& target, const std::string& text, const Metrics& metrics,
                               const Guard& guard, Guard dispatch_guard,
                               const std::function<void()>& on_paste_sent) override {
    return delivery::deliver_inner(target, text, metrics, guard, std::move(dispatch_guard), on_paste_sent);
  }
  DeliveryResult preserve_to_clipboard_with_guard(const std::string& text, const Guard& guard) override {
    return delivery::preserve_to_clipboard_with_guard(text, guard);
  }
  bool target_allows_auto_insert(const context::TargetContext& target) override {
    return delivery::target_allows_auto_insert(target);
  }
};

}  // namespace parlino::delivery
