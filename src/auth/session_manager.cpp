/*
 * Loads an account's stored credentials into shared in-memory state and serves later questions
 * about them from that state, a pending session or the secret store. Control starts in create,
 * which fills the state from the first read even when that read fails, and goes on to connect or
 * attach, which links the request layer; whatever asks for the account revision needs that link
 * first. Readers guard against account changes by taking the revision before their work and
 * comparing it afterwards. Store failures pass through credential_result, which records a reason
 * that later status checks report. Writes of the session item also update what is remembered about
 * the saved token, so that a slow read cannot bring back an outdated answer.
 */
#include "auth/session_manager.h"

#include <pthread.h>

#include <mutex>
#include <span>
#include <utility>

#include "auth/device_identity.h"
#include "auth/session_state.h"
#include "core/runtime.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kServiceSuffix = ".auth";
constexpr std::string_view kInvalidProductId = "product id is invalid";
constexpr std::string_view kStorageUnavailableAtStart =
    "account storage is unavailable; account initialization can be retried";
constexpr std::string_view kLegacyRemovalFailed = "failed to remove legacy refresh-token credential: ";
constexpr std::string_view kActiveAccountWriteFailed = "failed to persist active account binding: ";
constexpr std::string_view kAccountUnavailable = "account unavailable";
constexpr std::string_view kAccountBindingUnavailable = "account binding unavailable";
constexpr std::string_view kAccountChanged = "account changed";

Error status_error(const CredentialStorageStatus& status) { return Error(status.message()); }

// The request layer's AccountSession, served by the session.
class SessionAdapter final : public AccountSession {
 public:
  // Holds a handle, not a copy of the session: the adapter shares its State and keeps it alive for
  // as long as the request layer keeps the adapter.
  explicit SessionAdapter(SessionManager session) : session_(std::move(session)) {}

  rt::Task<Result<std::string>> access_token_with_diagnostic(std::optional<VoiceHttpContext> context) override {
    return session_.access_token_with_diagnostic(std::move(context));
  }
  // The two interfaces take the token and the revision in opposite order, so the arguments are
  // swapped here.
  rt::Task<Result<void>> invalidate_access(std::string token, std::uint64_t revision) override {
    return session_.invalidate_access(revision, std::move(token));
  }
  rt::Task<Result<std::string>> refresh_access_with_diagnostic(std::optional<VoiceHttpContext> context) override {
    return session_.refresh_access_with_diagnostic(std::move(context));
  }
  rt::Task<std::optional<AccessToken>> cached_access() override { return session_.cached_access(); }
  rt::Task<void> with_cached_access(std::function<void(const std::optional<AccessToken>&)> use) override {
    return session_.with_cached_access(std::move(use));
  }

 private:
  SessionManager session_;
};

}  // namespace

std::string display_text(const ConfirmedSessionEnd&) { return "the server ended this session"; }

// The state refers to the request layer weakly, because that layer already owns this state through
// the adapter; a strong pointer back would form a cycle that is never freed. The returned strong
// pointer keeps the layer alive while the caller uses it. Calling this before attach, or after the
// layer is gone, ends in fatal.
std::shared_ptr<AuthManager> SessionManager::State::request_layer() const {
  std::shared_ptr<AuthManager> m;
  {
    std::lock_guard lock(manager_mutex);
    m = manager.lock();
  }
  if (!m) fatal("the account session is not attached to the account manager");
  return m;
}

// Advancing before notifying means that whoever the notice wakes already sees the new revision.
// The guards in this code treat an odd revision as a change in progress and refuse to answer under
// it, so this advance and the one in end() must stay a pair.
AccountChange::AccountChange(std::shared_ptr<AuthManager> manager) : manager_(std::move(manager)) {
  manager_->advance_account_revision();
  manager_->account_change_started().notify();
}

AccountChange::~AccountChange() { end(); }

// Closes the change at most once: a caller may end it early to learn the resulting revision, and
// the destructor's later call then advances nothing. A repeated call returns whatever revision is
// current at that time.
std::uint64_t AccountChange::end() {
  if (!open_) return manager_->account_revision();
  open_ = false;
  return manager_->advance_account_revision();
}

