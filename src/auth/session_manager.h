// The account session: credentials in the secret store, device identity, the access-token cache,
// refresh-token rotation, the sign-in gate, credential storage status and the account guards.
// It is the account session of the request layer (AuthManager), whose account revision, session
// notice, account HTTP client and base URL it uses once attached to it.
//
//   auto session = PARLINO_TRY(auth::SessionManager::create(brand.product_id));
//   std::shared_ptr<auth::AuthManager> manager = PARLINO_TRY(session.connect(config.backend_base_url));
//
// SessionManager is a handle: copies share one state, which lives until the last copy and the
// last refresh task holding it are gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "auth/account_session.h"
#include "auth/credential_storage.h"
#include "auth/session_binding.h"
#include "auth/token_response.h"
#include "core/async_lock.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "net/http.h"
#include "platform/secret_store.h"

namespace parlino::auth {

class AuthManager;
struct ClientSettings;
class SessionChanged;

// A refreshed session in use from memory whose write to the secret store is still due.
struct PendingSession {
  SessionBinding binding;
  std::string access_token;
  SystemTime access_expires_at;
  std::uint64_t revision = 0;  // account revision at installation
};

// The note that a browser sign-in has just created a new account, which the main window may take
// over while the account revision and the browser sign-in generation stay where they were.
struct BrowserLoginEntry {
  std::string email;
  std::optional<std::string> user_id;
  std::uint64_t generation = 0;        // browser sign-in generation that set it
  std::uint64_t account_revision = 0;  // account revision right after the installation
};

struct InitialCredentials {
  std::string device_id;
  std::optional<std::string> active_account;  // 64 hexadecimal characters
  // The stored pending browser sign-in as the start-up's read found it (the same round trip); none
  // when the read did not ask for it.
  std::optional<Result<std::optional<std::string>>> browser_login;
  // Whether a refresh token is saved (the binding's, else the legacy item's) as the same read found
  // it; none when the read did not ask for it or the legacy item could not be read.
  std::optional<bool> refresh_token_saved;
};

// Error context of a refresh whose session the server ended; `revision` is the account revision
// after the local session was cleared.
struct ConfirmedSessionEnd {
  std::uint64_t revision = 0;
};
std::string display_text(const ConfirmedSessionEnd&);

// The account's identity for account-scoped data: scope + ":" + account key, and the even
// account revision it was read under.
struct CachedIdentity {
  std::string identity;
  std::uint64_t revision = 0;
};

// The first read of a product's session items on a thread of its own, started early so that it
// overlaps the rest of the start-up; `create` takes its result instead of reading them then. The
// read refuses prompts, as the set-up's reads do. The destructor waits for the read.
class InitialCredentialsRead {
 public:
  InitialCredentialsRead(std::string_view product_id, std::shared_ptr<platform::SecretStore> store);
  ~InitialCredentialsRead();
  InitialCredentialsRead(const InitialCredentialsRead&) = delete;
  InitialCredentialsRead& operator=(const InitialCredentialsRead&) = delete;
  // Waits for the read; its result, once.
  [[nodiscard]] Result<InitialCredentials> take();

 private:
  std::thread thread_;
  std::optional<Result<InitialCredentials>> result_;
};

struct SessionOptions {
  std::shared_ptr<platform::SecretStore> store{};  // default: platform::secret_store()
  // Read ahead from `store` for the same product; default: `create` reads the items itself.
  std::shared_ptr<InitialCredentialsRead> initial{};
  std::function<SystemTime()> wall_clock{};      // default: the system clock
  net::Duration refresh_timeout = std::chrono::seconds(15);
};

[[nodiscard]] Result<InitialCredentials> load_initial_credentials(platform::SecretStore& store,
                                                                  std::string_view service,
                                                                  bool read_ahead = false);
// The stored binding's refresh token, else the legacy item's, read together.
[[nodiscard]] Result<std::optional<std::string>> load_refresh_token(platform::SecretStore& store,
                                                                    std::string_view service);
// The legacy "refresh-token" item; an empty value counts as absent.
[[nodiscard]] Result<std::optional<std::string>> load_legacy_refresh_token(platform::SecretStore& store,
                                                                           std::string_view service);

class SessionManager {
 public:
  struct State;

