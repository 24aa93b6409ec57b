// The selected text of a captured target, read for replacement, and the proof that the same
// characters are still selected in the same field right before they are replaced.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "context/text.h"

namespace parlino::context {

struct SelectedTargetProof {
  std::string identity;
  std::string text;
  std::size_t start = 0;  // characters
  std::size_t end = 0;
  bool operator==(const SelectedTargetProof&) const = default;
};

struct SelectionCapture {
  enum class Kind : std::uint8_t { Selected, NoSelection, Unsupported, ProviderFailure, RejectedSensitive, TargetChanged };
  Kind kind = Kind::NoSelection;
  std::string text;                          // with Selected
  std::optional<SelectedTargetProof> proof;  // with Selected, when the replacement can be proved
  std::string_view label() const;
};

inline constexpr std::size_t kSelectionLimit = 20000;

[[nodiscard]] Result<std::optional<std::string>> capture_selected_text(const TargetContext& target, std::size_t max);
SelectionCapture resolve_for_replacement(const TargetContext& target);
bool validate_selected_target_proof(const TargetContext& target, std::string_view text,
                                    const SelectedTargetProof& proof);
std::optional<std::string> selected(const FocusedTextSnapshot& snapshot);

}  // namespace parlino::context
