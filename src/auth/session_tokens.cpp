// The access-token cache, token installation and the pending session.
#include <mutex>

#include "auth/session_state.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kPersistencePending =
    "refreshed session retained in native memory; secure persistence pending";

// The new refresh token has not been sent yet, so its binding starts without an attempt id;
// `prepare_rotation` adds one.
SessionBinding binding_for(const TokenResponse& pair, std::string device_id, std::string account_key) {
  return SessionBinding{.account_key = std::move(account_key),
                        .device_id = std::move(device_id),
                        .refresh_token = pair.refresh_token,
                        .refresh_attempt = std::nullopt,
                        .refresh_expires_at = pair.refresh_expires_at};
}

}  // namespace

// Reports a pending session only while revision, device and account still match. Otherwise it
// answers none but leaves the entry in place, which lets `persist_pending_session` tell a stale
// entry from an absent one. An empty account key skips the account comparison.
std::optional<PendingSession> SessionManager::pending_session() const {
  std::optional<PendingSession> copy;
  {
    std::shared_lock lock(state_->pending_mutex);
    copy = state_->pending;
  }
  if (!copy) return std::nullopt;
  if (copy->revision != account_revision() || copy->binding.device_id != device_id()) return std::nullopt;
  if (!copy->binding.account_key.empty() && active_account() != copy->binding.account_key) return std::nullopt;
  return copy;
}

rt::Task<std::optional<AccessToken>> SessionManager::cached_access() const {
  std::optional<AccessToken> copy;
  std::function<void(const std::optional<AccessToken>&)> take = [&copy](const auto& cached) { copy = cached; };
  co_await with_cached_access(std::move(take));
  co_return copy;
}

// A pending session wins over the cached token. Without one, `use` runs with the read lock held,
// so it must not try to take the access lock for writing.
rt::Task<void> SessionManager::with_cached_access(std::function<void(const std::optional<AccessToken>&)> use) const {
  if (auto pending = pending_session()) {
    use(AccessToken{std::move(pending->access_token), pending->access_expires_at});
    co_return;
  }
  auto read = co_await state_->access_lock.read();
  use(state_->access);
}

rt::Task<Result<std::string>> SessionManager::access_token_with_diagnostic(std::optional<VoiceHttpContext> context) const {
  if (pending_session()) {
    // Gives a save that failed earlier another try on each call for a token.
    auto hold = co_await state_->session_lock.lock();
    (void)co_await persist_pending_session();  // a failure leaves the session pending
  }
  if (auto storage = ensure_native_session_storage(); !storage) co_return fail(std::move(storage.error()));
  auto cached = co_await cached_access();
  if (state_->usable(cached)) co_return std::move(cached->token);
  co_return co_await refresh_access_with_diagnostic(std::move(context));
}

rt::Task<Result<std::string>> SessionManager::access_token() const {
  return access_token_with_diagnostic(std::nullopt);
}

rt::Task<Result<void>> SessionManager::invalidate_access(std::uint64_t revision, std::string rejected) const {
  auto write = co_await state_->access_lock.write();
  if (account_revision() != revision) co_return fail(account_changed_error());
  // The tokens are compared so that a late rejection of an older token can't throw out a newer
  // one.
  if (state_->access && state_->access->token == rejected) state_->access.reset();
  std::unique_lock lock(state_->pending_mutex);
  // The pending entry may hold the only copy of a refresh token not yet saved, so it is expired
  // and not removed: with its expiry set to now, `usable` fails and the next call for a token
  // refreshes.
  auto& pending = state_->pending;
  if (pending && pending->revision == revision && pending->access_token == rejected)
    pending->access_expires_at = state_->now();
  co_return Result<void>();
}

rt::Task<Result<void>> SessionManager::install_tokens(TokenResponse pair, std::string device_id,
                                                      std::string account_key,
                                                      std::function<Result<void>()> still_current) const {
  auto hold = co_await state_->session_lock.lock();
  if (still_current) {
    if (auto current = still_current(); !current) co_return current;
  }
  SessionBinding binding = binding_for(pair, device_id, account_key);
  if (auto status = credential_storage_status(); !status.ready()) co_return fail(Error(status.message()));
  // Saving comes first: on failure the function leaves before the account change, and the session
  // in memory remains as it was. `install_refreshed_tokens` takes the opposite order.
  if (auto stored = persist_binding(binding); !stored) co_return fail(std::move(stored.error()));

  AccountChange change(state_->request_layer());
  set_active_session(std::move(device_id), account_key);
  {
    std::unique_lock lock(state_->pending_mutex);
    state_->pending.reset();
  }
  {
    auto write = co_await state_->access_lock.write();
    state_->access = AccessToken{std::move(pair.access_token), pair.access_expires_at};
  }
  state_->request_layer()->reset_session_notice();
  // Any sign-in that installed its tokens has a verified session, as a browser sign-in has.
  state_->session_verified.store(true);
  state_->session_changed.notify_one();
  change.end();
  co_return Result<void>();
}

// Memory first, store second: the server has already issued a new refresh token, and a failed save
// must not lose it. No `AccountChange` is opened here; the revision noted in the pending entry is
// what `pending_session` later compares.
rt::Task<void> install_refreshed_tokens(const SessionManager& session, const TokenResponse& pair,
                                        std::string device_id, std::string account_key) {
  auto& state = *session.state();
  SessionBinding binding = binding_for(pair, device_id, account_key);
  session.set_active_session(std::move(device_id), account_key);
  {
    std::unique_lock lock(state.pending_mutex);
    state.pending = PendingSession{std::move(binding), pair.access_token, pair.access_expires_at,
                                   session.account_revision()};
  }
  {
    auto write = co_await state.access_lock.write();
    state.access = AccessToken{pair.access_token, pair.access_expires_at};
  }
  (void)co_await session.persist_pending_session();  // its warning is the only trace of a failure
  // Tests the expiry without the margin: a token with 10 seconds left counts as verified though
  // `usable` refuses it.
  state.session_verified.store(state.now() < pair.access_expires_at);
  state.session_changed.notify_one();
}

// Its callers here hold the session lock. With nothing pending it succeeds, with an entry from
// another account state it fails, and otherwise it saves the entry. A failed save keeps the entry
// for the next try.
rt::Task<Result<void>> SessionManager::persist_pending_session() const {
  std::optional<PendingSession> pending;
  {
    auto write = co_await state_->access_lock.write();
    pending = pending_session();
    if (!pending) {
      std::shared_lock lock(state_->pending_mutex);
      if (state_->pending) co_return fail(account_changed_error());
      co_return Result<void>();
    }
    // The cache gets the token before the entry is dropped, so a reader doesn't fall into a gap
    // between the two.
    state_->access = AccessToken{pending->access_token, pending->access_expires_at};
  }
  if (auto stored = persist_binding(pending->binding); !stored) {
    std::vector<log::Field> fields;
    if (auto reason = credential_storage_status().reason) fields.push_back({"reason", *reason});
    log::emit(log::Level::Warn, kSessionTarget, std::string(kPersistencePending), std::move(fields));
    co_return fail(std::move(stored.error()));
  }
  {
    std::unique_lock lock(state_->pending_mutex);
    state_->pending.reset();
  }
  {
    // A write that worked shows the store is usable, so an earlier reason against it is dropped.
    std::unique_lock lock(state_->storage_mutex);
    state_->storage_reason.reset();
  }
  co_return Result<void>();
}

}  // namespace parlino::auth
