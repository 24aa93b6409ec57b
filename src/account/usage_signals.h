// Usage signals: how this installation is set up, read from local state for the requests that
// report them, and the legacy form of a request body for an account service that refuses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "history/store.h"

namespace parlino::account::usage_signals {

struct UsageFlags {
  std::optional<bool> onboarding_completed;  // true or absent
  std::optional<bool> permissions_granted;   // true or absent
  std::optional<bool> default_hotkey;        // absent when unreadable
  bool operator==(const UsageFlags&) const = default;
};

inline constexpr std::string_view kInstallChannelKey = "install_channel";
inline constexpr std::string_view kOnboardingCompletedKey = "onboarding_completed";
inline constexpr std::string_view kPermissionsGrantedKey = "permissions_granted";
inline constexpr std::string_view kDefaultHotkeyKey = "default_hotkey";

// Keeps the first store bound for the process; later calls change nothing.
void bind_history(history::HistoryStore store);
std::optional<history::HistoryStore> bound_history();

// Never fails: a flag that cannot be read is absent. Opens the database: call it off the runtime.
UsageFlags flags_from(const history::HistoryStore& store, std::optional<std::string_view> account_identity);

// The record's JSON object without the four usage-signal members, its keys in sorted order.
template <class Record>
[[nodiscard]] Result<nlohmann::json> legacy_payload(const Record& record) {
  nlohmann::json value;
  try {
    value = nlohmann::json(record);
  } catch (const nlohmann::json::exception& e) {
    return fail(JsonError{parlino::detail::json_exception_message(e)});
  }
  if (value.is_object())
    for (std::string_view key : {kInstallChannelKey, kOnboardingCompletedKey, kPermissionsGrantedKey, kDefaultHotkeyKey})
      value.erase(std::string(key));
  return value;
}

}  // namespace parlino::account::usage_signals
