// History operations: the running or last re-recognition, re-cleanup or translation of an entry,
// stored on its `history` row.
#pragma once

#include <optional>
#include <string>

#include "output_mode/output_selection.h"

namespace parlino::history {

// The stored operation read back for a later retry.
struct HistoryOperationSnapshot {
  std::string kind;  // "recognize", "clean" or "translate"
  output_mode::OutputSelection selection;
  std::optional<std::string> source_version_id;
  std::string raw_text;  // "" when not stored
};

inline constexpr std::string_view kHistoryRetryUnavailable = "outputRules.historyRetryUnavailable";

}  // namespace parlino::history
