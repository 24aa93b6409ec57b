// What a diagnostic export takes from the diagnostic log: the signed-in account's records of the
// last 30 minutes, or those linked to one recording, each rebuilt through the export allow-lists,
// as JSON Lines with counters of what was skipped. Also the account checks that bracket an export,
// the lookup of a history entry's recording, and the public code of an export failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"

namespace parlino::auth {
class SessionManager;
}
namespace parlino::history {
class HistoryStore;
}

namespace parlino::diagnostic_export {

inline constexpr std::string_view kNotEnabledId = "native.diagnostics.not_enabled";
inline constexpr std::string_view kAccountChangedId = "native.diagnostics.account_changed";
inline constexpr std::string_view kRecordingMissingId = "native.diagnostics.recording_missing";
inline constexpr std::string_view kRecordingAccountMismatchId = "native.diagnostics.recording_account_mismatch";
inline constexpr std::string_view kRecordingIdMissingId = "native.diagnostics.recording_id_missing";
inline constexpr std::string_view kRecordingIdInvalidId = "native.diagnostics.recording_id_invalid";

inline constexpr std::int64_t kAccountWindowMs = 1800 * 1000;
inline constexpr std::size_t kMaxRecordLineBytes = 8192;

struct ExportCoverage {
  std::uint64_t malformed_lines_skipped = 0;
  std::uint64_t oversized_lines_skipped = 0;
  std::uint64_t writer_health_events = 0;
  bool legacy_diagnostic_gap = false;
};

struct SelectedEvents {
  std::string events;  // one compact JSON object and a line feed per record
  ExportCoverage coverage;
};

// The account's records from the running log's folder: the last 1800 s, or, given a recording's
// session id, every record linked to it. "native.diagnostics.not_enabled" when the log never ran.
[[nodiscard]] Result<SelectedEvents> selected_events(std::string_view identity,
                                                     std::optional<std::string_view> recording_session);
// The same over a folder and a moment of selection.
[[nodiscard]] Result<SelectedEvents> selected_events_in(const std::filesystem::path& directory,
                                                        std::string_view identity,
                                                        std::optional<std::string_view> recording_session,
                                                        SystemTime now);

// Whether the record's "at" (RFC 3339 with an offset) lies in [start_ms, end_ms].
bool in_recent_window(const nlohmann::json& record, std::int64_t start_ms, std::int64_t end_ms);
// The stored record rebuilt key by key through the export allow-lists.
nlohmann::json safe_export_entry(const nlohmann::json& stored);
// The UUID-valued link fields of an exported record's "fields", lower-case, in field order.
std::vector<std::string> related_recording_ids(const nlohmann::json& fields);

// Signed in, and still the identity and revision captured when the export began.
[[nodiscard]] Result<void> ensure_account(const auth::SessionManager& account, std::string_view identity,
                                          std::uint64_t revision);
// The session id (lower-case UUID) of a history entry's recording owned by the identity.
// The entry's session id as stored (none when it has none), once the entry is known to be this
// account's: fails with recording_missing or recording_account_mismatch.
[[nodiscard]] Result<std::optional<std::string>> recording_owned_by_account(const history::HistoryStore& store,
                                                                           std::int64_t id, std::string_view identity);
[[nodiscard]] Result<std::string> recording_session_for_account(const history::HistoryStore& store, std::int64_t id,
                                                                std::string_view identity);

// The stable "diagnostic_..." code of an export failure.
std::string_view public_error_code(const Error& error);

}  // namespace parlino::diagnostic_export