Result<InitialCredentials> load_initial_credentials(platform::SecretStore& store, std::string_view service,
                                                    bool read_ahead) {
  // The items come in one round trip; each is looked at in the order that decides, so a failure of
  // an item that the outcome does not need is no failure. The start-up's read ahead also brings the
  // pending browser sign-in and the legacy refresh token.
  constexpr std::string_view kItems[] = {kSessionItem, kDeviceIdItem, kActiveAccountItem, kBrowserLoginItem,
                                         kLegacyRefreshTokenItem};
  // Later code picks the items by index, so their order in kItems is fixed. The two items wanted
  // only for a read ahead must stay last, since a plain load asks for just the first three.
  platform::SecretStore::ItemReads items =
      PARLINO_TRY(platform::get_secrets(store, service, std::span(kItems).first(read_ahead ? 5 : 3)));
  InitialCredentials out;
  std::optional<std::string> stored_binding = PARLINO_TRY(std::move(items[0]));
  std::optional<SessionBinding> binding;
  // A binding that is present but does not decode fails the whole load; it is not treated as
  // absent, which would lead to a new device id below.
  if (stored_binding) binding = PARLINO_TRY(decode_session_binding(*stored_binding));
  if (read_ahead) {
    // Moved as a whole Result, without unwrapping, so a failed read of the browser sign-in is
    // handed on to its later taker and does not fail the load.
    out.browser_login = std::move(items[3]);
    // As load_refresh_token decides: the binding's token, else a legacy one that is not empty.
    if (binding)
      out.refresh_token_saved = true;
    else if (items[4])
      out.refresh_token_saved = *items[4] && !(*items[4])->empty();
  }
  if (binding) {
    // With a binding, its device id wins and the separate device id item is not examined, not even
    // for a read error.
    out.device_id = binding->device_id;
    // A usable key in the binding settles the active account, so the load returns before looking
    // at the active account item. Otherwise that item is the fallback, for example when the
    // binding's key is empty.
    if (is_account_key(binding->account_key)) {
      out.active_account = binding->account_key;
      return out;
    }
  } else {
    std::optional<std::string> stored = PARLINO_TRY(std::move(items[1]));
    if (stored && is_stored_device_id(*stored)) {
      out.device_id = std::move(*stored);
    } else {
      // A missing or malformed id is replaced and stored at once. If the write fails the load
      // fails too, so no id is handed out that the next start would not find again.
      out.device_id = new_device_id();
      PARLINO_TRY(store.write(service, kDeviceIdItem, out.device_id));
    }
  }
  std::optional<std::string> active = PARLINO_TRY(std::move(items[2]));
  // A stored value that is not an account key is ignored without an error, leaving no active
  // account.
  if (active && is_account_key(*active)) out.active_account = std::move(*active);
  return out;
}

Result<std::optional<std::string>> load_legacy_refresh_token(platform::SecretStore& store, std::string_view service) {
  std::optional<std::string> token = PARLINO_TRY(platform::get_secret(store, service, kLegacyRefreshTokenItem));
  if (token && token->empty()) token.reset();
  return token;
}

Result<std::optional<std::string>> load_refresh_token(platform::SecretStore& store, std::string_view service) {
  // Both items come in one round trip; the legacy one counts only without a binding.
  constexpr std::string_view kItems[] = {kSessionItem, kLegacyRefreshTokenItem};
  platform::SecretStore::ItemReads items = PARLINO_TRY(platform::get_secrets(store, service, kItems));
  std::optional<std::string> stored_binding = PARLINO_TRY(std::move(items[0]));
  // A stored binding is decisive: if it cannot be decoded the caller gets that error, and the
  // legacy token is not used in its place.
  if (stored_binding) return std::optional<std::string>(PARLINO_TRY(decode_session_binding(*stored_binding)).refresh_token);
  std::optional<std::string> token = PARLINO_TRY(std::move(items[1]));
  if (token && token->empty()) token.reset();
  return token;
}

