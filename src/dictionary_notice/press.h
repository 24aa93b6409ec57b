// The dictionary notice standing back for another card of the capsule slot, its reset when the
// account changes, and its word on entry actions: which window may act on an entry at which account
// revision, and the announcement of an applied action. The notice's runtime registers itself as
// managed state of the shell; without it there is nothing to stand back or drop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/shell.h"

namespace parlino::dictionary_notice {

// The identifying arguments of an entry action, as the page sent them.
struct ActionCheck {
  std::optional<std::string> notice_id;
  std::string entry_id;
  std::optional<std::uint64_t> expected_version;
  std::optional<std::string> creation_operation_id;
  std::optional<std::string> activation_id;
  std::optional<std::uint64_t> activation_version;
  std::optional<std::uint64_t> account_revision;
};

class NoticeRuntime {
 public:
  virtual ~NoticeRuntime() = default;
  // Marks the notice as pressed down and hides a notice that is on screen.
  virtual void press_down() = 0;
  // Drops the queued learned-term notices and the one on show, and clears its flags.
  virtual void reset() = 0;
  // A call of the notice window: whether it still matches the notice on show; the revision the
  // action runs at, or the plain refusal text.
  [[nodiscard]] virtual Result<std::uint64_t> check_action(const ActionCheck& check, std::uint64_t current_revision) = 0;
  // A learned entry to announce for the account at `account_revision`.
  virtual void queue(std::string account_id, std::uint64_t account_revision, nlohmann::json entry) = 0;
};

inline constexpr std::string_view kNoticeWindow = "dictionary-notice";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kResetEvent = "dictionary-notice-reset";
inline constexpr std::string_view kUpdatedEvent = "dictionary-updated";
inline constexpr std::string_view kNoticeWindowOnly = "学习提示命令仅适用于提示窗口";
inline constexpr std::string_view kNoticeUnavailable = "学习提示暂不可用";

void press_down(const shell::App& app);
// Hands a learned entry to the notice runtime; dropped without one.
void queue(const shell::App& app, std::string account_id, std::uint64_t account_revision, nlohmann::json entry);
// Drops the previous account's notices; on the main thread the notice window is told and hidden.
// Never fails, returns at once.
void reset(const shell::App& app);

// "main" without a notice id runs at the current revision; the notice window asks the runtime;
// every other caller is refused.
[[nodiscard]] Result<std::uint64_t> action_revision(const shell::App& app, std::string_view window_label,
                                                    const ActionCheck& check);
// While the account revision is still `revision`: `dictionary-updated` with the cached account id.
void action_applied(const shell::App& app, std::uint64_t revision);

}  // namespace parlino::dictionary_notice
