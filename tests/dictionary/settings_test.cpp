// The settings sync and the two switches against the scripted service and the simulated keychain.
#include <gtest/gtest.h>

#include "core/log.h"
#include "dictionary/errors.h"
#include "dictionary_fixture.h"

namespace parlino::dictionary::test {
namespace {

using parlino::test::RecordedRequest;
using parlino::test::Reply;

// Drives a DictionaryClient through the account sync and its two switches, with HTTP answers built
// from fixture fields and preference items read straight from the simulated store. The handler
// installed by the constructor looks at those fields when a request arrives, so a test changes the
// service by assigning `me`, `settings` or `patch_status` before the next call. The tests then
// compare what must agree: the JSON answer, the client's own accessors, the stored item and the
// PATCH bodies that were sent.
constexpr std::string_view kCloudItem = "dictionary-cloud-learning-enabled-u1";
constexpr std::string_view kNotifyItem = "dictionary-notifications-enabled-u1";

class SettingsTest : public DictionaryTest {
 protected:
  SettingsTest() {
    // The order matters: the user id has its own target, any other GET gets the settings, and what
    // remains is taken for a change.
    serve([this](const RecordedRequest& r) {
      if (r.target == "/v1/me") return Reply::json(200, me);
      if (r.method == "GET") return Reply::json(200, settings.dump());
      if (on_patch) return on_patch(r);
      return Reply::json(patch_status, "{}");
    });
  }
  // Collects the PATCH bodies since the fixture began, not since the last call, so a test that
  // wants only its own must note the count first.
  std::vector<std::string> patches() const {
    std::vector<std::string> out;
    for (auto& r : sent())
      if (r.method == "PATCH") out.push_back(r.body);
    return out;
  }
  std::optional<std::string> item(std::string_view name) const { return store->raw(kPrefs, name); }