InitialCredentialsRead::InitialCredentialsRead(std::string_view product_id,
                                               std::shared_ptr<platform::SecretStore> store) {
  if (!is_valid_product_id(product_id)) {
    result_ = fail(kInvalidProductId);
    return;
  }
  // Started in the constructor body, when result_ is already constructed, because the thread
  // writes to it. The lambda owns its store pointer and service string, so neither depends on the
  // caller's arguments. The thread name has 15 characters, the most that Linux accepts besides the
  // terminator; a longer one would be rejected.
  thread_ = std::thread([this, store = std::move(store), service = std::string(product_id) + std::string(kServiceSuffix)] {
    ::pthread_setname_np(::pthread_self(), "credential-read");
    platform::SecretPromptsRefused no_prompts;
    result_ = load_initial_credentials(*store, service, true);
  });
}

InitialCredentialsRead::~InitialCredentialsRead() {
  if (thread_.joinable()) thread_.join();
}

// Joining is what makes result_ readable here without a lock. For an invalid product id no thread
// was started, and the failure set by the constructor is returned. The reset is needed because
// moving out of an optional leaves it engaged, and a second call would then return a moved-from
// value. Calls must not overlap, as nothing else orders them.
Result<InitialCredentials> InitialCredentialsRead::take() {
  if (thread_.joinable()) thread_.join();
  if (!result_) return fail("the account storage was read already");
  auto result = std::move(*result_);
  result_.reset();
  return result;
}

Result<SessionManager> SessionManager::create(std::string_view product_id, SessionOptions options) {
  if (!is_valid_product_id(product_id)) return fail(kInvalidProductId);
  return create_with_service(std::string(product_id) + std::string(kServiceSuffix), std::move(options));
}

SessionManager SessionManager::create_with_service(std::string service, SessionOptions options) {
  auto state = std::make_shared<State>();
  state->service = std::move(service);
  state->store = platform::with_shared_reads(options.store ? std::move(options.store) : platform::secret_store());
  state->wall_clock = options.wall_clock ? std::move(options.wall_clock) : [] { return wall_now(); };
  state->refresh_timeout = options.refresh_timeout;
  state->device_name = auth::device_name();
  // A given read ahead replaces the direct load entirely: if it failed, the store is not read
  // again here. The direct load uses the store and service set above, so those assignments must
  // come first.
  if (auto initial = options.initial ? options.initial->take() : load_initial_credentials(*state->store, state->service)) {
    state->device_id = std::move(initial->device_id);
    state->active_account = std::move(initial->active_account);
    state->startup_browser_login = std::move(initial->browser_login);
    state->startup_token_saved = initial->refresh_token_saved;
  } else {
    // The failure is kept as a reason in the state and not returned. The device id and active
    // account stay unset in that case, which is why operations on the store check the status
    // before relying on them.
    state->storage_reason = reason_code_of(initial.error());
    log::warn(kSessionTarget, std::string(kStorageUnavailableAtStart), {{"reason", *state->storage_reason}});
  }
  return SessionManager(std::move(state));
}

Result<std::shared_ptr<AuthManager>> SessionManager::connect(std::string base_url) const {
  return connect(std::move(base_url), ClientSettings{});
}

Result<std::shared_ptr<AuthManager>> SessionManager::connect(std::string base_url, const ClientSettings& settings) const {
  std::shared_ptr<AuthManager> manager = PARLINO_TRY(AuthManager::create(std::move(base_url), shared(), settings));
  attach(manager);
  return manager;
}

void SessionManager::attach(const std::shared_ptr<AuthManager>& manager) const {
  {
    std::lock_guard lock(state_->manager_mutex);
    state_->manager = manager;
  }
  // What the start-up's read ahead found is known for the revision the session starts with, as a
  // first question's read would be.
  std::lock_guard lock(state_->saved_token_mutex);
  // The exchange consumes the start-up answer even when it is not used, so attaching again cannot
  // file it under a later revision. Knowledge that is already present is newer and is kept.
  if (auto saved = std::exchange(state_->startup_token_saved, std::nullopt); saved && !state_->saved_token)
    state_->saved_token = State::SavedTokenKnowledge{manager->account_revision(), *saved};
}

std::shared_ptr<AccountSession> SessionManager::shared() const { return std::make_shared<SessionAdapter>(*this); }

std::string SessionManager::device_id() const {
  std::shared_lock lock(state_->device_mutex);
  return state_->device_id;
}

std::optional<std::string> SessionManager::active_account() const {
  std::shared_lock lock(state_->account_mutex);
  return state_->active_account;
}

