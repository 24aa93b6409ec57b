// Session lifecycle: the active session, clearing it, the sign-in gate and the session notice.
#include <mutex>

#include "auth/session_state.h"
#include "failure/voice_failure.h"

namespace parlino::auth {

using failure::VoiceFailure;

void SessionManager::set_active_session(std::string device_id, std::string_view account_key) const {
  {
    std::unique_lock lock(state_->device_mutex);
    state_->device_id = std::move(device_id);
  }
  // An empty key changes only the device id; the active account set earlier stays.
  if (account_key.empty()) return;
  std::unique_lock lock(state_->account_mutex);
  state_->active_account = std::string(account_key);
}

// Memory is cleared before the secret store, so the verified flag, pending session and access
// value are gone even when a removal fails.
rt::Task<Result<void>> SessionManager::clear_local_session() const {
  state_->session_verified.store(false);
  set_browser_login_entry(std::nullopt);
  state_->request_layer()->reset_session_notice();
  std::optional<PendingSession> taken;
  {
    std::unique_lock lock(state_->pending_mutex);
    // The exchange under the lock lets just one of several concurrent callers take the pending
    // session.
    taken = std::exchange(state_->pending, std::nullopt);
  }
  {
    auto write = co_await state_->access_lock.write();
    state_->access.reset();
  }
  // With a pending session in hand the items are deleted whatever the storage status says.
  auto remove = [&](std::string_view item) -> Result<void> {
    if (!taken) return credential_remove(item);
    return credential_result(state_->store->remove(state_->service, item));
  };
  // Both removals run before either error is returned, so a failure on the first item does not
  // leave the legacy token untried.
  auto session_removed = remove(kSessionItem);
  auto legacy_removed = remove(kLegacyRefreshTokenItem);
  // Absence is noted only when both removals succeeded; otherwise no value is given, because a
  // token may still be stored.
  note_saved_refresh_token(*state_, session_removed && legacy_removed ? std::optional<bool>(false) : std::nullopt);
  if (!session_removed) co_return fail(std::move(session_removed.error()));
  if (!legacy_removed) co_return fail(std::move(legacy_removed.error()));
  co_return Result<void>();
}

rt::Task<Result<void>> SessionManager::clear_local_session_after_account_change() const {
  state_->browser_login_generation.fetch_add(1);
  // The result is held until the end, so a failure here does not stop the session from being
  // cleared.
  auto browser_removed = credential_remove(kBrowserLoginItem);
  auto hold = co_await state_->session_lock.lock();
  Result<void> cleared;
  {
    // The inner scope ends the AccountChange while the session lock is still held.
    AccountChange change(state_->request_layer());
    cleared = co_await clear_local_session();
  }
  hold.unlock();
  // A failure to clear the session takes precedence over one to remove the browser sign-in entry.
  if (!cleared) co_return cleared;
  co_return browser_removed;
}

// A verified session passes at once. Otherwise the error tells the cases apart: no saved token
// means sign-in is required, while a saved token gives the remembered refresh failure or, without
// one, ServiceUnavailable.
Result<void> SessionManager::require_signed_in() const {
  PARLINO_TRY(ensure_native_session_storage());
  if (state_->session_verified.load()) return {};
  // What the store holds is known from its last read and this process's own writes: signed out,
  // the gate asks the store again only once the account revision moved or the store told of a
  // change.
  auto present = saved_refresh_token_present();
  if (!present || !*present) return fail(VoiceFailure::SignInRequired);
  std::optional<RefreshFailure> remembered;
  {
    std::shared_lock lock(state_->retry_mutex);
    const auto& retry = state_->refresh_retry;
    // A failure remembered for another account revision is ignored, so one account's error is not
    // shown to the next. It is copied under the lock and replayed after its release.
    if (retry && retry->account_revision == account_revision()) remembered = retry->failure;
  }
  if (!remembered) return fail(VoiceFailure::ServiceUnavailable);
  return fail(remembered->replay());
}

bool SessionManager::session_verified() const { return state_->session_verified.load(); }
void SessionManager::set_session_verified(bool verified) const { state_->session_verified.store(verified); }

rt::WatchReceiver<bool> SessionManager::session_notice_receiver() const {
  return state_->request_layer()->session_notice_receiver();
}

SessionChanged& SessionManager::session_changed() const { return state_->session_changed; }

std::uint64_t SessionManager::browser_login_generation() const { return state_->browser_login_generation.load(); }

nlohmann::json signed_out_auth_state(std::string device_id) {
  return nlohmann::json{{"account_key", nullptr},
                        {"authenticated", false},
                        {"device_id", std::move(device_id)},
                        {"local_session_available", false},
                        {"user", nullptr}};
}

nlohmann::json AuthStateSnapshot::into_current(AuthStateSnapshot snapshot, const SessionManager& session) {
  // A snapshot taken at revision 4 and delivered at revision 5 is dropped for a signed-out state
  // with the current device id, so the earlier account's data is not returned.
  if (snapshot.revision == session.account_revision()) return std::move(snapshot.value);
  return signed_out_auth_state(session.device_id());
}

}  // namespace parlino::auth
