// The permit manager: asks the account service for voice permits, keeps at most one warm permit
// ready while the user is active, hands permits to speech sessions after checking them, revokes
// the unused ones, and caches the service's cleanup-context policy per account revision.
//
//   auto manager = asr::lease::LeaseManager::create(session, auth);
//   manager.start_prewarm();
//   auto start = PARLINO_TRY(manager.prepare_session(revision));           // at the key press
//   auto prepared = PARLINO_TRY(start.take_permit(revision));              // in the speech task
//   auto permit = co_await manager.acquire_at_revision(std::move(prepared), start.task_id(), revision, 5s, metrics);
//
// LeaseManager is a handle: copies share the account session and the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "asr/lease/records.h"
#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "auth/voice_cancel.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"
#include "core/wake_signal.h"
#include "diagnostics/session_metrics.h"
#include "core/time.h"

namespace parlino::asr::lease {

using namespace std::chrono_literals;

inline constexpr std::string_view kTarget = "parlino_client::asr::lease";
// The operation of permit logs.
inline constexpr std::string_view kPermitOperation = "voice_permit";
inline constexpr std::string_view kVoiceProtocol = "parlino.voice.v1";
inline constexpr std::string_view kCapabilitiesPath = "/v1/voice/capabilities";
inline constexpr std::string_view kPermitsPathPrefix = "/v1/voice/permits/";

inline constexpr rt::Clock::duration kActivityWindow = 300s;
inline constexpr rt::Clock::duration kWarmMinimum = 5s;  // a warm permit needs more than this left
inline constexpr rt::Clock::duration kForegroundWaitLimit = 5s;
inline constexpr rt::Clock::duration kPrewarmRequestLimit = 5s;
inline constexpr rt::Clock::duration kPrewarmFetchLimit = 10s;
inline constexpr rt::Clock::duration kRevokeLimit = 2s;
inline constexpr rt::Clock::duration kCapabilitiesLimit = 15s;
inline constexpr rt::Clock::duration kServiceRetryCap = 30s;

// The body of the permit request, written compactly with its keys in this order.
struct PermitRequest {
  std::string device_id;
  std::string task_id;
  bool prewarm = false;
};
void to_json(nlohmann::ordered_json& j, const PermitRequest& request);

// Whether and when a failed permit acquisition is worth another try.
struct RetryDecision {
  enum class Kind { None, Soon, After };
  Kind kind = Kind::None;
  rt::Clock::duration delay{};  // Kind::After only
  bool operator==(const RetryDecision&) const = default;
};
RetryDecision permit_retry(const Error& error);

// The code label of logs: "none" without a backend error or code, the code when it is 1 to 80
// characters of [a-z0-9_] starting with a letter, else "other".
std::string code_label(const Error& error);

struct PermitState {
  std::optional<AsrLease> warm;
  std::optional<std::string> prewarm_task_id;
  rt::Clock::time_point activity_deadline;
  rt::Clock::time_point next_attempt;
  std::uint64_t bound_revision = UINT64_MAX;  // matches no account revision
  std::uint32_t network_failures = 0;
};

struct PermitPool {
  explicit PermitPool(rt::Clock::time_point now);

  std::mutex state_mutex;
  PermitState state;
  std::mutex policy_mutex;
  std::optional<std::pair<std::uint64_t, std::optional<CleanupContextPolicy>>> policy;
  rt::WatchSender<std::uint64_t> foreground;
  rt::WakeSignal wake;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
};

struct LeaseOptions {
  std::function<SystemTime()> wall_clock;  // default: the system clock
};

class LeaseManager;

// Holds the foreground acquisition count up while it lives.
class ForegroundPermitAcquisition {
 public:
  explicit ForegroundPermitAcquisition(std::shared_ptr<PermitPool> pool);
  ForegroundPermitAcquisition(ForegroundPermitAcquisition&& o) noexcept : pool_(std::move(o.pool_)) {}
  ForegroundPermitAcquisition& operator=(ForegroundPermitAcquisition&&) = delete;
  ~ForegroundPermitAcquisition();

 private:
  std::shared_ptr<PermitPool> pool_;
};

class VoiceSessionStart;

class LeaseManager {
 public:
  static LeaseManager create(auth::SessionManager session, std::shared_ptr<auth::AuthManager> auth,
                             LeaseOptions options = {});

  // Passes only the current revision, and only while it is even; else "sign_in_required".
  [[nodiscard]] Result<void> ensure_revision(std::uint64_t revision) const;
  // At the key press: the warm permit when it has more than 5 s left, else a cold start. The task
  // is bound to `identity` (the account identity read with `revision`), else to the one read here.
  [[nodiscard]] Result<VoiceSessionStart> prepare_session(std::uint64_t revision,
                                                          std::optional<std::string_view> identity = std::nullopt) const;
  // A checked permit for a speech session: the prepared one validated, or one fetched.
  [[nodiscard]] rt::Task<Result<AsrLease>> acquire_at_revision(std::optional<AsrLease> prepared, std::string task_id,
                                                               std::uint64_t revision, rt::Clock::duration wait_limit,
                                                               diagnostics::SharedSessionMetrics metrics) const;
  // One permit request; the permit comes back with bound deadlines, checked.
  [[nodiscard]] rt::Task<Result<AsrLease>> fetch_permit(std::string task_id, std::uint64_t revision,
                                                        rt::Clock::duration request_limit, bool prewarm) const;
  [[nodiscard]] Result<void> validate_lease(const AsrLease& lease, std::string_view expected_task_id) const;
  [[nodiscard]] rt::Task<Result<VoiceCapabilities>> capabilities_at_revision(std::uint64_t revision) const;