const std::string& SessionManager::device_name() const { return state_->device_name; }
std::string_view SessionManager::platform() const { return kPlatform; }
const std::string& SessionManager::service() const { return state_->service; }

// Picks the device id for a sign-in. With an empty key a new id is returned and not stored, as
// there is no account to file it under. With a key, a valid id stored for that account is reused;
// failing that, the current device id is taken if the key belongs to the saved or active account,
// and a new one otherwise. That choice is then stored, so the next sign-in to the same account
// gets the same id.
Result<std::string> SessionManager::choose_login_device_id(std::string_view account_key) const {
  if (auto status = credential_storage_status(); !status.ready()) return fail(status_error(status));
  const std::string item = std::string(kAccountDeviceIdItemPrefix) + std::string(account_key);
  if (!account_key.empty()) {
    std::optional<std::string> stored =
        PARLINO_TRY(credential_result(platform::get_secret(*state_->store, state_->service, item)));
    if (stored && is_stored_device_id(*stored)) return std::move(*stored);
  }
  std::optional<SessionBinding> binding = PARLINO_TRY(saved_session());
  const auto active = active_account();
  std::string chosen;
  if (!account_key.empty() && ((binding && binding->account_key == account_key) || active == account_key)) {
    chosen = device_id();
  } else {
    chosen = new_device_id();
    if (account_key.empty()) return chosen;
  }
  PARLINO_TRY(credential_set(item, chosen));
  return chosen;
}

// ---- stored session ----

Result<void> SessionManager::persist_binding(const SessionBinding& binding) const {
  // Encoding comes before any access to the store, so a binding that cannot be encoded changes
  // nothing.
  const std::string value = PARLINO_TRY(encode_session_binding(binding));
  auto& store = *state_->store;
  std::optional<std::string> existing =
      PARLINO_TRY(credential_result(platform::get_secret(store, state_->service, kSessionItem)));
  // An existing item must pass the format check before it is overwritten; if it does not, the call
  // fails and the item stays as it is.
  if (existing) PARLINO_TRY(credential_result(check_session_format(*existing)));
  auto written = credential_result(store.write(state_->service, kSessionItem, value));
  // Noted before the error is returned: after a failed write it is unknown what the store holds,
  // so the remembered answer is dropped and the next question reads the store.
  note_saved_refresh_token(*state_, written ? std::optional<bool>(true) : std::nullopt);
  PARLINO_TRY(std::move(written));
  // The legacy token goes only after the binding is written, so a failed write leaves it in place.
  // A failure here or in the active account write below is only logged, because the binding
  // already holds the token and the key, and loading prefers it.
  if (auto removed = store.remove(state_->service, kLegacyRefreshTokenItem); !removed)
    log::warn(kSessionTarget, std::string(kLegacyRemovalFailed) + removed.error().message());
  if (!binding.account_key.empty()) {
    if (auto written = store.write(state_->service, kActiveAccountItem, binding.account_key); !written)
      log::warn(kSessionTarget, std::string(kActiveAccountWriteFailed) + written.error().message());
  }
  return {};
}

Result<std::optional<SessionBinding>> SessionManager::saved_session() const {
  // A pending session is newer than the stored one, since its write is still due, so it answers
  // first and without touching the store.
  if (auto pending = pending_session()) return std::optional<SessionBinding>(std::move(pending->binding));
  PARLINO_TRY(ensure_native_session_storage());
  return credential_result(load_session_binding(*state_->store, state_->service));
}

namespace {
// The saved token read from the store, its presence remembered under the revision it was read
// in, unless this process wrote or removed it meanwhile.
Result<std::optional<std::string>> read_saved_token(const SessionManager& session, SessionManager::State& state) {
  // Taken before the store is read. If the account changes during the read, the answer is filed
  // under the old revision, and saved_refresh_token_present will not match it.
  const std::uint64_t revision = session.account_revision();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.saved_token_mutex);
    generation = state.saved_token_generation;
  }
  auto token = session.credential_result(load_refresh_token(*state.store, state.service));
  if (!token) return token;
  std::lock_guard lock(state.saved_token_mutex);
  // The mutex is not held during the store read, so a write may finish in between. If the
  // generation was 4 before the read and note_saved_refresh_token made it 5, the caller still gets
  // the token that was read, but its presence is not remembered.
  if (state.saved_token_generation == generation)
    state.saved_token = SessionManager::State::SavedTokenKnowledge{revision, token->has_value()};
  return token;
}
}  // namespace