  // Kept as text rather than json so that a test can also answer with something that does not
  // parse.
  std::string me = R"({"id":"u1"})";
  json settings = {{"cloud_learning_enabled", true}, {"generation", 3}};
  std::uint16_t patch_status = 200;
  std::function<Reply(const RecordedRequest&)> on_patch;
};

TEST_F(SettingsTest, TheLocalOptOutIsReconciledWithTheService) {
  struct Case {
    std::optional<std::string> local;
    bool service;
    std::uint16_t patch_status;
    // An item of "0" beats a service that says on: the sync sends the opt-out, and only a failed
    // PATCH leaves it pending. An item that is neither "0" nor "1" also ends as "0", but without a
    // PATCH, as the "yes" row shows.
    std::optional<std::string> stored;  // the local item afterwards
    bool enabled, pending;
    std::vector<std::string> patches;
  };
  const std::string off = R"({"cloud_learning_enabled":false})";
  const Case cases[] = {
      {std::nullopt, true, 200, "1", true, false, {}},
      {std::nullopt, false, 200, "0", false, false, {}},
      {"1", true, 200, "1", true, false, {}},
      {"1", false, 200, "0", false, false, {}},
      {"0", false, 200, "0", false, false, {}},
      {"0", true, 200, "0", false, false, {off}},
      {"0", true, 500, "0", false, true, {off}},
      {"yes", true, 200, "0", false, false, {}},
      {"10", false, 200, "0", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local.value_or("<absent>") + (c.service ? " service on" : " service off"));
    // Each row gets its own store, installed before its client is built, so no item or cached
    // setting carries over from the row before.
    auto fresh = std::make_shared<platform::sim::SimSecretStore>();
    platform::install_secret_store(fresh);
    if (c.local) fresh->put_raw(kPrefs, kCloudItem, *c.local);
    settings["cloud_learning_enabled"] = c.service;
    patch_status = c.patch_status;
    // The request log is shared by all rows, unlike the store, so the row's own PATCHes start at
    // this index.
    const auto before = patches().size();
    DictionaryClient fresh_client(manager, *session, "parlino");
    auto answer = run(fresh_client.sync_account_settings());
    ASSERT_TRUE(answer) << answer.error().report();
    EXPECT_EQ(fresh->raw(kPrefs, kCloudItem), c.stored);
    EXPECT_EQ((*answer)["cloud_learning_enabled"], c.enabled);
    EXPECT_EQ((*answer)["sync_pending"], c.pending);
    EXPECT_EQ(fresh_client.cloud_learning_gate(), c.enabled);
    // Held in a variable because patches() builds a new vector on each call, and both iterators
    // below must come from the same one.
    const auto all = patches();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.patches);
  }
}

TEST_F(SettingsTest, GenerationsNotificationsAndTheCachedAccount) {
  struct Case {
    json generation;
    std::uint64_t kept;
  };
  // The usable 7 comes first on purpose: the same client serves all rows, so the 0 after it shows
  // that a bad generation replaces the kept one and does not fail the sync.
  const Case cases[] = {{7, 7}, {-1, 0}, {7.5, 0}, {"7", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    settings["generation"] = c.generation;
    auto answer = run(client->sync_account_settings());
    ASSERT_TRUE(answer) << answer.error().report();
    EXPECT_EQ((*answer)["generation"], c.kept) << c.generation;
    EXPECT_EQ(client->settings_generation(), c.kept);
  }
  auto answer = run(client->sync_account_settings());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["user_id"], "u1");
  EXPECT_EQ((*answer)["account_revision"], manager->account_revision());
  EXPECT_EQ((*answer)["accountRevision"], manager->account_revision());
  EXPECT_EQ((*answer)["notifications_enabled"], true) << "absent on the service, no local item";
  EXPECT_EQ(client->cached_account_id(), "u1");

  store->put_raw(kPrefs, kNotifyItem, "0");
  settings["notifications_enabled"] = true;
  EXPECT_EQ((*run(client->sync_account_settings()))["notifications_enabled"], false) << "the local opt-out wins";

  // Another account revision hides the cached account until a sync confirms it again.
  switch_account();
  EXPECT_EQ(client->cached_account_id(), std::nullopt);
  EXPECT_FALSE(client->notifications_enabled());
  ASSERT_TRUE(run(client->sync_account_settings()));
  // The id is "u1" again because `me` did not change: the cached account depends on the revision
  // it was confirmed under, not on the id alone.
  EXPECT_EQ(client->cached_account_id(), "u1");
}

TEST_F(SettingsTest, UnusableAnswersFailTheSync) {
  // All three bodies parse as JSON; the id is empty, of the wrong type or absent, and each case
  // must give the same error.
  for (std::string body : {R"({"id":""})", R"({"id":7})", R"({})"}) {
    me = body;
    auto failed = run(client->sync_account_settings());
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error().message(), kUserIdMissing);
    EXPECT_EQ(dictionary_error(failed.error()).message.id(), kActionFailedId);
  }
  me = R"({"id":"u1"})";
  // Unlike a bad generation, a switch that is not a boolean fails the whole sync, and the readable
  // user id is not cached either.
  settings = {{"cloud_learning_enabled", "yes"}};
  auto failed = run(client->sync_account_settings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kPrivacySettingMissing);
  EXPECT_EQ(client->cached_account_id(), std::nullopt);
}

TEST_F(SettingsTest, AnAccountSwitchDuringTheSyncChangesNoCell) {
  serve([this](const RecordedRequest& r) {
    if (r.target == "/v1/me") return Reply::json(200, me);
    // The switch happens while the sync is waiting for this answer, so the settings it receives
    // belong to a revision that is no longer current.
    switch_account();
    return Reply::json(200, settings.dump());
  });
  auto failed = run(client->sync_account_settings());
  ASSERT_FALSE(failed);
  const auto id = dictionary_error(failed.error()).message.id();
  // Either message will do: the test requires that the switch is reported, not which check notices
  // it.
  EXPECT_TRUE(id == "native.auth.accountChanged" || id == "native.dictionary.the_account_has_changed_please_try_again") << id;
  EXPECT_EQ(client->cached_account_id(), std::nullopt);
  // The answer carried generation 3, so 0 shows that it was not taken over.
  EXPECT_EQ(client->settings_generation(), 0u);
  EXPECT_TRUE(client->cloud_learning_gate());
  EXPECT_FALSE(store->raw(kPrefs, kCloudItem)) << "nothing was written";
}

