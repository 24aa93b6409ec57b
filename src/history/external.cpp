/*
 * Keeps one process-wide set of callbacks and routes cleanup-context and recording calls through
 * it. The set is an immutable object behind a shared pointer: the installers build a new one and
 * swap the pointer under a mutex, and the forwarding functions take a copy of the pointer under
 * the same mutex. The callback then runs with the mutex released, so a slow one blocks neither an
 * installer nor other callers.
 */
#include "history/external.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "history/store.h"

namespace parlino::history::external {
namespace {

std::mutex& services_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Starts with an empty set, so the pointer is never null and callers test only the single
// callbacks. Hold services_mutex() while touching the returned reference.
std::shared_ptr<const Services>& services_cell() {
  static std::shared_ptr<const Services> cell = std::make_shared<const Services>();
  return cell;
}

std::shared_ptr<const Services> current() {
  // The pointer is copied before the lock is released; the copy keeps its set alive even if an
  // installer swaps in another during the call.
  std::lock_guard lock(services_mutex());
  return services_cell();
}

}  // namespace

void install(Services services) {
  auto next = std::make_shared<const Services>(std::move(services));
  std::lock_guard lock(services_mutex());
  services_cell() = std::move(next);
}

void install_cleanup_context(std::function<void(bool enabled)> configure,
                             std::function<void(std::span<const std::string> session_ids)> invalidate) {
  std::lock_guard lock(services_mutex());
  // Copied under the lock, so the two recording callbacks survive and no concurrent install is
  // lost between reading the old set and storing the new one. A later install() replaces these two
  // callbacks as well.
  auto next = std::make_shared<Services>(*services_cell());
  next->configure_cleanup_context = std::move(configure);
  next->invalidate_cleanup_context_recordings = std::move(invalidate);
  services_cell() = std::move(next);
}

void configure_cleanup_context(bool enabled) {
  auto s = current();
  if (s->configure_cleanup_context) s->configure_cleanup_context(enabled);
}

void invalidate_cleanup_context_recordings(std::span<const std::string> session_ids) {
  if (session_ids.empty()) return;
  auto s = current();
  if (s->invalidate_cleanup_context_recordings) s->invalidate_cleanup_context_recordings(session_ids);
}

Result<void> clear_pending_recordings_for_account(const HistoryStore& store, std::optional<std::string_view> account) {
  auto s = current();
  if (!s->clear_pending_recordings_for_account) return store.clear_pending_recordings_for_account(account);
  return s->clear_pending_recordings_for_account(store, account);
}

Result<std::size_t> recover_interrupted_while(const HistoryStore& store, std::string_view account,
                                              const std::function<bool()>& keep_going) {
  auto s = current();
  if (!s->recover_interrupted_while) return store.recover_interrupted_while(account, keep_going);
  return s->recover_interrupted_while(store, account, keep_going);
}

Result<std::size_t> recover_interrupted(const HistoryStore& store, std::string_view account) {
  return recover_interrupted_while(store, account, [] { return true; });
}

}  // namespace parlino::history::external
