// The History view's commands: reading the list, an entry's detail and audio, changing its display
// options, deleting entries and saved answers, clearing the account's history, previewing a
// retention, revealing a recording, copying a text, and handing an entry to the history retry
// service. Every one runs as a task; each body blocks (the account guard, SQLite, files), so call
// them off the runtime's worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/ui_state_commands.h"
#include "history/store.h"
#include "shell/dispatcher.h"

namespace parlino::auth {
class SessionManager;
}
namespace parlino::history_retry {
class HistoryRetryService;
}

namespace parlino::app {

struct DesktopState;

inline constexpr std::string_view kClearSignInRequiredId = "history.error.sign_in_required";
inline constexpr std::string_view kClipboardUnavailableId = "native.app.clipboard_unavailable";
inline constexpr std::string_view kRecordingUnavailableId = "native.app.the_recording_file_is_no_longer_available";
inline constexpr std::string_view kRecordingTooLargeId = "native.app.this_recording_is_too_large_to_play_here";
inline constexpr std::string_view kRevealFailed = "failed to open recording location";
// The largest WAV file the audio command answers (128 MiB, inclusive).
inline constexpr std::uint64_t kMaxPlayableAudio = std::uint64_t(1) << 27;

// The UiError of a failed history action (the chain's message, else "native.app.action_failed",
// with a backend error's code, status and diagnostic id), after writing its warning
// "history page action failed" with the failure's class. Never fails.
locale::UiError history_action_error(const Error& error, std::string_view action,
                                     std::optional<std::int64_t> history_id);
// The same warning for a UiError the caller chose itself.
void log_history_action_failure(const Error& error, const locale::UiError& ui, std::string_view action,
                                std::optional<std::int64_t> history_id);

// `answer` (a history list's `items`, or one entry's detail) with `target_app_name` added to each
// entry whose application has a name on this desktop (an interpreter's script without one: the
// script's file name), from its executable and what named it at the dictation's start.
Result<nlohmann::json> with_application_names(const history::HistoryStore& store, Result<nlohmann::json> answer);

UiAnswer<nlohmann::json> ui_history_list(const history::HistoryStore& store, const auth::SessionManager& account,
                                         std::string_view query, std::optional<std::string_view> cursor,
                                         std::uint32_t limit, std::optional<std::string_view> category);
UiAnswer<nlohmann::json> ui_history_detail(const history::HistoryStore& store, const auth::SessionManager& account,
                                           std::string_view id);
// Emits `parlino:history-changed` after every success.
UiAnswer<nlohmann::json> ui_history_view_state(const shell::App& app, const history::HistoryStore& store,
                                               const auth::SessionManager& account, std::int64_t id,
                                               const nlohmann::json& changes);
// The entry's WAV file, read whole, at most kMaxPlayableAudio bytes.
UiAnswer<shell::Bytes> ui_history_audio(const history::HistoryStore& store, const auth::SessionManager& account,
                                        std::int64_t id);
UiAnswer<nlohmann::json> ui_history_retention_impact(const history::HistoryStore& store, std::uint32_t limit);
UiAnswer<nlohmann::json> ui_clear_history(const shell::App& app, const history::HistoryStore& store,
                                          const auth::SessionManager& account);
UiAnswer<bool> ui_delete_history(const shell::App& app, const history_retry::HistoryRetryService& service,
                                 std::int64_t id);
UiAnswer<bool> ui_delete_assistant_history(const shell::App& app, const history::HistoryStore& store,
                                           const auth::SessionManager& account, std::string_view id);
// Shows the entry's WAV file in the file manager without waiting for it.
UiAnswer<bool> ui_open_history_audio(const history_retry::HistoryRetryService& service, std::int64_t id);
// Puts `text` on the clipboard; when it is still the text of the account's entry `history_id`, the
// dictation controller is told that this result was copied.
UiAnswer<void> copy_text(DesktopState& state, const auth::SessionManager& account, std::string_view text,
                         std::optional<std::int64_t> history_id);

// `ui_retry_history`'s answer from the entry's detail after the retry: its `clean_text` when that
// is a text, else the empty text.
std::string retry_history_text(const nlohmann::json& detail);

void register_history_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
