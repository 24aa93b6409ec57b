/*
 * Reads setup flags from the local store and keeps one process-wide store behind history_mutex,
 * which callers receive as a copy.
 */
#include "account/usage_signals.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "history/settings.h"
#include "history/guide_progress.h"

namespace parlino::account::usage_signals {

namespace {

std::mutex history_mutex;
std::optional<history::HistoryStore> history_slot;

// Gives true for the exact status "completed" and otherwise nothing: a failed read, a missing
// setting, bad JSON and another status look the same to the caller.
std::optional<bool> onboarding_completed(const history::HistoryStore& store, std::string_view identity) {
  auto connection = store.connect();
  if (!connection) return std::nullopt;
  auto value = history::get_setting(*connection, history::guide_progress::progress_key(identity));
  if (!value || !*value) return std::nullopt;
  auto progress = parse_json(**value);
  if (!progress) return std::nullopt;
  if (string_member(*progress, "status") == "completed") return true;
  return std::nullopt;
}

}  // namespace

void bind_history(history::HistoryStore store) {
  std::lock_guard lock(history_mutex);
  if (!history_slot) history_slot.emplace(std::move(store));
}

std::optional<history::HistoryStore> bound_history() {
  std::lock_guard lock(history_mutex);
  return history_slot;
}

UsageFlags flags_from(const history::HistoryStore& store, std::optional<std::string_view> account_identity) {
  UsageFlags flags;
  if (account_identity) flags.onboarding_completed = onboarding_completed(store, *account_identity);
  // A stored "not done" leaves the flag absent, whereas default_hotkey below does report false.
  if (auto done = store.onboarding_permissions_done(); done && *done) flags.permissions_granted = true;
  if (auto defaults = store.uses_default_hotkeys()) flags.default_hotkey = *defaults;
  return flags;
}

}  // namespace parlino::account::usage_signals
