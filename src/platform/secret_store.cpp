/*
 * Maps credential-store failures to fixed texts and codes, checks that secrets read are UTF-8, and
 * wraps a store so that identical reads under way together ask it once. In the wrapper a reader
 * joins a matching flight or starts one, asks the inner store with the mutex released, then
 * publishes the outcome and wakes the waiters. Writes and removals raise a counter that stops
 * later readers from joining flights begun before them.
 */
#include "platform/secret_store.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <variant>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/installed.h"
#include "platform/linux/secret_store.h"

namespace parlino::platform {

namespace {

using Kind = SecureStoreError::Kind;

Installed<SecretStore>& installed_secret_store() {
  static Installed<SecretStore> store(
      []() -> std::shared_ptr<SecretStore> { return std::make_shared<linux_desktop::SecretServiceStore>(); });
  return store;
}

}  // namespace

std::string_view SecureStoreError::message() const noexcept {
  switch (kind) {
    case Kind::Unavailable:
      return "secure credential storage is unavailable; enable your operating system credential provider";
    case Kind::DefaultCollectionUnavailable:
      return "the default credential collection is unavailable; create or select a default keyring";
    case Kind::Locked:
      return "secure credential storage is locked";
    case Kind::PermissionDenied:
      return "access to secure credential storage was denied";
    case Kind::UnlockCancelled:
      return "unlocking secure credential storage was cancelled or interrupted";
    case Kind::BackendFailure:
      return "the secure credential provider could not complete the operation";
    case Kind::InvalidData:
      return "the stored credential is not valid UTF-8";
    case Kind::AmbiguousCredential:
      return "multiple credentials match the same service and account";
  }
  // Reached only for a value that is not an enumerator, which then reads like BackendFailure.
  return "the secure credential provider could not complete the operation";
}

std::string_view SecureStoreError::reason_code() const noexcept {
  switch (kind) {
    case Kind::Unavailable: return "service_unavailable";
    case Kind::DefaultCollectionUnavailable: return "default_collection_unavailable";
    case Kind::Locked: return "locked";
    case Kind::PermissionDenied: return "permission_denied";
    case Kind::UnlockCancelled: return "unlock_cancelled";
    case Kind::BackendFailure: return "provider_error";
    case Kind::InvalidData: return "invalid_data";
    case Kind::AmbiguousCredential: return "ambiguous_credential";
  }
  return "provider_error";
}

std::string display_text(const SecureStoreError& e) { return std::string(e.message()); }

Error secure_store_error(Kind kind, std::optional<std::string> detail) {
  if (detail) return Error::with_cause(SecureStoreError{kind}, Error(std::move(*detail)));
  return Error(SecureStoreError{kind});
}

namespace {
Result<std::optional<std::string>> as_text(Result<std::optional<std::string>> read) {
  // A failed read and a missing item pass through unchanged; only bytes that are present are
  // checked.
  if (read && *read && !utf8::is_valid(**read)) return fail(SecureStoreError{Kind::InvalidData});
  return read;
}
}  // namespace

Result<std::optional<std::string>> get_secret(SecretStore& store, std::string_view service, std::string_view account) {
  return as_text(store.read(service, account));
}

Result<SecretStore::ItemReads> get_secrets(SecretStore& store, std::string_view service,
                                           std::span<const std::string_view> accounts) {
  SecretStore::ItemReads reads = PARLINO_TRY(store.read_items(service, accounts));
  // Each item is checked on its own, so an invalid value becomes InvalidData in its place while
  // its neighbours keep their results and order.
  for (auto& read : reads) read = as_text(std::move(read));
  return reads;
}

namespace {
thread_local bool prompts_refused = false;
}

// Saving the earlier flag, rather than clearing it at the end, is what lets scopes nest: when an
// inner scope ends, the outer one still refuses prompts. A scope must end on the thread that began
// it.
SecretPromptsRefused::SecretPromptsRefused() : previous_(std::exchange(prompts_refused, true)) {}
SecretPromptsRefused::~SecretPromptsRefused() { prompts_refused = previous_; }
bool SecretPromptsRefused::active() { return prompts_refused; }

namespace {

constexpr std::string_view kSharedReadTarget = "parlino_client::platform::secret_store";

class SharedReadStore final : public SecretStore {
 public:
  explicit SharedReadStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    const std::string_view accounts[] = {account};
    // The '1' here and the 'n' in `read_items` keep the two calls apart, so std::get finds the
    // alternative its own call stored, even for a list of one account.
    return std::get<Single>(shared(key('1', service, accounts), [&] { return Outcome(inner_->read(service, account)); }));
  }
  Result<ItemReads> read_items(std::string_view service, std::span<const std::string_view> accounts) override {
    return std::get<Several>(
        shared(key('n', service, accounts), [&] { return Outcome(inner_->read_items(service, accounts)); }));
  }
  Result<void> write(std::string_view service, std::string_view account, std::string_view value) override {
    auto written = inner_->write(service, account, value);
    // The count rises after the inner call, whether or not it succeeded. A read begun during the
    // write carries the old count, so readers arriving later do not join it.
    changed();
    return written;
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    auto removed = inner_->remove(service, account);
    changed();
    return removed;
  }

