// Bounded, twice-read text of a captured target's field, proved against its identity token
// before and after the read; document metadata and nearby read-only text around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/capture.h"

namespace parlino::context {

// The snapshot of a bound field that post-insert learning reads back.
struct BoundTextSnapshot {
  std::string identity;  // the identity token the read was proved against
  std::string text;
  bool editable = false;
  bool sensitive = false;
};

struct FocusedDocumentContext {
  std::vector<std::string> nearby;
  std::optional<std::string> window_title;
  std::optional<std::string> page_title;
  std::optional<std::string> url;
  bool operator==(const FocusedDocumentContext&) const = default;
};

struct FocusedTextSnapshot {
  std::optional<std::pair<std::size_t, std::size_t>> selection;  // character offsets into text
  std::optional<std::size_t> caret;
  FocusedDocumentContext document;
  std::string identity;
  std::string text;
  bool editable = false;
  bool sensitive = false;
};

// The kind of a failed text proof, carried in the error chain beside its message.
enum class TextProofFailure : std::uint8_t {
  Unknown,
  TargetWindowGone,
  TargetCaptureFailed,
  TargetForegroundChanged,
  TargetProcessChanged,
  TargetFocusChanged,
  NativeTextReadFailed,
  UnreadableEditor,
  BoundSnapshotFailed,
  RangeProofFailed,
  UnchangedDocument,
};
std::string_view name(TextProofFailure kind);
// A link that carries a kind and repeats the message it labels.
struct TextProofLink {
  TextProofFailure kind;
  std::string text;
};
std::string display_text(const TextProofLink& link);
// The kind in an error chain; Unknown when it carries none.
TextProofFailure text_proof_failure(const Error& error);

inline constexpr std::size_t kTextLimit = 10000;
inline constexpr std::size_t kMaxTextLimit = 100000;

[[nodiscard]] Result<FocusedTextSnapshot> snapshot_inner(const Query& q, const TargetContext& target,
                                                         std::string_view expected, std::size_t limit,
                                                         bool with_context);
[[nodiscard]] Result<FocusedTextSnapshot> capture_text(const TargetContext& target, std::size_t limit);
[[nodiscard]] Result<FocusedTextSnapshot> capture_text_guarded(const TargetContext& target, std::size_t limit,
                                                               KeepGoing keep_going);
[[nodiscard]] Result<FocusedTextSnapshot> capture_cleanup_text(const TargetContext& target, std::size_t limit,
                                                               KeepGoing keep_going);
[[nodiscard]] Result<FocusedTextSnapshot> text_snapshot_for_identity(const TargetContext& target,
                                                                     std::string_view token, std::size_t limit);
[[nodiscard]] Result<bool> same_focused_text_identity(const TargetContext& target, std::string_view token);
[[nodiscard]] Result<bool> same_focused_cleanup_identity(const TargetContext& target, std::string_view token);

// A field bound for later reads; the reader post-insert learning uses.
struct FocusedTextObserver {
  TargetContext target;
  std::string identity;

  [[nodiscard]] static Result<FocusedTextObserver> capture(const TargetContext& target);
  [[nodiscard]] static Result<BoundTextSnapshot> read_bound_snapshot(const FocusedTextObserver& observer,
                                                                              std::size_t limit);
};

// Nearby text and document context.
[[nodiscard]] Result<FocusedDocumentContext> document_context(const Query& q, const ax::Element& window,
                                                              std::int32_t pid, const ax::Element& start);
[[nodiscard]] Result<void> append_nearby(const Query& q, const Binding& binding, FocusedDocumentContext& document);

}  // namespace parlino::context
