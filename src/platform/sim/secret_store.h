// Simulated secret store: items in memory, raw byte values, and scripted failures per operation.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.h"

namespace parlino::platform::sim {

class SimSecretStore final : public SecretStore {
 public:
  enum class Operation { Read, Write, Remove };

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  Result<void> write(std::string_view service, std::string_view account, std::string_view value) override;
  Result<void> remove(std::string_view service, std::string_view account) override;
  // One Read operation: a scripted failure fails the whole.
  Result<ItemReads> read_items(std::string_view service, std::span<const std::string_view> accounts) override;

  // Every later call of `op` fails with `kind` until clear_failures() (a locked store, say).
  void fail_always(Operation op, SecureStoreError::Kind kind);
  // The next call of `op` fails with `kind`; several queue up in order.
  void fail_next(Operation op, SecureStoreError::Kind kind);
  void clear_failures();
  // Locked for every operation until unlock().
  void lock();
  void unlock();

  // Direct access that bypasses the scripted failures.
  std::optional<std::string> raw(std::string_view service, std::string_view account) const;
  void put_raw(std::string_view service, std::string_view account, std::string value);
  std::size_t item_count() const;
  std::size_t calls(Operation op) const;

 private:
  using Key = std::pair<std::string, std::string>;
  std::optional<Error> take_failure_locked(Operation op);

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::map<Operation, SecureStoreError::Kind> sticky_;
  std::map<Operation, std::deque<SecureStoreError::Kind>> once_;
  std::map<Operation, std::size_t> calls_;
};

}  // namespace parlino::platform::sim
