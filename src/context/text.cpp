#include "context/text.h"

#include <iterator>
#include <span>

#include "context/editor.h"
#include "core/utf8.h"

namespace parlino::context {
namespace {

constexpr std::string_view kNoFocus = "original text object no longer has focus";
constexpr std::string_view kTextChanged = "text or selection changed during capture";

Error proof_error(std::string_view message, TextProofFailure kind) {
  return Error(TextProofLink{kind, std::string(message)});
}

Result<void> ask(const KeepGoing& keep_going) {
  if (keep_going && *keep_going && !(*keep_going)()) return fail(with_kind(kCancelled, CaptureFailure::Cancelled));
  return {};
}

constexpr std::string_view kLength = "AXNumberOfCharacters";
constexpr std::size_t kStateReads = std::size(kEditorStateAttributes);
constexpr std::string_view kStateAndLength[] = {kEditorStateAttributes[0], kEditorStateAttributes[1],
                                                kEditorStateAttributes[2], kEditorStateAttributes[3],
                                                kEditorStateAttributes[4], kLength};
constexpr std::string_view kSelectionLengthAndState[] = {
    kSelectionAttributes[0],   kSelectionAttributes[1],   kLength,
    kEditorStateAttributes[0], kEditorStateAttributes[1], kEditorStateAttributes[2],
    kEditorStateAttributes[3], kEditorStateAttributes[4]};
static_assert(kStateReads == 5);

// The selection of two reads as character offsets into `text`.
Result<std::optional<std::pair<std::size_t, std::size_t>>> selection_in(Query::Read ranges, Query::Read range,
                                                                        std::string_view text) {
  auto selected = PARLINO_TRY(selected_ax_range(std::move(ranges), std::move(range)));
  if (!selected) return std::optional<std::pair<std::size_t, std::size_t>>();
  return std::optional(PARLINO_TRY(map_range(*selected, text, backend().text_unit())));
}

bool blank(const std::optional<std::string>& text) {
  return !text || utf8::trim_whitespace(*text).empty();
}

}  // namespace

std::string_view name(TextProofFailure kind) {
  switch (kind) {
    case TextProofFailure::Unknown: return "unknown";
    case TextProofFailure::TargetWindowGone: return "target_window_gone";
    case TextProofFailure::TargetCaptureFailed: return "target_capture_failed";
    case TextProofFailure::TargetForegroundChanged: return "target_foreground_changed";
    case TextProofFailure::TargetProcessChanged: return "target_process_changed";
    case TextProofFailure::TargetFocusChanged: return "target_focus_changed";
    case TextProofFailure::NativeTextReadFailed: return "native_text_read_failed";
    case TextProofFailure::UnreadableEditor: return "unreadable_editor";
    case TextProofFailure::BoundSnapshotFailed: return "bound_snapshot_failed";
    case TextProofFailure::RangeProofFailed: return "range_proof_failed";
    case TextProofFailure::UnchangedDocument: return "unchanged_document";
  }
  return "unknown";
}

std::string display_text(const TextProofLink& link) { return link.text; }

TextProofFailure text_proof_failure(const Error& error) {
  if (const auto* link = error.find<TextProofLink>()) return link->kind;
  return TextProofFailure::Unknown;
}

Result<FocusedTextSnapshot> snapshot_inner(const Query& q, const TargetContext& target, std::string_view expected,
                                           std::size_t limit, bool with_context) {
  if (identity_token(target) != expected) return fail("text identity does not match its original target");
  if (limit < 1 || limit > kMaxTextLimit) return fail("invalid accessibility text limit");
  auto binding = PARLINO_TRY(registry().bound(target));
  PARLINO_TRY(validate_binding(q, binding));
  if (!binding.editor) return fail("original focus has no readable editable text object");
  const auto& editor = binding.editor;
  if (PARLINO_TRY(owner_of(editor)) != binding.pid) return fail("original editor owner changed");
  if (!equal(PARLINO_TRY(q.child(editor, "AXWindow")), binding.window)) return fail("original editor owner changed");
  PARLINO_TRY(ensure_safe_ancestry(q, editor, binding.window, binding.pid));
  // Three batches: the state and the length; the text with its selection, the length and the
  // state again; the text and the selection once more.
  auto first = PARLINO_TRY(q.optionals(editor, kStateAndLength));
  auto state = PARLINO_TRY(editor_state(q, editor, std::span(first).first(kStateReads)));
  if (state.secure) return fail("sensitive text cannot be observed");
  if (!state.editable) return fail("original text object is no longer editable");
  const std::size_t read_limit = 2 * limit;
  auto n = PARLINO_TRY(number(PARLINO_TRY(required(std::move(first[kStateReads]), kLength))));
  if (n < 0 || static_cast<std::uint64_t>(n) > read_limit) return fail("original text exceeds the observation limit");
  auto [text, reads] = PARLINO_TRY(bounded_text_with(q, editor, n, read_limit, kSelectionLengthAndState));
  if (units_of(text, backend().text_unit()) != static_cast<std::size_t>(n) || char_count(text) > limit)
    return fail("text changed during bounded capture or exceeds its limit");
  auto selection = PARLINO_TRY(selection_in(std::move(reads[0]), std::move(reads[1]), text));
  if (PARLINO_TRY(number(PARLINO_TRY(required(std::move(reads[2]), kLength)))) != n)
    return fail("text changed during capture");
  auto again = PARLINO_TRY(editor_state(q, editor, std::span(reads).subspan(3)));
  if (!again.editable || again.secure) return fail("editor protection changed during capture");
  auto [text_again, selection_reads] = PARLINO_TRY(bounded_text_with(q, editor, n, read_limit, kSelectionAttributes));
  if (text_again != text) return fail(kTextChanged);
  if (PARLINO_TRY(selection_in(std::move(selection_reads[0]), std::move(selection_reads[1]), text)) != selection)
    return fail(kTextChanged);
  FocusedDocumentContext document;
  if (with_context) document = PARLINO_TRY(document_context(q, binding.window, binding.pid, editor));
  PARLINO_TRY(q.check());
  if (with_context) PARLINO_TRY(append_nearby(q, binding, document));
  FocusedTextSnapshot snapshot;
  snapshot.selection = selection;
  if (selection && selection->first == selection->second) snapshot.caret = selection->first;
  snapshot.document = std::move(document);
  snapshot.identity = std::string(expected);
  snapshot.text = std::move(text);
  snapshot.editable = true;
  return snapshot;
}

Result<FocusedTextSnapshot> capture_text(const TargetContext& target, std::size_t limit) {
  PARLINO_TRY(require_trusted());
  auto q = Query::start();
  auto token = identity_token(target);
  if (!PARLINO_TRY(same_focused_inner(q, target, token))) return fail(kNoFocus);
  return snapshot_inner(q, target, token, limit, false);
}

Result<FocusedTextSnapshot> capture_text_guarded(const TargetContext& target, std::size_t limit,
                                                 KeepGoing keep_going) {
  PARLINO_TRY(ask(keep_going));
  PARLINO_TRY(require_trusted());
  auto q = Query::start(kQueryBudget, std::move(keep_going));
  auto token = identity_token(target);
  auto binding = PARLINO_TRY(registry().bound(target));
  if (binding.editor) {
    if (!PARLINO_TRY(same_focused_inner(q, target, token))) return fail(kNoFocus);
    return snapshot_inner(q, target, token, limit, true);
  }
  PARLINO_TRY(validate_binding(q, binding));
  if (!PARLINO_TRY(same_focused_target(q, binding))) return fail("original target no longer has focus");
  PARLINO_TRY(ensure_safe_ancestry(q, binding.focused, binding.window, binding.pid));
  auto document = PARLINO_TRY(document_context(q, binding.window, binding.pid, binding.focused));
  PARLINO_TRY(ensure_safe_ancestry(q, binding.focused, binding.window, binding.pid));
  if (!PARLINO_TRY(same_focused_target(q, binding))) return fail("original focus changed during metadata capture");
  PARLINO_TRY(q.check());
  PARLINO_TRY(append_nearby(q, binding, document));
  bool nearby_blank = std::all_of(document.nearby.begin(), document.nearby.end(),
                                  [](const std::string& s) { return utf8::trim_whitespace(s).empty(); });
  if (blank(document.window_title) && blank(document.page_title) && blank(document.url) && nearby_blank)
    return fail("original target has no accessible document metadata");
  FocusedTextSnapshot snapshot;
  snapshot.caret = 0;
  snapshot.document = std::move(document);
  snapshot.identity = std::move(token);
  return snapshot;
}

Result<FocusedTextSnapshot> capture_cleanup_text(const TargetContext& target, std::size_t limit,
                                                 KeepGoing keep_going) {
  PARLINO_TRY(ask(keep_going));
  return capture_text_guarded(target, limit, std::move(keep_going));
}

Result<FocusedTextSnapshot> text_snapshot_for_identity(const TargetContext& target, std::string_view token,
                                                       std::size_t limit) {
  PARLINO_TRY(require_trusted());
  auto q = Query::start();
  return snapshot_inner(q, target, token, limit, false);
}

Result<bool> same_focused_text_identity(const TargetContext& target, std::string_view token) {
  PARLINO_TRY(require_trusted());
  auto q = Query::start();
  return same_focused_inner(q, target, token);
}

Result<bool> same_focused_cleanup_identity(const TargetContext& target, std::string_view token) {
  PARLINO_TRY(require_trusted());
  if (identity_token(target) != token) return false;
  auto q = Query::start();
  auto binding = PARLINO_TRY(registry().bound(target));
  if (binding.editor) return same_focused_inner(q, target, token);
  PARLINO_TRY(validate_binding(q, binding));
  if (!PARLINO_TRY(same_focused_target(q, binding))) return false;
  PARLINO_TRY(ensure_safe_ancestry(q, binding.focused, binding.window, binding.pid));
  PARLINO_TRY(q.check());
  return same_focused_target(q, binding);
}

Result<FocusedTextObserver> FocusedTextObserver::capture(const TargetContext& target) {
  auto proof = revalidate(target);
  if (proof.verdict != TargetRevalidation::Valid)
    return fail(proof_error("target changed before observation", static_cast<TextProofFailure>(proof.verdict)));
  auto snapshot = capture_text(target, kTextLimit);
  if (!snapshot) {
    auto text = snapshot.error().message();
    return fail(std::move(snapshot.error()).context(TextProofLink{TextProofFailure::NativeTextReadFailed, std::move(text)}));
  }
  if (snapshot->identity.empty() || snapshot->sensitive || !snapshot->editable)
    return fail(proof_error("target is not a readable editor", TextProofFailure::UnreadableEditor));
  return FocusedTextObserver{target, std::move(snapshot->identity)};
}

Result<BoundTextSnapshot> FocusedTextObserver::read_bound_snapshot(const FocusedTextObserver& observer,
                                                                            std::size_t limit) {
  PARLINO_TRY(require_trusted());
  auto q = Query::start();
  auto snapshot = PARLINO_TRY(snapshot_inner(q, observer.target, observer.identity, limit, false));
  return BoundTextSnapshot{std::move(snapshot.identity), std::move(snapshot.text), snapshot.editable,
                                    snapshot.sensitive};
}

}  // namespace parlino::context