  [[nodiscard]] ForegroundPermitAcquisition begin_foreground_acquisition() const;
  void remember_cleanup_context_policy(std::uint64_t revision, std::optional<CleanupContextPolicy> policy,
                                       std::string_view reason, std::optional<std::string_view> task_id) const;
  std::optional<CleanupContextPolicy> cached_cleanup_context_policy(std::uint64_t revision) const;
  // The abandon request of the permit's task, prepared through the request layer.
  [[nodiscard]] rt::Task<Result<auth::PreparedVoiceCancel>> prepare_cancel(const AsrLease& lease,
                                                                           std::uint64_t revision) const;

  // ---- prewarming and revocation ----
  void start_prewarm() const;
  void stop_prewarm() const;
  void note_activity() const;
  // Revokes the permit on a task of its own unless the account changed.
  void discard_in_background(AsrLease lease, std::uint64_t revision) const;
  [[nodiscard]] rt::Task<Result<void>> discard_unused(const AsrLease& lease, std::uint64_t revision) const;

  std::uint64_t account_revision() const;
  SystemTime wall_now() const { return options_->wall_clock(); }
  const std::shared_ptr<auth::AuthManager>& auth() const { return auth_; }
  const auth::SessionManager& session() const { return session_; }

 private:
  struct Shared {
    std::function<SystemTime()> wall_clock;
  };
  LeaseManager(auth::SessionManager session, std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<PermitPool> pool,
               std::shared_ptr<const Shared> options)
      : session_(std::move(session)), auth_(std::move(auth)), pool_(std::move(pool)), options_(std::move(options)) {}

  void bind_task_to_account(std::string_view task_id, std::optional<std::string_view> identity = std::nullopt) const;
  rt::Task<Result<AsrLease>> request_permit(std::string task_id, std::uint64_t revision,
                                            rt::Clock::duration request_limit, bool prewarm) const;
  // The prewarm task and its steps; each runs on a copy of the manager that it holds.
  static rt::Task<void> run_prewarm(LeaseManager self);
  static rt::Task<void> revoke_detached(LeaseManager self, AsrLease lease, std::uint64_t revision);
  enum class FetchEnd { NextPass, Wait };
  rt::Task<FetchEnd> prewarm_fetch(std::uint64_t pass_revision, rt::WatchReceiver<std::uint64_t>& foreground) const;
  void recovery_decision(const Error& error, std::string_view task_id, std::uint64_t pass_revision) const;
  // Revokes a retired warm permit; false when the revocation failed (the next fetch is postponed).
  rt::Task<bool> retire(AsrLease lease, std::string_view reason, std::uint64_t pass_revision) const;

  auth::SessionManager session_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<PermitPool> pool_;
  std::shared_ptr<const Shared> options_;
};

// The prepared start of one voice task. Dropped with its permit unclaimed, it revokes the permit in
// the background.
class VoiceSessionStart {
 public:
  VoiceSessionStart(std::optional<AsrLease> prepared, std::string task_id, LeaseManager manager,
                    std::uint64_t revision)
      : prepared_(std::move(prepared)), task_id_(std::move(task_id)), manager_(std::move(manager)), revision_(revision) {}
  // A moved-from start holds no permit, so only the last owner revokes it.
  VoiceSessionStart(VoiceSessionStart&& o) noexcept
      : prepared_(std::exchange(o.prepared_, std::nullopt)),
        task_id_(std::move(o.task_id_)),
        manager_(o.manager_),
        revision_(o.revision_),
        replay_(std::move(o.replay_)) {}
  VoiceSessionStart& operator=(VoiceSessionStart&&) = delete;
  ~VoiceSessionStart();

  // The prepared permit (none for a cold start), moved out; fails when the revision no longer holds.
  [[nodiscard]] Result<std::optional<AsrLease>> take_permit(std::uint64_t revision);
  // A new shared flag, true, one handle kept here and the other returned.
  std::shared_ptr<std::atomic<bool>> legacy_translation_replay();
  // The flag legacy_translation_replay made; null before.
  const std::shared_ptr<std::atomic<bool>>& translation_replay() const { return replay_; }

  const std::string& task_id() const { return task_id_; }
  std::uint64_t prepared_revision() const { return revision_; }
  bool has_prepared_permit() const { return prepared_.has_value(); }

 private:
  std::optional<AsrLease> prepared_;
  std::string task_id_;
  LeaseManager manager_;
  std::uint64_t revision_;
  std::shared_ptr<std::atomic<bool>> replay_;
};

// The task id of an optional session start, or a new one.
std::string task_id_of(const std::optional<VoiceSessionStart>& start);

}  // namespace parlino::asr::lease
