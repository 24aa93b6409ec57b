// Exactly-once commits of a voice task's final result (`voice_final_commits`) and the delivery
// claim of a committed result. The `HistoryStore` operations are declared in history/store.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"
#include "output_mode/output_selection.h"

namespace parlino::history {

// The status of a voice result as written to `history.status`.
enum class FinalStatus { Processing, Completed, Error, NoText, Dismissed };
std::string_view final_status_name(FinalStatus status);  // "processing", "completed", ...

// One final result offered for commit; the texts are borrowed.
struct RetainedVoiceFinal {
  std::string_view account;
  std::string_view session_id;
  std::string_view task_id;
  std::string_view target_app;
  std::string_view raw_text;
  std::string_view final_text;
  const output_mode::OutputSelection& selection;
  FinalStatus status = FinalStatus::Completed;
  bool claim_auto_delivery = false;
  bool append_output_version = false;
};

struct VoiceFinalError {
  std::string processing_stage;
  std::string error_code;
  std::string error_message;
};

struct VoiceFinalCommit {
  enum class Kind { Committed, AlreadyCommitted, NotRetained, Skipped };
  Kind kind = Kind::Skipped;
  bool auto_delivery_claimed = false;  // Committed only

  bool operator==(const VoiceFinalCommit&) const = default;
};

inline constexpr std::string_view kDeliveryMethods[] = {"clipboard", "auto_insert", "paste_unconfirmed",
                                                         "manual_copy_required"};

}  // namespace parlino::history

namespace parlino::history::voice_finish {

using Fingerprint = std::array<std::uint8_t, 32>;

// Creates `voice_final_commits` inside the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

// SHA-256 over raw text, final text, mode name, target language ("" when none) and status name,
// each as its byte length (u64 little-endian) followed by its bytes.
Fingerprint final_fingerprint(const RetainedVoiceFinal& final_result);

// Inserts the recording's staged history row unless it has one; the number inserted.
[[nodiscard]] Result<std::int64_t> stage_voice_history(sqlite::Connection& connection, std::string_view session_id,
                                                       std::string_view target_app,
                                                       std::optional<std::string_view> operation_id);
// Stores mode and target language on the account's undiscarded owner row when they differ.
[[nodiscard]] Result<void> persist_voice_selection(sqlite::Connection& connection, std::string_view account,
                                                   std::string_view session_id,
                                                   const output_mode::OutputSelection& selection);
// The account owns the recording, it is not discarded, and no other output operation holds its row.
[[nodiscard]] Result<bool> owns_undiscarded_recording(sqlite::Connection& connection, std::string_view account,
                                                      std::string_view session_id,
                                                      std::optional<std::string_view> operation_id);
// The recording's history row, if any, with its revision.
struct RowRevision {
  bool exists = false;
  std::optional<std::int64_t> revision;
};
[[nodiscard]] Result<RowRevision> history_revision(sqlite::Connection& connection, std::string_view session_id);
// Carries the delivery claim from `previous_revision` to the row's current revision, so that a
// write of the application's own keeps it; nothing without a previous revision.
[[nodiscard]] Result<void> keep_voice_delivery_revision(sqlite::Connection& connection, std::string_view session_id,
                                                        std::optional<std::int64_t> previous_revision);

}  // namespace parlino::history::voice_finish
