// Actions that belong to subsystems built after the store: cleanup-context capture and pending and
// interrupted recordings. Their owners install them once at start-up,
// before the store is opened; until then the documented fallbacks apply. Tests install stand-ins.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::history {

class HistoryStore;

namespace external {

struct Services {
  // context::cleanup::configure_cleanup_context and invalidate_cleanup_context_recordings.
  std::function<void(bool enabled)> configure_cleanup_context;
  std::function<void(std::span<const std::string> session_ids)> invalidate_cleanup_context_recordings;
  // HistoryStore::clear_pending_recordings_for_account (none = every account).
  std::function<Result<void>(const HistoryStore& store, std::optional<std::string_view> account)>
      clear_pending_recordings_for_account;
  // HistoryStore::recover_interrupted_while: restores the account's interrupted recordings while
  // `keep_going` answers true; the number restored.
  std::function<Result<std::size_t>(const HistoryStore& store, std::string_view account,
                                    const std::function<bool()>& keep_going)>
      recover_interrupted_while;
};

// Replaces the installed services; call before any store operation runs.
void install(Services services);
// Replaces only the two cleanup-context calls.
void install_cleanup_context(std::function<void(bool enabled)> configure,
                             std::function<void(std::span<const std::string> session_ids)> invalidate);

// Fallbacks while a service is not installed: the cleanup-context calls do nothing; the
// pending-recording cleanup and the recovery are the store's own operations.
void configure_cleanup_context(bool enabled);
void invalidate_cleanup_context_recordings(std::span<const std::string> session_ids);
[[nodiscard]] Result<void> clear_pending_recordings_for_account(const HistoryStore& store,
                                                                std::optional<std::string_view> account);
[[nodiscard]] Result<std::size_t> recover_interrupted_while(const HistoryStore& store, std::string_view account,
                                                           const std::function<bool()>& keep_going);
// The same run to its end.
[[nodiscard]] Result<std::size_t> recover_interrupted(const HistoryStore& store, std::string_view account);

}  // namespace external
}  // namespace parlino::history
