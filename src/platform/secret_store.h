// The system secret store: small values kept as generic passwords addressed by a service name and
// an account (item) name. Backends map their own failures to the closed set of SecureStoreError
// kinds; the values themselves are never enciphered by the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace parlino::platform {

struct SecureStoreError {
  enum class Kind : std::uint8_t {
    Unavailable,
    DefaultCollectionUnavailable,
    Locked,
    PermissionDenied,
    UnlockCancelled,
    BackendFailure,
    InvalidData,
    AmbiguousCredential,
  };
  Kind kind;

  std::string_view message() const noexcept;
  // The snake_case code recorded as the reason why credential storage is unavailable.
  std::string_view reason_code() const noexcept;
  bool operator==(const SecureStoreError&) const = default;
};
std::string display_text(const SecureStoreError& e);

// An error whose root is the kind, with the backend's own description (if any) as its cause.
Error secure_store_error(SecureStoreError::Kind kind, std::optional<std::string> detail = std::nullopt);

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored bytes, or none when no item exists. An empty value is empty bytes, not none.
  [[nodiscard]] virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Adds the item, or replaces the value of the existing one.
  [[nodiscard]] virtual Result<void> write(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Deleting an item that does not exist succeeds.
  [[nodiscard]] virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
  // The items `accounts` of one service fetched together, in that order, each as `read` gives it;
  // a failure that is not one item's (no service, say) fails the call.
  using ItemReads = std::vector<Result<std::optional<std::string>>>;
  [[nodiscard]] virtual Result<ItemReads> read_items(std::string_view service,
                                                     std::span<const std::string_view> accounts) = 0;
};

// The value as text: bytes that are not UTF-8 are dropped and give InvalidData.
[[nodiscard]] Result<std::optional<std::string>> get_secret(SecretStore& store, std::string_view service,
                                                             std::string_view account);

// `get_secret` for several items of one service, fetched together.
[[nodiscard]] Result<SecretStore::ItemReads> get_secrets(SecretStore& store, std::string_view service,
                                                         std::span<const std::string_view> accounts);

// `inner` with its reads shared: a read asked for while the same read (store call, service, items
// and prompt rule) is under way, with nothing written or removed through this store since it began,
// waits for that read's result instead of asking again. The account's tasks at start-up ask for the
// same items at once.
// A read that waits for another's result logs this at debug level.
inline constexpr std::string_view kReadShared = "secret store read shared with the same read under way";
[[nodiscard]] std::shared_ptr<SecretStore> with_shared_reads(std::shared_ptr<SecretStore> inner);

// While one lives on a thread, the store's calls made on that thread never wait for the user: a call
// that would need an unlock or keyring-creation prompt fails at once with Locked, as a keychain that
// may not interact does. Scopes nest.
class SecretPromptsRefused {
 public:
  SecretPromptsRefused();
  ~SecretPromptsRefused();
  SecretPromptsRefused(const SecretPromptsRefused&) = delete;
  SecretPromptsRefused& operator=(const SecretPromptsRefused&) = delete;
  static bool active();  // on the calling thread

 private:
  bool previous_;
};

// The process-wide store: the Linux Secret Service backend unless another one was installed.
std::shared_ptr<SecretStore> secret_store();
void install_secret_store(std::shared_ptr<SecretStore> store);

}  // namespace parlino::platform
