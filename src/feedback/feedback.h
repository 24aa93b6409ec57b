// Feedback on one history entry: the page's meta object checked, the entry's recording and a
// diagnostic package attached on request, and everything uploaded as one multipart form to the
// account service, which answers a ticket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"
#include "diagnostic_export/export.h"
#include "history/store.h"
#include "net/http.h"

namespace parlino::auth {
class AuthManager;
class SessionManager;
}  // namespace parlino::auth

namespace parlino::feedback {

inline constexpr std::string_view kFeedbackPath = "/v1/feedback";
inline constexpr std::string_view kErrorInvalidId = "historyFeedback.errorInvalid";
inline constexpr std::string_view kErrorTooLargeId = "historyFeedback.errorTooLarge";
inline constexpr std::string_view kErrorGenericId = "historyFeedback.errorGeneric";
inline constexpr std::size_t kMaxAttachmentBytes = 5'242'880;
inline constexpr std::size_t kMaxFormBytes = 11'534'336;
inline constexpr std::size_t kMaxNoteChars = 2000;
inline constexpr std::size_t kMaxTextChars = 20000;
inline constexpr net::Duration kUploadTimeout = std::chrono::seconds(60);
inline constexpr std::string_view kTimingsFormat = "parlino-feedback-timings-v1";

// The service's answer.
struct FeedbackSuccess {
  std::optional<std::string> id;
  std::string ticket_no;
};
void from_json(const nlohmann::json& j, FeedbackSuccess& s);
void to_json(nlohmann::json& j, const FeedbackSuccess& s);  // {"id": id or null, "ticket_no"}

struct IncludeFlags {
  bool content = false;
  bool audio = false;
  bool diagnostics = false;
};

struct Recording {
  std::string bytes;
  std::string content_type;
};

// The meta's rules in order; the first broken one fails with "historyFeedback.errorInvalid".
[[nodiscard]] Result<void> validate_meta(const nlohmann::json& meta);
// Each flag is set only by the JSON value true under "include".
IncludeFlags include_flags(const nlohmann::json& meta);
// The content type of a recording file, by its extension in any letter case; "audio/wav" otherwise.
std::string_view audio_content_type(const std::filesystem::path& file);

// Blocking. The entry's recording: its size is checked before reading, at most one byte more than
// the limit is read.
[[nodiscard]] Result<Recording> read_audio(const history::HistoryStore& store, std::int64_t record_id);
// Blocking. The account's diagnostic package with "timings.json", for the record when one was given,
// from the log folder of `env` ("native.diagnostics.not_enabled" without one).
[[nodiscard]] Result<std::string> build_diagnostics_zip(const history::HistoryStore& store,
                                                        const auth::SessionManager& session,
                                                        std::optional<std::int64_t> record_id,
                                                        const diagnostic_export::ExportEnvironment& env = {});
// The timings record of the selected events (JSON Lines). An event's kind, operation, phase and
// phase_elapsed_ms are its own members, else those of its "fields".
nlohmann::json timings_record(std::string_view events, std::chrono::system_clock::time_point now);
// The parts "meta" (compact, members sorted), "audio" and "diagnostics"; "historyFeedback.errorTooLarge"
// past 11 MiB of contents.
[[nodiscard]] Result<std::vector<net::FormPart>> build_form(const nlohmann::json& meta, const Recording* recording,
                                                            const std::string* package);

// Checks, attaches and uploads, bound to the account identity and revision read first.
rt::Task<Result<FeedbackSuccess>> submit(history::HistoryStore store, std::shared_ptr<auth::SessionManager> session,
                                         std::shared_ptr<auth::AuthManager> auth, nlohmann::json meta,
                                         std::optional<std::int64_t> history_id,
                                         std::optional<std::int64_t> audio_history_id,
                                         diagnostic_export::ExportEnvironment env = {});

}  // namespace parlino::feedback
