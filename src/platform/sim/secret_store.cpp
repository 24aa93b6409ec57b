/*
 * Keeps secrets in a map keyed by service and account. Reads, writes and removals first ask for a
 * scripted failure, and touch the items only when there is none. The raw accessors skip that step,
 * so they neither fail nor count as calls. One mutex guards items, failures and counters.
 */
#include "platform/sim/secret_store.h"

namespace parlino::platform::sim {

// The caller must hold the mutex. The call is counted even if it fails, and a queued failure goes
// before a lasting one: with Read locked and one other kind queued, the first read reports the
// queued kind and later reads report Locked.
std::optional<Error> SimSecretStore::take_failure_locked(Operation op) {
  ++calls_[op];
  if (auto it = once_.find(op); it != once_.end() && !it->second.empty()) {
    auto kind = it->second.front();
    it->second.pop_front();
    return secure_store_error(kind);
  }
  if (auto it = sticky_.find(op); it != sticky_.end()) return secure_store_error(it->second);
  return std::nullopt;
}

Result<std::optional<std::string>> SimSecretStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure_locked(Operation::Read)) return fail(std::move(*failure));
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<SecretStore::ItemReads> SimSecretStore::read_items(std::string_view service,
                                                          std::span<const std::string_view> accounts) {
  std::lock_guard lock(mutex_);
  // Asked once for the whole batch, so it counts as one call and uses up at most one queued
  // failure, however many accounts are listed.
  if (auto failure = take_failure_locked(Operation::Read)) return fail(std::move(*failure));
  ItemReads reads;
  for (auto account : accounts) {
    auto it = items_.find(Key(service, account));
    // A missing account yields an empty entry instead of being skipped, so results line up with
    // the accounts by position.
    reads.emplace_back(it == items_.end() ? std::optional<std::string>() : std::optional<std::string>(it->second));
  }
  return reads;
}

Result<void> SimSecretStore::write(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure_locked(Operation::Write)) return fail(std::move(*failure));
  items_[Key(service, account)] = std::string(value);
  return {};
}

Result<void> SimSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure_locked(Operation::Remove)) return fail(std::move(*failure));
  // Removing an item that does not exist succeeds as well.
  items_.erase(Key(service, account));
  return {};
}

void SimSecretStore::fail_always(Operation op, SecureStoreError::Kind kind) {
  std::lock_guard lock(mutex_);
  sticky_[op] = kind;
}

void SimSecretStore::fail_next(Operation op, SecureStoreError::Kind kind) {
  std::lock_guard lock(mutex_);
  once_[op].push_back(kind);
}

void SimSecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  // The call counters and the items are kept.
  sticky_.clear();
  once_.clear();
}

void SimSecretStore::lock() {
  // The mutex is not held here because fail_always takes it for each operation. Failures queued by
  // fail_next stay and are reported first.
  for (auto op : {Operation::Read, Operation::Write, Operation::Remove})
    fail_always(op, SecureStoreError::Kind::Locked);
}

// Drops every scripted failure, including those set by fail_next or fail_always, not just the ones
// from lock().
void SimSecretStore::unlock() { clear_failures(); }

std::optional<std::string> SimSecretStore::raw(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void SimSecretStore::put_raw(std::string_view service, std::string_view account, std::string value) {
  std::lock_guard lock(mutex_);
  items_[Key(service, account)] = std::move(value);
}

std::size_t SimSecretStore::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t SimSecretStore::calls(Operation op) const {
  std::lock_guard lock(mutex_);
  // A lookup with find, since operator[] would insert an entry and cannot be used in a const
  // method.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace parlino::platform::sim
