// The new-account entry of a browser sign-in: claimable while the account revision and the
// browser sign-in generation stay where they were when it was set.
#include <mutex>

#include "auth/session_state.h"

namespace parlino::auth {

namespace {

bool claimable(const std::optional<BrowserLoginEntry>& entry, std::uint64_t revision, std::uint64_t generation) {
  return entry && entry->account_revision % 2 == 0 && entry->account_revision == revision &&
         entry->generation == generation;
}

}  // namespace

void SessionManager::set_browser_login_entry(std::optional<BrowserLoginEntry> entry) const {
  std::unique_lock lock(state_->browser_login_mutex);
  state_->browser_login_entry = std::move(entry);
}

bool SessionManager::has_browser_login_entry() const {
  std::shared_lock lock(state_->browser_login_mutex);
  return claimable(state_->browser_login_entry, account_revision(), browser_login_generation());
}

rt::Task<std::optional<nlohmann::json>> SessionManager::browser_login_entry_snapshot() const {
  if (!has_browser_login_entry()) co_return std::nullopt;
  auto hold = co_await state_->session_lock.lock();
  if (!require_signed_in()) co_return std::nullopt;
  std::optional<AccessToken> access;
  {
    auto read = co_await state_->access_lock.read();
    access = state_->access;
  }
  if (!access || access->expires_at <= state_->now()) co_return std::nullopt;
  std::optional<BrowserLoginEntry> entry;
  {
    std::shared_lock lock(state_->browser_login_mutex);
    if (!claimable(state_->browser_login_entry, account_revision(), browser_login_generation())) co_return std::nullopt;
    entry = state_->browser_login_entry;
  }
  const auto binding = local_session_binding();
  if (!binding || account_key_for_email(entry->email) != binding->account_key) co_return std::nullopt;
  nlohmann::json user{{"email", entry->email}, {"id", nullptr}};
  if (entry->user_id) user["id"] = *entry->user_id;
  co_return nlohmann::json{{"account_key", binding->account_key},
                           {"account_revision", entry->account_revision},
                           {"authenticated", true},
                           {"credential_storage", credential_storage_status()},
                           {"device_id", binding->device_id},
                           {"local_session_available", true},
                           {"new_user", true},
                           {"user", std::move(user)}};
}

rt::Task<void> SessionManager::consume_browser_login_entry(std::uint64_t revision) const {
  auto hold = co_await state_->session_lock.lock();
  std::unique_lock lock(state_->browser_login_mutex);
  const auto& entry = state_->browser_login_entry;
  if (entry && entry->account_revision == revision &&
      claimable(entry, account_revision(), browser_login_generation()))
    state_->browser_login_entry.reset();
}

}  // namespace parlino::auth
