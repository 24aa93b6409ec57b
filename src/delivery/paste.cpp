/*
 * Judges a paste by comparing text: the focused field is read, the string it should hold
 * afterwards is computed, the shortcut is posted, and the field is read again until it equals that
 * string. Callers take the receipt first, since it must describe the field before the paste, then
 * hand it to the send step and to the readback. Without a receipt the send step skips that check,
 * while the readback gives up as unreadable. Permission and modifier state are tested repeatedly
 * because either can change between steps.
 */
#include "delivery/paste.h"

#include "context/capture.h"
#include "context/editor.h"
#include "context/query.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/key_poster.h"

namespace parlino::delivery {
namespace {

using context::TextProofFailure;
using context::TextProofLink;

constexpr std::string_view kRangeProof = "editor range or text exceeds the proof limit";

Error proof(std::string_view message, TextProofFailure kind) {
  return Error(TextProofLink{kind, std::string(message)});
}

// Byte offset of character `chars`; none past the end.
std::optional<std::size_t> byte_offset(std::string_view text, std::size_t chars) {
  // Steps over one lead byte and its continuation bytes (10xxxxxx) per character. For "é!" and
  // chars = 1, i moves to 1, then past the continuation byte to 2. A count equal to the text's
  // length returns text.size(), so inserting at the very end works.
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars; ++n) {
    if (i >= text.size()) return std::nullopt;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

bool ax_trusted() { return context::backend().trusted(); }

void sleep_for(std::chrono::nanoseconds d) { context::backend().sleep_for(d); }

Result<context::FocusedTextSnapshot> read_field(const context::FocusedTextObserver& binding) {
  // Each read starts its own budget, so a retry does not inherit the time an earlier read used up.
  auto q = context::Query::start(kReadBudget);
  return context::snapshot_inner(q, binding.target, binding.identity, kReceiptLimit, false);
}

Result<bool> same_field(const context::FocusedTextObserver& binding) {
  auto q = context::Query::start(kReadBudget);
  return context::same_focused_inner(q, binding.target, binding.identity);
}

// A successful native read: editable and not sensitive.
bool native_read(const context::FocusedTextSnapshot& s) { return s.editable && !s.sensitive; }

}  // namespace

std::optional<std::string> expected_text(std::string_view field, std::size_t start, std::size_t end,
                                         std::string_view text) {
  if (start > end) return std::nullopt;
  auto from = byte_offset(field, start);
  auto to = byte_offset(field, end);
  if (!from || !to) return std::nullopt;
  std::string expected;
  expected.reserve(field.size() + text.size());
  // Field "abcd" with start 1, end 3 and text "X" gives "aXd"; start equal to end is a plain
  // insertion at the caret.
  expected.append(field.substr(0, *from)).append(text).append(field.substr(*to));
  // The limit counts characters, not bytes, and a result of exactly kReceiptLimit characters still
  // passes.
  if (context::char_count(expected) > kReceiptLimit) return std::nullopt;
  return expected;
}

Result<DeliveryReceipt> DeliveryReceipt::capture(const context::TargetContext& target, std::string_view text) {
  context::WindowScope one_list;
  platform::ax::ReadPlan plan("receipt");
  auto binding = PARLINO_TRY(context::FocusedTextObserver::capture(target));
  if (!ax_trusted())
    return fail(proof("macOS Accessibility permission is required; enable Parlino in System Settings > Privacy & "
                      "Security > Accessibility",
                      TextProofFailure::BoundSnapshotFailed));
  auto snapshot = read_field(binding);
  if (!snapshot) {
    // The message is copied out before the error is moved from on the next line.
    auto message = snapshot.error().message();
    return fail(std::move(snapshot.error()).context(TextProofLink{TextProofFailure::BoundSnapshotFailed, message}));
  }
  std::size_t start = 0, end = 0;
  // Only a non-empty selection counts as a range to replace. An empty one falls through to the
  // caret, and with neither there is no position to compute from.
  if (snapshot->selection && snapshot->selection->second > snapshot->selection->first) {
    std::tie(start, end) = *snapshot->selection;
  } else if (snapshot->caret) {
    start = end = *snapshot->caret;
  } else {
    return fail(proof(kRangeProof, TextProofFailure::RangeProofFailed));
  }
  // Checking end is enough, because both branches above leave start no greater than end.
  if (end > context::char_count(snapshot->text)) return fail(proof(kRangeProof, TextProofFailure::RangeProofFailed));
  auto expected = expected_text(snapshot->text, start, end, text);
  if (!expected) return fail(proof(kRangeProof, TextProofFailure::RangeProofFailed));
  // Pasting "abc" over a selected "abc" leaves the text as it was, so the readback would match
  // even if nothing had arrived.
  if (*expected == snapshot->text)
    return fail(proof("an unchanged document cannot acknowledge a paste", TextProofFailure::UnchangedDocument));
  return DeliveryReceipt{std::move(*snapshot), std::move(binding), std::move(*expected)};
}

bool DeliveryReceipt::still_ready() const {
  context::WindowScope one_list;
  platform::ax::ReadPlan plan("still_ready");
  if (!ax_trusted()) return false;
  auto same = same_field(binding);
  if (!same || !*same || !ax_trusted()) return false;
  auto now = read_field(binding);
  // The expected string was built from this exact text and range, so an edit or a moved caret
  // since the capture makes the receipt useless.
  if (!now || !native_read(*now) || now->identity != snapshot.identity || now->text != snapshot.text) return false;
  if (now->selection != snapshot.selection || now->caret != snapshot.caret) return false;
  return !modifier_is_down();
}

std::string_view name(InsertVerify::Status status) {
  switch (status) {
    case InsertVerify::Status::Found: return "found";
    case InsertVerify::Status::Absent: return "absent";
    case InsertVerify::Status::Unreadable: return "unreadable";
  }
  return "unreadable";
}

InsertVerify read_back(const DeliveryReceipt* receipt, std::optional<std::uint64_t> content_reads) {
  using S = InsertVerify::Status;
  if (!receipt) return {S::Unreadable, "no_pre_paste_receipt", 0};
  const auto start = context::now();
  const auto deadline = start + kReadbackDeadline;
  // Measures elapsed time when called and clamps it at zero, so a negative difference cannot wrap
  // to a huge unsigned value.
  auto outcome = [&](S status, std::string_view reason) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(context::now() - start).count();
    return InsertVerify{status, std::string(reason), static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0))};
  };
  if (!ax_trusted()) return outcome(S::Unreadable, "focus_changed");
  // The wait between two reads: until the target has fetched the pasted text (once), else the poll.
  auto clipboard = platform::clipboard();
  if (!clipboard->counts_content_reads()) content_reads.reset();
  auto pause = [&] {
    if (!content_reads) return sleep_for(kReadbackPoll);
    // Once the fetch is seen the count is dropped and later pauses use the plain poll; a timeout
    // keeps it for the next pause.
    if (clipboard->await_content_read(*content_reads, std::chrono::steady_clock::now() + kReadbackPoll))
      content_reads.reset();
  };
  // A read that fails (rather than answering) is tried again until the deadline: the field's
  // application is busy with the paste it just received, and each accessibility call is bounded.
  auto retry = [&] {
    if (context::now() >= deadline) return false;
    pause();
    return true;
  };
  for (;;) {
    platform::ax::ReadPlan plan("read_back");
    auto same = same_field(receipt->binding);
    // Only an error is retried. A successful answer of "not the same field" ends the readback at
    // once, as does an error after the deadline.
    if (!same && retry()) continue;
    if (!same || !*same) return outcome(S::Unreadable, "focus_changed");
    if (!ax_trusted()) return outcome(S::Unreadable, "snapshot_failed");
    auto now = read_field(receipt->binding);
    if (!now && retry()) continue;
    if (!now) return outcome(S::Unreadable, "snapshot_failed");
    if (!native_read(*now) || now->identity != receipt->snapshot.identity)
      return outcome(S::Unreadable, "identity_changed");
    if (now->text == receipt->expected) return outcome(S::Found, "verified");
    // Tested after a completed comparison, so a match found by a late read still counts as Found.
    // Absent therefore means the field was readable but its text differed.
    if (context::now() >= deadline) return outcome(S::Absent, "not_found");
    pause();
    if (!ax_trusted()) return outcome(S::Unreadable, "focus_changed");
  }
}

