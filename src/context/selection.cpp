#include "context/selection.h"

#include "context/capture.h"

#include "core/utf8.h"

namespace parlino::context {
namespace {

constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC
constexpr std::string_view kSelectionChanged = "selection changed during capture";

// The characters [start, end) of a UTF-8 text.
std::string char_slice(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t index = 0, from = text.size(), to = text.size();
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (index == start) from = std::min(from, i);
    if (index == end) {
      to = i;
      break;
    }
    ++index;
  }
  return std::string(text.substr(from, to - from));
}

bool provable(std::string_view text) {
  return !utf8::trim_whitespace(text).empty() && char_count(text) <= kSelectionLimit &&
         text.find(kObjectReplacement) == std::string_view::npos;
}

Result<bool> focus_proof(const Query& q, const TargetContext& target, const Binding& binding) {
  if (binding.editor) return same_focused_inner(q, target, identity_token(target));
  return same_focused_target(q, binding);
}

Result<std::optional<std::string>> read_selected(const Query& q, const ax::Element& element,
                                                 const std::optional<ax::Range>& range, std::size_t limit) {
  if (auto value = PARLINO_TRY(q.optional(element, "AXSelectedText")))
    return std::optional(PARLINO_TRY(string(*value, limit)));
  if (!range) return std::optional<std::string>();
  auto value = PARLINO_TRY(parameterized(q, element, "AXStringForRange", range->location, range->length));
  return std::optional(PARLINO_TRY(string(value, limit)));
}

bool same_range(const std::optional<ax::Range>& a, const std::optional<ax::Range>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->location == b->location && a->length == b->length);
}

}  // namespace

std::string_view SelectionCapture::label() const {
  switch (kind) {
    case Kind::Selected: return "selected:focused";
    case Kind::NoSelection: return "no-selection";
    case Kind::Unsupported: return "unsupported";
    case Kind::ProviderFailure: return "provider-failure:automation";
    case Kind::RejectedSensitive: return "rejected-sensitive";
    case Kind::TargetChanged: return "target-changed";
  }
  return "unsupported";
}

Result<std::optional<std::string>> capture_selected_text(const TargetContext& target, std::size_t max) {
  PARLINO_TRY(require_trusted());
  auto q = Query::start();
  auto binding = PARLINO_TRY(registry().bound(target));
  PARLINO_TRY(validate_binding(q, binding));
  if (!PARLINO_TRY(focus_proof(q, target, binding))) return fail("original selection target no longer has focus");
  const auto& element = binding.editor ? binding.editor : binding.focused;
  PARLINO_TRY(ensure_safe_ancestry(q, element, binding.window, binding.pid));
  auto range = PARLINO_TRY(selected_ax_range(q, element));
  const std::size_t unit_limit = 2 * max;
  if (range && range->length == 0) return std::optional<std::string>();
  if (range && static_cast<std::uint64_t>(range->length) > unit_limit)
    return fail("selected accessibility range exceeds the read limit");
  auto text = PARLINO_TRY(read_selected(q, element, range, unit_limit));
  if (!text || text->empty()) return std::optional<std::string>();
  if (char_count(*text) > max ||
      (range && units_of(*text, backend().text_unit()) != static_cast<std::uint64_t>(range->length)))
    return fail("selected accessibility text exceeds its limit or disagrees with its range");
  auto again = PARLINO_TRY(read_selected(q, element, range, unit_limit));
  if (!again || *again != *text) return fail(kSelectionChanged);
  if (!same_range(PARLINO_TRY(selected_ax_range(q, element)), range)) return fail(kSelectionChanged);
  PARLINO_TRY(ensure_safe_ancestry(q, element, binding.window, binding.pid));
  if (!PARLINO_TRY(focus_proof(q, target, binding))) return fail("original target changed during selection capture");
  PARLINO_TRY(q.check());
  return text;
}

std::optional<std::string> selected(const FocusedTextSnapshot& snapshot) {
  if (!snapshot.selection) return std::nullopt;
  auto [start, end] = *snapshot.selection;
  if (start >= end || char_count(snapshot.text) < end) return std::nullopt;
  return char_slice(snapshot.text, start, end);
}

SelectionCapture ContextEngine::resolve_for_replacement(const TargetContext& target) {
  return context::resolve_for_replacement(target);
}

SelectionCapture resolve_for_replacement(const TargetContext& target) {
  using Kind = SelectionCapture::Kind;
  if (revalidate(target).verdict != TargetRevalidation::Valid) return {Kind::TargetChanged, {}, {}};
  auto snapshot = capture_text(target, kSelectionLimit);
  bool has_selection = snapshot && snapshot->selection && snapshot->selection->first < snapshot->selection->second;
  if (!snapshot || (!has_selection && !snapshot->sensitive)) {
    auto text = capture_selected_text(target, kSelectionLimit);
    if (text && *text) return {Kind::Selected, std::move(**text), {}};
    if (!snapshot) return {Kind::ProviderFailure, {}, {}};
  }
  if (snapshot->sensitive) return {Kind::RejectedSensitive, {}, {}};
  auto text = selected(*snapshot);
  if (!text) return {Kind::NoSelection, {}, {}};
  std::optional<SelectedTargetProof> proof;
  if (snapshot->editable && !snapshot->identity.empty() && provable(*text))
    proof = SelectedTargetProof{snapshot->identity, *text, snapshot->selection->first, snapshot->selection->second};
  return {Kind::Selected, std::move(*text), std::move(proof)};
}

bool validate_selected_target_proof(const TargetContext& target, std::string_view text,
                                    const SelectedTargetProof& proof) {
  if (!provable(text) || text != proof.text) return false;
  if (revalidate(target).verdict != TargetRevalidation::Valid) return false;
  if (!backend().trusted()) return false;
  auto q = Query::start();
  auto same = same_focused_inner(q, target, proof.identity);
  if (!same || !*same) return false;
  auto snapshot = text_snapshot_for_identity(target, proof.identity, kSelectionLimit);
  if (!snapshot || proof.identity.empty() || !snapshot->editable || snapshot->sensitive ||
      snapshot->identity != proof.identity || !snapshot->selection ||
      *snapshot->selection != std::pair{proof.start, proof.end})
    return false;
  auto now_selected = selected(*snapshot);
  return now_selected && *now_selected == text;
}

}  // namespace parlino::context