 private:
  using Single = Result<std::optional<std::string>>;
  using Several = Result<ItemReads>;
  using Outcome = std::variant<Single, Several>;
  struct Flight {
    std::uint64_t changes = 0;  // the store's count of writes and removals when the read began
    std::optional<Outcome> outcome;
  };

  static std::string key(char call, std::string_view service, std::span<const std::string_view> accounts) {
    // The prompt rule is in the key because a read refusing prompts may fail with Locked where
    // another would wait for the user. The zero byte after each name keeps accounts "ab", "c"
    // apart from "a", "bc".
    std::string k{call, SecretPromptsRefused::active() ? 'q' : 'p'};
    k.append(service).push_back('\0');
    for (auto account : accounts) k.append(account).push_back('\0');
    return k;
  }

  template <class Ask>
  Outcome shared(std::string key, Ask ask) {
    std::unique_lock lock(mutex_);
    if (auto it = flights_.find(key); it != flights_.end() && it->second->changes == changes_) {
      // This copy keeps the flight alive after its starter erases it from the map or a newer read
      // takes over its key.
      const auto flight = it->second;
      log::debug(kSharedReadTarget, std::string(kReadShared));
      finished_.wait(lock, [&] { return flight->outcome.has_value(); });
      return *flight->outcome;
    }
    const auto flight = std::make_shared<Flight>();
    flight->changes = changes_;
    flights_[key] = flight;  // one begun before a change finishes for its own callers only
    // Asking with the mutex held would block reads of other items, and writers in `changed`, for
    // as long as the inner store takes.
    lock.unlock();
    Outcome outcome = ask();
    lock.lock();
    flight->outcome = outcome;
    // A read begun after a change may have put its own flight under this key, and that one must
    // stay. Finished outcomes leave the map, so nothing is cached.
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
    // One condition variable serves all flights, so every waiter is woken and tests its own
    // flight.
    finished_.notify_all();
    return outcome;
  }

  void changed() {
    std::lock_guard lock(mutex_);
    ++changes_;
  }

  std::shared_ptr<SecretStore> inner_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::uint64_t changes_ = 0;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace

std::shared_ptr<SecretStore> with_shared_reads(std::shared_ptr<SecretStore> inner) {
  return std::make_shared<SharedReadStore>(std::move(inner));
}

std::shared_ptr<SecretStore> secret_store() { return installed_secret_store().get(); }
void install_secret_store(std::shared_ptr<SecretStore> store) { installed_secret_store().install(std::move(store)); }

}  // namespace parlino::platform
