// Credential storage retry: writes a pending session, re-reads the secret store after a recorded
// failure, or test-writes the device id when storage is ready.
#include "auth/session_state.h"

namespace parlino::auth {

rt::Task<Result<CredentialStorageStatus>> SessionManager::retry_credential_storage() const {
  auto signing_in = co_await state_->sign_in_lock.lock();
  auto hold = co_await state_->session_lock.lock();
  if (pending_session()) {
    if (auto persisted = co_await persist_pending_session(); !persisted) co_return fail(std::move(persisted.error()));
  } else if (!credential_storage_status().ready()) {
    auto initial = credential_result(load_initial_credentials(*state_->store, state_->service));
    if (!initial) co_return fail(std::move(initial.error()));
    if (auto written = credential_result(state_->store->write(state_->service, kDeviceIdItem, initial->device_id));
        !written)
      co_return fail(std::move(written.error()));
    co_await restore_credentials(std::move(*initial));
  } else if (auto ready = preflight_credential_storage(); !ready) {
    co_return fail(std::move(ready.error()));
  }
  co_return credential_storage_status();
}

rt::Task<void> SessionManager::restore_credentials(InitialCredentials credentials) const {
  AccountChange change(state_->request_layer());
  state_->browser_login_generation.fetch_add(1);
  {
    std::unique_lock lock(state_->device_mutex);
    state_->device_id = std::move(credentials.device_id);
  }
  {
    std::unique_lock lock(state_->account_mutex);
    state_->active_account = std::move(credentials.active_account);
  }
  {
    std::unique_lock lock(state_->pending_mutex);
    state_->pending.reset();
  }
  {
    auto write = co_await state_->access_lock.write();
    state_->access.reset();
  }
  {
    auto verifying = co_await state_->verify_lock.lock();
    state_->verify_attempt.reset();
  }
  {
    auto challenges = co_await state_->challenges_lock.lock();
    state_->email_challenges.clear();
  }
  state_->session_verified.store(false);
  state_->request_layer()->reset_session_notice();
  {
    std::unique_lock lock(state_->storage_mutex);
    state_->storage_reason.reset();
  }
  change.end();
}

}  // namespace parlino::auth
