// The personal dictionary's client: a copyable handle on state shared by every clone (account
// binding, the two switches, the hot-term snapshot, changes in flight, the settings and export
// locks) and the account-service requests of the dictionary.
//
//   dictionary::DictionaryClient client(auth, session, brand.product_id);
//   auto zones = co_await client.zones();                // also offered to the hot-term cache
//   if (auto hot = client.cached_hot_snapshot(revision)) use(hot->value);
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
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async_lock.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"

namespace parlino::auth {
class AuthManager;
class SessionManager;
}  // namespace parlino::auth

namespace parlino::edit_diff {
struct EditObservation;
}  // namespace parlino::edit_diff

namespace parlino::dictionary {

inline constexpr std::string_view kTarget = "parlino_client::dictionary";
inline constexpr std::string_view kUserIdMissing = "account response omitted the user id";
inline constexpr std::string_view kPrivacySettingMissing = "dictionary settings response omitted the privacy setting";
inline constexpr std::string_view kActionFailedId = "native.dictionary.action_failed";
inline constexpr std::uint64_t kNoAccountRevision = UINT64_MAX;
// A cached snapshot is usable while fewer than this many whole seconds have passed.
inline constexpr std::chrono::seconds kHotSnapshotLifetime{30};

using MonotonicClock = std::function<rt::Clock::time_point()>;

// What a reader of the hot-term cache receives.
struct HotSnapshot {
  nlohmann::json value;  // the whole zones answer
  rt::Clock::time_point captured_at;
  std::uint64_t epoch = 0;
  bool from_cache = false;
};

// Binds one learning task to the account and settings it started under.
struct LearningContext {
  std::string account_id;
  std::uint64_t account_revision = 0;
  std::uint64_t settings_epoch = 0;
  std::uint64_t settings_generation = 0;
};

// zones.hot holds an `entries` array of objects with non-empty string terms and an unsigned
// integer `count` equal to its length.
bool complete_hot_snapshot(const nlohmann::json& value);
// The string `term` of every element of the snapshot's zones.hot.entries, in order; none when
// that member is not an array.
std::optional<std::vector<std::string>> hot_terms(const nlohmann::json& snapshot);
// An integer JSON number that fits an unsigned 64-bit value (a float or a negative one does not).
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value);
// The entry id as one path segment (bytes outside A-Z a-z 0-9 - . _ ~ percent-encoded); "", "."
// and ".." fail with the action-failed message.
[[nodiscard]] Result<std::string> entry_path_segment(std::string_view id);

struct ClientState;
struct LearningOutcome;

// Held while a request that changes the dictionary runs; its release ends the change.
class DictionaryMutationGuard {
 public:
  explicit DictionaryMutationGuard(std::shared_ptr<ClientState> state);
  DictionaryMutationGuard(DictionaryMutationGuard&& other) noexcept = default;
  DictionaryMutationGuard(const DictionaryMutationGuard&) = delete;
  DictionaryMutationGuard& operator=(const DictionaryMutationGuard&) = delete;
  DictionaryMutationGuard& operator=(DictionaryMutationGuard&&) = delete;
  ~DictionaryMutationGuard();

 private:
  std::shared_ptr<ClientState> state_;
};

class DictionaryClient {
 public:
  // The keychain service of the switches is `product_id` + ".preferences". `clock` (the runtime's
  // clock by default) times the hot-term snapshot.
  DictionaryClient(std::shared_ptr<auth::AuthManager> auth, auth::SessionManager session, std::string_view product_id,
                   MonotonicClock clock = {});

  const std::shared_ptr<auth::AuthManager>& auth() const { return auth_; }
  const auth::SessionManager& session() const { return *session_; }
  const std::string& preferences_service() const { return preferences_service_; }
  std::uint64_t account_revision() const;
  rt::Clock::time_point now() const;

