// The parts of an automatic paste that touch the target: the proof of the field's text before
// the paste (`DeliveryReceipt`), the paste shortcut with its last-moment checks, the readback that
// decides whether the text arrived (`InsertVerify`), the undo shortcut and the posting permission.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context/text.h"
#include "core/bound_scale.h"
#include "core/error.h"
#include "delivery/clipboard_transaction.h"

namespace parlino::delivery {

inline constexpr std::size_t kReceiptLimit = 10000;
inline constexpr std::chrono::milliseconds kReadBudget = rt::peer_bound(std::chrono::milliseconds{500});
inline constexpr std::chrono::milliseconds kReadbackDeadline{1000};
inline constexpr std::chrono::milliseconds kReadbackPoll{50};
inline constexpr std::chrono::milliseconds kUndoSettle{60};

struct DeliveryReceipt {
  context::FocusedTextSnapshot snapshot;
  context::FocusedTextObserver binding;
  std::string expected;

  // The error carries a TextProofFailure.
  [[nodiscard]] static Result<DeliveryReceipt> capture(const context::TargetContext& target, std::string_view text);
  bool still_ready() const;
};

// The field's text with [start, end) (in characters) replaced by `text`; none when the range does
// not fit the field or the result exceeds the proof limit.
std::optional<std::string> expected_text(std::string_view field, std::size_t start, std::size_t end,
                                         std::string_view text);

struct InsertVerify {
  enum class Status : std::uint8_t { Found, Absent, Unreadable };
  Status status = Status::Unreadable;
  std::string reason;
  std::uint64_t elapsed_ms = 0;
};
std::string_view name(InsertVerify::Status status);
// `content_reads`: the clipboard's count of served reads before the paste was posted, where the
// backend counts them: the first wait between two reads then ends as soon as the target has
// fetched the pasted text.
InsertVerify read_back(const DeliveryReceipt* receipt, std::optional<std::uint64_t> content_reads = std::nullopt);

enum class PasteSend : std::uint8_t { NotSent, Sent, Blocked };
using CallerGuard = std::function<bool()>;

PasteSend send_paste_shortcut(const std::function<bool()>* dispatch_guard, const CallerGuard& guard,
                              ClipboardPasteTransaction& transaction, std::string_view text,
                              const DeliveryReceipt* receipt, const context::TargetContext& target);
bool modifier_is_down();
// Accessibility and event posting are both permitted.
bool posting_trusted();
bool undo_in_target(const context::TargetContext& target);
bool request_posting_permission();
// The clipboard's change count under CLIPBOARD_IO_LOCK; none when it cannot be read.
std::optional<std::int64_t> clipboard_revision();

}  // namespace parlino::delivery
