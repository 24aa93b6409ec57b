// The cells that every clone of a DictionaryClient shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/async_lock.h"
#include "dictionary/client.h"

namespace parlino::dictionary {

struct HotSnapshotCache {
  nlohmann::json value;
  std::uint64_t account_revision = 0;
  std::uint64_t epoch = 0;
  rt::Clock::time_point captured_at;
};

struct ClientState {
  // Starts open; an opt-out closes it before waiting for the settings lock.
  std::atomic<bool> cloud_learning_gate{true};
  std::mutex account_mutex;
  std::optional<std::string> cached_account;
  std::atomic<std::uint64_t> cached_account_revision{kNoAccountRevision};
  // Counts cloud learning changes. A sync compares it at start and end to notice a change made
  // meanwhile.
  std::atomic<std::uint64_t> settings_epoch{0};
  std::atomic<bool> notifications_flag{true};
  std::atomic<std::uint64_t> settings_generation{0};
  // Held across network requests, so it is an awaitable lock; the std::mutex members would block
  // the thread.
  rt::AsyncMutex settings_lock;
  std::mutex snapshot_mutex;
  std::optional<HotSnapshotCache> hot_snapshot;
  std::atomic<std::uint64_t> snapshot_epoch{0};
  std::atomic<std::uint64_t> mutations_in_flight{0};
  rt::AsyncMutex export_lock;
  MonotonicClock clock;
};

}  // namespace parlino::dictionary