  // Validates the product id ("product id is invalid") and uses the service "<product id>.auth".
  [[nodiscard]] static Result<SessionManager> create(std::string_view product_id, SessionOptions options = {});
  // Reads the stored credentials; a failure leaves the session running with storage unavailable.
  static SessionManager create_with_service(std::string service, SessionOptions options = {});
  explicit SessionManager(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Builds the request layer on `base_url` with this session as its account session, and attaches
  // to it.
  [[nodiscard]] Result<std::shared_ptr<AuthManager>> connect(std::string base_url) const;
  [[nodiscard]] Result<std::shared_ptr<AuthManager>> connect(std::string base_url, const ClientSettings& settings) const;
  // Links the request layer whose revision, notice, client and base URL this session uses.
  void attach(const std::shared_ptr<AuthManager>& manager) const;
  // This session as the request layer's account session.
  std::shared_ptr<AccountSession> shared() const;

  // ---- the account website, whose pages the account links open ----
  void set_account_website(std::string origin) const;
  std::string account_website() const;

  // ---- device identity ----
  std::string device_id() const;
  std::optional<std::string> active_account() const;
  const std::string& device_name() const;
  std::string_view platform() const;
  const std::string& service() const;
  [[nodiscard]] Result<std::string> choose_login_device_id(std::string_view account_key) const;

  // ---- stored session ----
  [[nodiscard]] Result<void> persist_binding(const SessionBinding& binding) const;
  [[nodiscard]] Result<std::optional<SessionBinding>> saved_session() const;
  [[nodiscard]] Result<std::optional<std::string>> saved_refresh_token() const;
  bool has_saved_session() const;
  // Whether a refresh token is saved: the store is read once per account revision, and again
  // after a write or removal of the saved token by this process that failed. Every read of the
  // saved token (an account state's, a refresh's) renews what is known.
  [[nodiscard]] Result<bool> saved_refresh_token_present() const;
  std::optional<SessionBinding> local_session_binding() const;
  [[nodiscard]] Result<void> credential_set(std::string_view item, std::string_view value) const;
  [[nodiscard]] Result<void> credential_remove(std::string_view item) const;

  // ---- credential storage status ----
  CredentialStorageStatus credential_storage_status() const;
  // Records the failure's reason and adds the status message as context.
  Error credential_failure(Error error) const;
  template <class T>
  [[nodiscard]] Result<T> credential_result(Result<T> result) const {
    if (result) return result;
    return fail(credential_failure(std::move(result.error())));
  }
  [[nodiscard]] Result<void> preflight_credential_storage() const;
  [[nodiscard]] Result<void> ensure_native_session_storage() const;
  nlohmann::json credential_unavailable_state() const;
  // One retry under the sign-in and session locks: writes a pending session; after a recorded
  // failure re-reads the stored credentials, writes the device id back and restores them in
  // memory (signed out, inside an account change); else test-writes the device id.
  [[nodiscard]] rt::Task<Result<CredentialStorageStatus>> retry_credential_storage() const;

  // ---- access tokens ----
  rt::Task<std::optional<AccessToken>> cached_access() const;
  // `use` runs on the cached token (or the pending session's) while the cache is read-locked.
  rt::Task<void> with_cached_access(std::function<void(const std::optional<AccessToken>&)> use) const;
  [[nodiscard]] rt::Task<Result<std::string>> access_token_with_diagnostic(std::optional<VoiceHttpContext> context) const;
  [[nodiscard]] rt::Task<Result<std::string>> access_token() const;
  [[nodiscard]] rt::Task<Result<void>> invalidate_access(std::uint64_t revision, std::string rejected) const;
  // Installs the pair of a sign-in inside an account change: binding stored first, then the
  // device id, the active account, the cache; the session counts as verified.
  // `still_current`, when given, runs first under the session lock; its failure installs nothing.
  [[nodiscard]] rt::Task<Result<void>> install_tokens(TokenResponse pair, std::string device_id,
                                                      std::string account_key,
                                                      std::function<Result<void>()> still_current = nullptr) const;
  std::optional<PendingSession> pending_session() const;
  // Writes the pending session to the secret store. The caller holds the session lock.
  [[nodiscard]] rt::Task<Result<void>> persist_pending_session() const;

  // ---- refresh ----
  [[nodiscard]] rt::Task<Result<std::string>> refresh_access_with_diagnostic(std::optional<VoiceHttpContext> context) const;
  [[nodiscard]] rt::Task<Result<std::string>> refresh_access() const;

  // ---- session lifecycle ----
  std::uint64_t account_revision() const;
  void set_active_session(std::string device_id, std::string_view account_key) const;
  // Both run inside an account change: the caller holds the session lock and opened the bracket
  // for the first; the second does both itself.
  [[nodiscard]] rt::Task<Result<void>> clear_local_session() const;
  [[nodiscard]] rt::Task<Result<void>> clear_local_session_after_account_change() const;
  // The sign-in gate: never a request, never a wait on a lock held across I/O.
  [[nodiscard]] Result<void> require_signed_in() const;
  bool session_verified() const;
  void set_session_verified(bool verified) const;
  rt::WatchReceiver<bool> session_notice_receiver() const;
  SessionChanged& session_changed() const;
  std::uint64_t browser_login_generation() const;
  // The stored pending browser sign-in that the start-up's read ahead found, handed over once; none
  // after that, or without a read ahead.
  std::optional<Result<std::optional<std::string>>> take_startup_browser_login() const;

  // ---- new-account entry of a browser sign-in ----
  void set_browser_login_entry(std::optional<BrowserLoginEntry> entry) const;
  // An entry is present, its revision is even and current, and its generation is current.
  bool has_browser_login_entry() const;
  // The new account's state while the entry is claimable, signed in with an unexpired cached
  // access token and bound to the entry's e-mail; none otherwise. Never changes the entry.
  rt::Task<std::optional<nlohmann::json>> browser_login_entry_snapshot() const;
  // Empties a claimable entry whose account revision is `revision`.
  rt::Task<void> consume_browser_login_entry(std::uint64_t revision) const;

  // ---- identity and guards ----
  [[nodiscard]] Result<CachedIdentity> statistics_cached_identity() const;
  [[nodiscard]] Result<CachedIdentity> statistics_identity() const;
  // Runs `work` (returning a Result) holding the session lock, if the account revision is still
  // `expected` (and even). Blocks the thread: call it on the blocking pool.
  template <class F>
  std::invoke_result_t<F&> with_stable_account_revision(std::uint64_t expected, F&& work) const {
    auto hold = hold_session_lock();
    if (expected % 2 != 0 || expected != account_revision()) return fail(account_changed_error());
    return work();
  }
  // The same, for an identity read together with its revision.
  template <class F>
  std::invoke_result_t<F&> with_stable_identity(std::string_view identity, std::uint64_t revision, F&& work) const {
    auto hold = hold_session_lock();
    if (auto signed_in = require_signed_in(); !signed_in) return fail(std::move(signed_in.error()));
    auto current = statistics_cached_identity();
    if (!current) return fail(std::move(current.error()));
    if (current->identity != identity || current->revision != revision) return fail(account_changed_error());
    return work();
  }

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  // Waits for the session lock, blocking the thread (refused on a runtime worker thread).
  rt::AsyncMutex::Guard hold_session_lock() const;
  rt::Task<void> restore_credentials(InitialCredentials credentials) const;

  std::shared_ptr<State> state_;
};

// An auth-state answer and the account revision it was built under.
struct AuthStateSnapshot {
  nlohmann::json value;
  std::uint64_t revision = 0;

  // The value while the revision is current; else the signed-out state with the current device id.
  static nlohmann::json into_current(AuthStateSnapshot snapshot, const SessionManager& session);
};

// {"account_key": null, "authenticated": false, "device_id": ..., "local_session_available": false,
// "user": null}
nlohmann::json signed_out_auth_state(std::string device_id);

}  // namespace parlino::auth