  // ---- account binding ----
  std::optional<std::string> cached_account_id() const;
  void set_cached_account(std::optional<std::string> account, bool cloud_learning) const;
  bool context_is_current(const LearningContext& context) const;
  bool notifications_enabled() const;
  bool cloud_learning_gate() const;
  std::uint64_t settings_epoch() const;
  std::uint64_t settings_generation() const;
  DictionaryMutationGuard begin_mutation() const;
  std::uint64_t mutations_in_flight() const;
  std::uint64_t snapshot_epoch() const;

  // ---- hot-term snapshot ----
  void cache_hot_snapshot(std::uint64_t account_revision, std::uint64_t epoch, rt::Clock::time_point captured_at,
                          const nlohmann::json& zones) const;
  std::optional<HotSnapshot> cached_hot_snapshot(std::uint64_t account_revision) const;
  bool snapshot_epoch_is_current(std::uint64_t account_revision, std::uint64_t epoch,
                                 rt::Clock::time_point captured_at) const;

  // ---- entries (the service's answer, unchanged) ----
  rt::Task<Result<nlohmann::json>> zones() const;  // offered to the hot-term cache
  rt::Task<Result<nlohmann::json>> list() const;
  rt::Task<Result<nlohmann::json>> get(std::string id) const;
  // The entry as the service has it, authorised at `revision` only.
  rt::Task<Result<nlohmann::json>> get_at_revision(std::string id, std::uint64_t revision) const;
  // The changes hold a mutation guard while their request runs.
  rt::Task<Result<nlohmann::json>> create(std::string term) const;
  rt::Task<Result<nlohmann::json>> update(std::string id, std::string term,
                                          std::optional<std::uint64_t> expected_version) const;
  rt::Task<Result<nlohmann::json>> remove(std::string id, std::optional<std::uint64_t> expected_version) const;
  rt::Task<Result<nlohmann::json>> activate(std::string id, std::optional<std::uint64_t> expected_version) const;
  // "undo", "reject", "restore" or "disable"; the three undo members are sent with "undo" only.
  rt::Task<Result<nlohmann::json>> action(std::string id, std::string action,
                                          std::optional<std::uint64_t> expected_version,
                                          std::optional<std::string> creation_operation_id,
                                          std::optional<std::string> activation_id,
                                          std::optional<std::uint64_t> activation_version,
                                          std::optional<std::uint64_t> account_revision) const;

  // ---- settings ----
  rt::Task<Result<nlohmann::json>> sync_account_settings() const;
  // The start-up sync; a failure is logged as a warning, never retried.
  rt::Task<void> bootstrap() const;
  // The change's steps after the notice reset and the trace start.
  rt::Task<Result<nlohmann::json>> set_notifications(bool enabled) const;
  rt::Task<Result<nlohmann::json>> set_cloud_learning(bool enabled) const;

  // ---- learning (dictionary/learning.h) ----
  // POST /v1/dictionary/learning for one observed correction: at most three attempts, each after a
  // settings sync and while `context` stays current.
  rt::Task<Result<LearningOutcome>> learn_from_edit(std::string session_id, LearningContext context,
                                                    edit_diff::EditObservation observation,
                                                    std::optional<std::string> app_name) const;

  // The export's one-holder lock.
  rt::AsyncMutex& export_lock() const;

 private:
  rt::Task<Result<nlohmann::json>> changed(std::string_view method, std::string path,
                                           std::optional<nlohmann::ordered_json> body,
                                           std::optional<std::uint64_t> revision) const;
  rt::Task<Result<nlohmann::json>> sync_locked(std::uint64_t revision) const;

  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<auth::SessionManager> session_;
  std::string preferences_service_;
  std::shared_ptr<ClientState> state_;
};

// The signed-in account's identity text, none when unavailable or of another revision.
std::optional<std::string> dictionary_account_at_revision(const auth::SessionManager& session,
                                                          std::optional<std::uint64_t> expected_revision);
// GET /v1/me bound to the revision: its non-empty string `id`.
rt::Task<Result<std::string>> authenticated_user_id(std::shared_ptr<auth::AuthManager> auth, std::uint64_t revision);

}  // namespace parlino::dictionary