TEST_F(SettingsTest, AFailedDisableStaysLocalAndAFailedEnableIsTakenBack) {
  log::Capture capture("parlino_client::dictionary=trace");
  ASSERT_TRUE(run(client->sync_account_settings()));
  patch_status = 503;
  // Turning learning off succeeds although the service answers 503: the opt-out holds locally at
  // once and the answer marks it as still to be synced.
  auto disabled = run(client->set_cloud_learning(false));
  ASSERT_TRUE(disabled) << disabled.error().report();
  EXPECT_EQ(disabled->dump(), R"({"cloud_learning_enabled":false,"sync_pending":true})");
  EXPECT_EQ(store->raw(kPrefs, kCloudItem), "0");
  EXPECT_FALSE(client->cloud_learning_gate());
  bool warned = false;
  for (auto& e : capture.with_message("dictionary background operation"))
    warned |= e.field("phase")->to_string() == "sync_local_opt_out";
  EXPECT_TRUE(warned);

  // Turning it on needs the service's consent, so the same 503 is now an error and both the item
  // and the gate return to off.
  auto enabled = run(client->set_cloud_learning(true));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(dictionary_error(enabled.error()).status, 503);
  EXPECT_EQ(store->raw(kPrefs, kCloudItem), "0");
  EXPECT_FALSE(client->cloud_learning_gate());
  EXPECT_EQ(client->settings_generation(), 0u);

  // The service unreachable for the user id: the command fails, the item stays as it was.
  me = "not json";
  // Set to "1" by hand, since the item already held "0" and a wrong write of the opt-out would
  // otherwise go unseen.
  store->put_raw(kPrefs, kCloudItem, "1");
  auto unreachable = run(client->set_cloud_learning(false));
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(client->cloud_learning_gate());
  EXPECT_EQ(store->raw(kPrefs, kCloudItem), "1");

  // Notifications off with a failing PATCH: the flag is off at once, the item is written.
  me = R"({"id":"u1"})";
  // The PATCH still gets 503. Here the command reports the failure, whereas the cloud learning
  // opt-out succeeded as pending, yet the local opt-out stands in both.
  auto notifications = run(client->set_notifications(false));
  ASSERT_FALSE(notifications);
  EXPECT_EQ(store->raw(kPrefs, kNotifyItem), "0");
  EXPECT_FALSE(client->notifications_enabled());
}

TEST_F(SettingsTest, ASuccessfulChangeEndsWithASync) {
  ASSERT_TRUE(run(client->sync_account_settings()));
  const auto epoch = client->settings_epoch();
  // The scripted service does not apply PATCH bodies, so its next answer is set beforehand. Left
  // at true, the closing sync would find the service on against a local "0" and send the opt-out
  // again.
  settings["cloud_learning_enabled"] = false;
  auto answer = run(client->set_cloud_learning(false));
  ASSERT_TRUE(answer) << answer.error().report();
  EXPECT_EQ((*answer)["cloud_learning_enabled"], false);
  EXPECT_EQ((*answer)["sync_pending"], false);
  // One step for the whole command, its closing sync included.
  EXPECT_EQ(client->settings_epoch(), epoch + 1);
  EXPECT_EQ(patches().back(), R"({"cloud_learning_enabled":false})");

  // Every field is taken from the client as it is now, so only the closed gate can make this
  // context stale.
  LearningContext context{"u1", manager->account_revision(), client->settings_epoch(), client->settings_generation()};
  EXPECT_FALSE(client->context_is_current(context)) << "the gate is off";
  settings["cloud_learning_enabled"] = true;
  ASSERT_TRUE(run(client->set_cloud_learning(true)));
  // Switching on moved the epoch, while the account revision and generation 3 stayed, so this is
  // the one field to refresh.
  context.settings_epoch = client->settings_epoch();
  EXPECT_TRUE(client->context_is_current(context));
  // Differs from the client's 3, which is enough to reject the context though the rest matches.
  context.settings_generation = 0;
  EXPECT_FALSE(client->context_is_current(context));
}

}  // namespace
}  // namespace parlino::dictionary::test
