// The shared state of SessionManager and helpers used across its source files.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "auth/auth_manager.h"
#include "auth/login.h"
#include "auth/refresh_failure.h"
#include "auth/session_changed.h"
#include "auth/session_manager.h"
#include "core/async_lock.h"
#include "core/log.h"

namespace parlino::auth {

inline constexpr std::string_view kSessionTarget = "parlino_client::auth";
inline constexpr auto kAccessMargin = std::chrono::seconds(30);

struct SessionManager::State {
  std::string service;
  std::shared_ptr<platform::SecretStore> store;
  std::function<SystemTime()> wall_clock;
  net::Duration refresh_timeout;
  std::string device_name;
  mutable std::mutex manager_mutex;
  std::weak_ptr<AuthManager> manager;  // guarded by manager_mutex

  mutable std::shared_mutex website_mutex;
  std::string website;  // origin without a trailing "/"; guarded by website_mutex
  mutable std::shared_mutex storage_mutex;
  std::optional<std::string> storage_reason;  // none: storage usable
  mutable std::shared_mutex device_mutex;
  std::string device_id;
  mutable std::shared_mutex account_mutex;
  std::optional<std::string> active_account;
  mutable std::shared_mutex pending_mutex;
  std::optional<PendingSession> pending;
  mutable std::shared_mutex retry_mutex;
  std::optional<RefreshRetry> refresh_retry;

  mutable std::shared_mutex browser_login_mutex;
  std::optional<BrowserLoginEntry> browser_login_entry;  // guarded by browser_login_mutex

  rt::AsyncRwLock access_lock;
  std::optional<AccessToken> access;  // guarded by access_lock

  rt::AsyncMutex session_lock;
  rt::AsyncMutex refresh_lock;
  rt::AsyncMutex sign_in_lock;
  // The e-mail code sign-in: the verification in progress and the address of each challenge.
  rt::AsyncMutex verify_lock;
  std::optional<VerifyAttempt> verify_attempt;  // guarded by verify_lock
  rt::AsyncMutex challenges_lock;
  std::map<std::string, std::string> email_challenges;  // challenge id -> trimmed address; guarded by challenges_lock
  SessionChanged session_changed;

  // Whether the store holds a saved refresh token (never the token), as read under an account
  // revision. This process's writes and removals of the saved token set it; a read stores what it
  // found only if no such write came meanwhile (the generation).
  struct SavedTokenKnowledge {
    std::uint64_t revision = 0;
    bool present = false;
  };
  mutable std::mutex saved_token_mutex;
  std::optional<SavedTokenKnowledge> saved_token;  // guarded by saved_token_mutex
  std::uint64_t saved_token_generation = 0;         // guarded by saved_token_mutex
  // Whether the start-up's read ahead found a saved token, until a manager is attached; guarded by
  // saved_token_mutex.
  std::optional<bool> startup_token_saved;

  std::atomic<std::uint64_t> refresh_generation{0};
  std::atomic<std::uint64_t> browser_login_generation{0};
  mutable std::mutex startup_browser_login_mutex;
  std::optional<Result<std::optional<std::string>>> startup_browser_login;  // guarded by startup_browser_login_mutex
  std::atomic<bool> session_verified{false};
  std::atomic<bool> recheck_running{false};  // recheck_unreachable_session's check is under way

  // The request layer this session is attached to; its absence is a set-up fault.
  std::shared_ptr<AuthManager> request_layer() const;
  SystemTime now() const { return wall_clock(); }
  bool usable(const std::optional<AccessToken>& token) const {
    return token && token->expires_at > now() + kAccessMargin;
  }
};

// An account change: the revision becomes odd (and the account-change listeners hear of it) on entry
// and even again at end(), or when the bracket is destroyed early.
class AccountChange {
 public:
  explicit AccountChange(std::shared_ptr<AuthManager> manager);
  AccountChange(const AccountChange&) = delete;
  AccountChange& operator=(const AccountChange&) = delete;
  ~AccountChange();
  // Ends the change; returns the account revision afterwards.
  std::uint64_t end();

 private:
  std::shared_ptr<AuthManager> manager_;
  bool open_ = true;
};

// Records a write (true) or removal (false) of the saved refresh token under the current account
// revision; none (one that failed), or a session not attached to an account manager: the store is
// read again.
void note_saved_refresh_token(SessionManager::State& state, std::optional<bool> present);

// Refresh mode of the token installation; the caller holds the session lock.
rt::Task<void> install_refreshed_tokens(const SessionManager& session, const TokenResponse& pair,
                                        std::string device_id, std::string account_key);

// One refresh procedure, run in its own task.
rt::Task<Result<std::string>> refresh_access_request(std::shared_ptr<SessionManager::State> state,
                                                     std::string diagnostic_id,
                                                     std::optional<VoiceHttpContext> context);

}  // namespace parlino::auth
