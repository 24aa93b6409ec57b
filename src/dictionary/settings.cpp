// The two per-account switches: the settings sync, the start-up sync and the two changes.
#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "dictionary/client.h"
#include "dictionary/errors.h"
#include "dictionary/state.h"
#include "locale/message.h"
#include "platform/secret_store.h"

namespace parlino::dictionary {

using nlohmann::json;

namespace {

constexpr std::string_view kSettingsPath = "/v1/dictionary/settings/current";
constexpr std::string_view kCloudLearningItem = "dictionary-cloud-learning-enabled";
constexpr std::string_view kNotificationsItem = "dictionary-notifications-enabled";
constexpr std::string_view kAccountChangedId = "native.dictionary.the_account_has_changed_please_try_again";
constexpr std::string_view kSettingsChangedId = "native.dictionary.the_settings_have_changed_please_try_again";

// The user id is part of the name, so accounts on one machine keep separate switches: user 42 gets
// "dictionary-cloud-learning-enabled-42".
std::string item_name(std::string_view prefix, std::string_view user_id) { return fmt::format("{}-{}", prefix, user_id); }

// Three results matter to callers: an error when the store fails, an empty optional when nothing
// was saved, and the saved text.
Result<std::optional<std::string>> read_item(const std::string& service, std::string_view prefix,
                                             std::string_view user_id) {
  auto store = platform::secret_store();
  return platform::get_secret(*store, service, item_name(prefix, user_id));
}

// sync_locked compares the stored text with exactly "1" and "0"; other text in the cloud learning
// item is treated as damaged.
Result<void> write_item(const std::string& service, std::string_view prefix, std::string_view user_id, bool on) {
  auto store = platform::secret_store();
  return store->write(service, item_name(prefix, user_id), on ? "1" : "0");
}

// Falls back to 0, the value set_cloud_learning also stores while a change is under way.
std::uint64_t generation_of(const json& settings) {
  auto it = settings.find("generation");
  if (it == settings.end()) return 0;
  return unsigned_member(*it).value_or(0);
}

// `member` is a view held by a coroutine, so its text must outlive the task; the callers pass
// string literals. The request is bound to `revision`.
rt::Task<Result<void>> patch_setting(std::shared_ptr<auth::AuthManager> auth, std::string_view member, bool value,
                                     std::uint64_t revision) {
  json body{{std::string(member), value}};
  auto answer = co_await auth->request(auth::AuthorizedCall{auth::kPatch, std::string(kSettingsPath), auth::json_body(body)}.at(revision));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>();
}

}  // namespace

rt::Task<Result<json>> DictionaryClient::sync_account_settings() const {
  // The revision is read after the lock is obtained, so a sync that had to queue works for the
  // account signed in at its turn. Awaiting sync_locked here, instead of handing its task back,
  // keeps the lock held until it ends.
  auto lock = co_await state_->settings_lock.lock();
  co_return co_await sync_locked(account_revision());
}

// Expects settings_lock to be held. Reads the service's switches, reconciles them with the local
// items and publishes the result to the shared state last, so the failures on the way leave that
// state as it was.
rt::Task<Result<json>> DictionaryClient::sync_locked(std::uint64_t revision) const {
  const auto identity = dictionary_account_at_revision(*session_, revision);
  // set_cloud_learning raises the epoch without holding the lock, so this value shows later
  // whether a change was requested during the sync.
  const std::uint64_t epoch = state_->settings_epoch.load();
  auto user = co_await authenticated_user_id(auth_, revision);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto settings = co_await auth_->request(auth::AuthorizedCall{auth::kGet, std::string(kSettingsPath)}.at(revision));
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  const json& s = *settings;
  auto service = s.is_object() ? s.find("cloud_learning_enabled") : s.end();
  // A missing switch is an error, not a default of off or on, and it is raised before a local item
  // is touched.
  if (!s.is_object() || service == s.end() || !service->is_boolean()) co_return fail(kPrivacySettingMissing);
  const bool m = service->get<bool>();
  if (account_revision() != revision) co_return fail(locale::LocalizedMessage(std::string(kAccountChangedId)));

  auto local = read_item(preferences_service_, kCloudLearningItem, *user);
  if (!local) co_return std::unexpected(std::move(local.error()));
  bool pending = false;
  bool effective = false;
  std::optional<bool> write;
  // Cloud learning is effective only if neither side says off. With no local item the service
  // decides and its value is saved.
  if (!*local) {
    write = m;
    effective = m;
  } else if (**local == "1") {
    effective = m;
    // The service has been turned off, so the local item follows: "1" with false from the service
    // becomes "0".
    if (!m) write = false;
  } else if (**local == "0") {
    // A local "0" outranks the service. The opt-out is sent again, and if that fails the sync
    // still succeeds with learning off and sync_pending true; the kept "0" makes the next sync try
    // again.
    if (m) {
      auto patched = co_await patch_setting(auth_, "cloud_learning_enabled", false, revision);
      if (!patched) {
        trace_dictionary_warning(identity, "dictionary_settings", "reconcile_local_opt_out", "server_sync_failed");
        pending = true;
      }
    }
  } else {
    // Unreadable text counts as an opt-out. `effective` stays false, and the "0" written now lets
    // the next sync turn the service off if it is still on.
    write = false;  // damaged
  }
  if (write) {
    if (auto written = write_item(preferences_service_, kCloudLearningItem, *user, *write); !written)
      co_return std::unexpected(std::move(written.error()));
  }
  // The waits above leave room for an account switch or a new choice by the user. Publishing now
  // would overwrite the newer state with the older answer.
  if (account_revision() != revision || state_->settings_epoch.load() != epoch)
    co_return fail(locale::LocalizedMessage(std::string(kSettingsChangedId)));

  auto notifications = read_item(preferences_service_, kNotificationsItem, *user);
  if (!notifications) co_return std::unexpected(std::move(notifications.error()));
  // Only "0" opts out; a missing item does not.
  const bool local_opt_out = *notifications && **notifications == "0";

  set_cached_account(*user, effective);
  state_->cached_account_revision.store(revision);
  auto service_notifications = s.find("notifications_enabled");
  // A missing or non-boolean member does not count as off, unlike the strict reading of cloud
  // learning above.
  const bool service_off =
      service_notifications != s.end() && service_notifications->is_boolean() && !service_notifications->get<bool>();
  state_->notifications_flag.store(!local_opt_out && !service_off);
  state_->settings_generation.store(generation_of(s));

  co_return json{{"user_id", *user},
                 {"account_revision", revision},
                 {"accountRevision", revision},
                 {"cloud_learning_enabled", effective},
                 {"sync_pending", pending},
                 {"notifications_enabled", notifications_enabled()},
                 {"generation", state_->settings_generation.load()}};
}

rt::Task<void> DictionaryClient::bootstrap() const {
  const auto identity = dictionary_account_at_revision(*session_, account_revision());
  auto synced = co_await sync_account_settings();
  // A failure is only traced, so start-up goes on without synced settings.
  if (!synced) trace_dictionary_warning(identity, "dictionary_settings", "bootstrap", "settings_sync_failed");
}

rt::Task<Result<json>> DictionaryClient::set_notifications(bool enabled) const {
  // Takes effect before the first wait; the sync at the end recomputes the flag from the local
  // item and the service.
  state_->notifications_flag.store(enabled);
  std::optional<Result<void>> patched;
  {
    auto lock = co_await state_->settings_lock.lock();
    const std::uint64_t revision = account_revision();
    auto user = co_await authenticated_user_id(auth_, revision);
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (auto written = write_item(preferences_service_, kNotificationsItem, *user, enabled); !written)
      co_return std::unexpected(std::move(written.error()));
    // Kept outside the block because the lock must be released before the final sync, which takes
    // the same lock.
    patched.emplace(co_await patch_setting(auth_, "notifications_enabled", enabled, revision));
  }
  if (!*patched) co_return std::unexpected(std::move(patched->error()));
  co_return co_await sync_account_settings();
}

// Switching off acts locally first and stands even if the service cannot be reached; switching on
// is undone locally when the service refuses it.
rt::Task<Result<json>> DictionaryClient::set_cloud_learning(bool enabled) const {
  state_->settings_generation.store(0);
  // Makes a sync already in progress fail its epoch check instead of publishing the earlier
  // choice. It must come before the wait for the lock, which that sync may be holding.
  state_->settings_epoch.fetch_add(1);
  // An opt-out closes the gate before waiting for anything. An opt-in waits until the user id is
  // known.
  if (!enabled) state_->cloud_learning_gate.store(false);

  std::uint64_t revision = 0;
  std::optional<std::string> identity;
  std::string user_id;
  std::optional<Result<void>> patched;
  {
    auto lock = co_await state_->settings_lock.lock();
    revision = account_revision();
    identity = dictionary_account_at_revision(*session_, revision);
    auto user = co_await authenticated_user_id(auth_, revision);
    if (!user) co_return std::unexpected(std::move(user.error()));
    user_id = *user;
    // The gate follows the request from here on.
    set_cached_account(user_id, enabled);
    if (auto written = write_item(preferences_service_, kCloudLearningItem, user_id, enabled); !written)
      co_return std::unexpected(std::move(written.error()));
    patched.emplace(co_await patch_setting(auth_, "cloud_learning_enabled", enabled, revision));
  }
  std::optional<Result<json>> outcome;
  if (*patched) {
    outcome.emplace(co_await sync_account_settings());
  } else {
    // Only a failed opt-in is rolled back. After a failed opt-out the local "0" stays, and a later
    // sync sends it to the service.
    if (enabled) {
      if (!write_item(preferences_service_, kCloudLearningItem, user_id, false))
        trace_dictionary_warning(identity, "dictionary_set_cloud_learning", "restore_local_gate", "secure_store_failed");
      // After an account switch the cached account is no longer this user's, so it is left alone.
      if (account_revision() == revision) set_cached_account(user_id, false);
    }
    outcome.emplace(std::unexpected(std::move(patched->error())));
  }
  // An opt-out that holds locally is reported as a success with sync_pending, whether the patch or
  // the sync after it failed. If the account changed or the gate has opened again, that would be
  // untrue and the error is returned.
  if (!*outcome && !enabled && account_revision() == revision && !state_->cloud_learning_gate.load()) {
    trace_dictionary_warning(identity, "dictionary_set_cloud_learning", "sync_local_opt_out", "server_sync_pending");
    co_return json{{"cloud_learning_enabled", false}, {"sync_pending", true}};
  }
  co_return std::move(*outcome);
}

}  // namespace parlino::dictionary