Result<std::optional<std::string>> SessionManager::saved_refresh_token() const {
  if (auto pending = pending_session()) return std::optional<std::string>(std::move(pending->binding.refresh_token));
  PARLINO_TRY(ensure_native_session_storage());
  return read_saved_token(*this, *state_);
}

// Remembered knowledge counts only for the current revision, so an account change outdates it
// without anyone having to clear it. A failed read is returned as an error and does not become
// "absent".
Result<bool> SessionManager::saved_refresh_token_present() const {
  if (pending_session()) return true;
  PARLINO_TRY(ensure_native_session_storage());
  const std::uint64_t revision = account_revision();
  {
    std::lock_guard lock(state_->saved_token_mutex);
    if (state_->saved_token && state_->saved_token->revision == revision) return state_->saved_token->present;
  }
  return PARLINO_TRY(read_saved_token(*this, *state_)).has_value();
}

// Called around changes to the saved token. Raising the generation makes reads already under way
// discard their finding, and clearing the start-up answer keeps a later attach from installing it.
// Without a known presence, or without a request layer to give a revision, the knowledge is
// emptied.
void note_saved_refresh_token(SessionManager::State& state, std::optional<bool> present) {
  std::shared_ptr<AuthManager> manager;
  {
    std::lock_guard lock(state.manager_mutex);
    manager = state.manager.lock();
  }
  std::lock_guard lock(state.saved_token_mutex);
  ++state.saved_token_generation;
  state.startup_token_saved.reset();
  if (present && manager)
    state.saved_token = SessionManager::State::SavedTokenKnowledge{manager->account_revision(), *present};
  else
    state.saved_token.reset();
}

std::optional<Result<std::optional<std::string>>> SessionManager::take_startup_browser_login() const {
  std::lock_guard lock(state_->startup_browser_login_mutex);
  // The layers differ in meaning: an empty outer optional says there is no start-up read to hand
  // over, a failed Result says that read failed, and an empty inner optional says nothing was
  // stored.
  return std::exchange(state_->startup_browser_login, std::nullopt);
}

// A failed read counts as no session here; callers that must tell the two apart use
// saved_refresh_token_present.
bool SessionManager::has_saved_session() const {
  auto token = saved_refresh_token();
  return token && token->has_value();
}

// Returns the binding only if it agrees with the in-memory device id and active account. Those
// values are read one after another under separate locks, so the revision is compared again at the
// end: if it was 6 at the start and is 8 now, the parts may belong to different accounts and
// nothing is returned.
std::optional<SessionBinding> SessionManager::local_session_binding() const {
  const std::uint64_t revision = account_revision();
  if (revision % 2 != 0) return std::nullopt;
  auto binding = saved_session();
  if (!binding || !*binding) return std::nullopt;
  const auto active = active_account();
  if (!is_account_key((*binding)->account_key) || (*binding)->device_id != device_id() || !active ||
      *active != (*binding)->account_key || account_revision() != revision)
    return std::nullopt;
  return std::move(**binding);
}

void SessionManager::set_account_website(std::string origin) const {
  std::unique_lock lock(state_->website_mutex);
  state_->website = std::move(origin);
}

std::string SessionManager::account_website() const {
  std::shared_lock lock(state_->website_mutex);
  return state_->website;
}

namespace {
// A write or removal of the stored browser sign-in outdates the start-up's read of it: it is
// dropped before the change, so that a later take reads the store.
void drop_startup_read(SessionManager::State& state, std::string_view item) {
  if (item != kBrowserLoginItem) return;
  std::lock_guard lock(state.startup_browser_login_mutex);
  state.startup_browser_login.reset();
}
}  // namespace

Result<void> SessionManager::credential_set(std::string_view item, std::string_view value) const {
  if (auto status = credential_storage_status(); !status.ready()) return fail(status_error(status));
  drop_startup_read(*state_, item);
  return credential_result(state_->store->write(state_->service, item, value));
}

