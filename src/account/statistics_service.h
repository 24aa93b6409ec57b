// The account statistics service: uploads the signed-in account's outbox in sequenced batches,
// applies the acknowledgements, refreshes the cached snapshot on request, and runs the background
// task that waits for new work on `account::statistics::wake()`.
//
//   auto statistics = std::make_shared<AccountStatistics>(store, session, auth);
//   statistics->start([app] { app.emit("parlino:account-statistics-changed", nullptr); });
//   bool changed = PARLINO_CO_TRY(co_await statistics->sync(true));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/statistics.h"
#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "core/async_lock.h"
#include "core/clock.h"
#include "core/task.h"
#include "history/store.h"

namespace parlino::account::statistics {

using namespace std::chrono_literals;

inline constexpr std::string_view kChangedEvent = "parlino:account-statistics-changed";
inline constexpr std::string_view kIncrementsPath = "/v1/account-statistics/increments";
inline constexpr std::string_view kSnapshotPath = "/v1/account-statistics";

inline constexpr rt::Clock::duration kSettleDelay = 200ms;
inline constexpr std::chrono::seconds kIdlePeriod{86400};
inline constexpr std::chrono::seconds kBaseRetryDelay{5};
inline constexpr std::chrono::seconds kMaxRetryDelay{300};
inline constexpr int kBatchesPerSync = 10;
inline constexpr std::chrono::seconds kUploadTimeout{8};
inline constexpr std::chrono::seconds kSnapshotLimit{8};
inline constexpr std::chrono::seconds kRefreshFreshness{5};

class AccountStatistics {
 public:
  AccountStatistics(history::HistoryStore store, auth::SessionManager session, std::shared_ptr<auth::AuthManager> auth);

  // Spawns the background task, which lives until the runtime ends; `changed` runs after each of
  // its syncs that acknowledged a batch.
  void start(std::function<void()> changed) const;
  // One sync for the signed-in account: true when a batch was acknowledged. A forced sync
  // (`refresh_snapshot`) also fetches the snapshot unless this run or one of the last 5 s of the
  // same account and revision refreshed it.
  rt::Task<Result<bool>> sync(bool refresh_snapshot) const;

  const history::HistoryStore& store() const { return parts_.store; }
  const auth::SessionManager& session() const { return parts_.session; }

 private:
  struct Refresh {
    std::string identity;
    std::uint64_t revision = 0;
    rt::Clock::time_point at;
  };
  struct Locks {
    rt::AsyncMutex sync_lock;
    rt::AsyncMutex refresh_lock;
    std::optional<Refresh> last_refresh;  // under refresh_lock
    std::mutex maintained_lock;
    std::optional<rt::Clock::time_point> last_maintained;  // under maintained_lock
  };
  struct Parts {
    history::HistoryStore store;
    auth::SessionManager session;
    std::shared_ptr<auth::AuthManager> auth;
    std::shared_ptr<Locks> locks;
  };

  static rt::Task<Result<bool>> run_sync(Parts parts, bool refresh_snapshot);
  // The trim of old task rows, at most once per idle period: it scans every task row.
  static bool maintenance_due(const Parts& parts);
  static void note_maintained(Locks& locks);
  static rt::Task<Result<void>> run_maintenance(Parts parts);
  static rt::Task<void> run_background(Parts parts, std::function<void()> changed);

  Parts parts_;
};

}  // namespace parlino::account::statistics