bool modifier_is_down() { return platform::key_poster()->modifier_is_down(); }

bool posting_trusted() { return ax_trusted() && platform::key_poster()->trusted(); }

std::optional<std::int64_t> clipboard_revision() {
  std::lock_guard io(CLIPBOARD_IO_LOCK);
  auto pasteboard = open_pasteboard();
  if (!pasteboard) return std::nullopt;
  auto count = revision(**pasteboard);
  if (!count) return std::nullopt;
  return *count;
}

// NotSent comes from permission, a held modifier or failed event creation; Blocked comes from the
// checks under dispatch_guard. A null dispatch_guard skips that whole block, including the
// receipt, ownership and target checks.
PasteSend send_paste_shortcut(const std::function<bool()>* dispatch_guard, const CallerGuard& guard,
                              ClipboardPasteTransaction& transaction, std::string_view text,
                              const DeliveryReceipt* receipt, const context::TargetContext& target) {
  auto poster = platform::key_poster();
  if (!posting_trusted() || modifier_is_down()) return PasteSend::NotSent;
  auto events = poster->create(platform::SyntheticShortcut::Paste, target.window_number);
  if (!events) return PasteSend::NotSent;
  if (!posting_trusted() || modifier_is_down()) return PasteSend::NotSent;
  if (dispatch_guard) {
    if (!(*dispatch_guard)()) return PasteSend::Blocked;
    // Taken before the ownership check so that the comparison at the end covers everything in
    // between: if this reads 41 and another application copies during the checks, the later 42
    // blocks the paste.
    auto first = clipboard_revision();
    if (!first) return PasteSend::Blocked;
    auto owns = transaction.still_owns_text(text);
    if (!owns || !*owns || modifier_is_down()) return PasteSend::Blocked;
    if (guard && !guard()) return PasteSend::Blocked;
    {
      // The receipt's check and the re-proof read one window list and one batch.
      context::WindowScope one_list;
      platform::ax::ReadPlan checks("last_moment_checks");
      if (receipt && !receipt->still_ready()) return PasteSend::Blocked;
      auto proved = context::revalidate(target);
      if (!proved.target || proved.target->binding_id != target.binding_id) return PasteSend::Blocked;
    }
    // A failed second read yields an empty optional, which differs from first and so blocks too.
    if (modifier_is_down() || clipboard_revision() != first) return PasteSend::Blocked;
  }
  // Reached only when the shortcut is about to be posted, so NotSent and Blocked both leave the
  // transaction without this call.
  transaction.disarm();
  events->post();
  return PasteSend::Sent;
}

bool undo_in_target(const context::TargetContext& target) {
  if (!context::ContextEngine::activate_selection_target(target)) return false;
  // Gives the activated target time to settle before permission and modifiers are tested and the
  // shortcut is created.
  sleep_for(kUndoSettle);
  if (!posting_trusted() || modifier_is_down()) return false;
  auto events = platform::key_poster()->create(platform::SyntheticShortcut::Undo, target.window_number);
  if (!events) return false;
  if (!posting_trusted() || modifier_is_down()) return false;
  events->post();
  // True means the shortcut was posted, not that the target has undone anything.
  return true;
}

bool request_posting_permission() {
  (void)platform::key_poster()->request_permission();
  // The request's own result is ignored; the current state is read instead, and it also requires
  // accessibility permission.
  return posting_trusted();
}

}  // namespace parlino::delivery