Result<void> SessionManager::credential_remove(std::string_view item) const {
  if (auto status = credential_storage_status(); !status.ready()) return fail(status_error(status));
  drop_startup_read(*state_, item);
  return credential_result(state_->store->remove(state_->service, item));
}

// ---- credential storage status ----

CredentialStorageStatus SessionManager::credential_storage_status() const {
  CredentialStorageStatus status;
  {
    std::shared_lock lock(state_->storage_mutex);
    status.reason = state_->storage_reason;
  }
  // Asked after the storage lock is released, so the two fields are not one atomic snapshot.
  status.pending_persistence = pending_session().has_value();
  return status;
}

// The message is derived from the reason before the reason is moved into the state. A later
// failure replaces the recorded reason, and the original error is kept beneath the added context.
Error SessionManager::credential_failure(Error error) const {
  std::string reason = reason_code_of(error);
  auto message = storage_message_for(reason);
  {
    std::unique_lock lock(state_->storage_mutex);
    state_->storage_reason = std::move(reason);
  }
  return std::move(error).context(std::move(message));
}

Result<void> SessionManager::preflight_credential_storage() const {
  // Status goes before the id check: after a failed start-up load the device id is unset, and the
  // caller should hear of the storage failure, not of a bad id.
  if (auto status = credential_storage_status(); !status.ready()) return fail(status_error(status));
  const std::string id = device_id();
  if (!is_stored_device_id(id)) return fail(locale::LocalizedMessage(std::string(kCredentialUnavailableId)));
  return credential_set(kDeviceIdItem, id);
}

Result<void> SessionManager::ensure_native_session_storage() const {
  if (pending_session()) return {};
  {
    std::shared_lock lock(state_->pending_mutex);
    // Reached when pending_session() reports nothing although one is still held in the state. The
    // stored session may then be older than the held one, so the call fails as an account change
    // and does not fall through to the store.
    if (state_->pending) return fail(account_changed_error());
  }
  if (auto status = credential_storage_status(); !status.ready()) return fail(status_error(status));
  return {};
}

nlohmann::json SessionManager::credential_unavailable_state() const {
  // One status value feeds both the status and the error fields, so the two cannot disagree if
  // another thread records a failure meanwhile.
  const auto status = credential_storage_status();
  return nlohmann::json{
      {"account_key", nullptr},
      {"authenticated", false},
      {"credential_storage", status},
      {"credential_unavailable", true},
      {"device_id", device_id()},
      {"error", locale::UiError{status.message(), std::nullopt, std::nullopt, std::nullopt}},
      {"local_session_available", false},
      {"status", kStatusCredentialUnavailable},
      {"user", nullptr},
  };
}

// ---- identity and guards ----

std::uint64_t SessionManager::account_revision() const { return state_->request_layer()->account_revision(); }

// Joins the base URL and the active key, so the same account on two servers gives two identities.
// The token presence and the key come from separate reads; the second revision check rejects a
// pair that spans an account change, so the returned revision holds for the whole identity. A
// failed presence read is answered as an unavailable account.
Result<CachedIdentity> SessionManager::statistics_cached_identity() const {
  const std::uint64_t revision = account_revision();
  if (revision % 2 != 0) return fail(kAccountUnavailable);
  auto saved = saved_refresh_token_present();
  if (!saved || !*saved) return fail(kAccountUnavailable);
  const auto key = active_account();
  if (!key || key->empty()) return fail(kAccountBindingUnavailable);
  if (account_revision() != revision) return fail(kAccountChanged);
  return CachedIdentity{state_->request_layer()->base_url() + ":" + *key, revision};
}

Result<CachedIdentity> SessionManager::statistics_identity() const {
  PARLINO_TRY(require_signed_in());
  return statistics_cached_identity();
}

rt::AsyncMutex::Guard SessionManager::hold_session_lock() const {
  auto& runtime = rt::Runtime::current();
  // Checked before the lock is tried, so a call from a thread that must not block is refused even
  // when the lock is free, and not only when there happens to be contention.
  runtime.check_block_on_thread();
  // A free lock is taken here, without a round trip through a task on the runtime.
  if (auto held = state_->session_lock.try_lock()) return std::move(*held);
  return runtime.block_on(state_->session_lock.lock());
}

}  // namespace parlino::auth
