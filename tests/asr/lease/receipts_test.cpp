/*
 * Checks the receipts that tell the account service how a task's result was delivered, and the
 * usage flags sent along. report_with_evidence returns nothing and sends in the background, so the
 * tests run the runtime on or poll, then read the recorded requests and log events. Flags come
 * from a history store bound once for the whole program, so settings written by one test remain
 * for later ones. A receipt is tied to an account revision and is dropped if that is stale when it
 * is reported or has changed when the answer arrives. The last tests call the flag and payload
 * functions directly, without a server.
 */
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "asr/lease/task_receipts.h"
#include "auth/auth_fixture.h"
#include "auth/session_fixture.h"
#include "core/uuid.h"
#include "history/settings.h"
#include "platform/sim/secret_store.h"
#include "support/history_fixture.h"
#include "account/usage_signals.h"

namespace parlino::asr::lease::task_receipts {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The placeholder lets a missing field show up in a failed comparison as different from an empty
// one.
std::string field(const log::Event& event, std::string_view name) {
  const log::FieldValue* value = event.field(name);
  return value ? value->to_string() : "<absent>";
}

// The history store bound for usage signals lives as long as the test program.
class BoundHistory : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set before the store is opened, so that the store is created under the temporary directory.
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    auto store = history::HistoryStore::open("parlino");
    ASSERT_TRUE(store) << store.error().report();
    account::usage_signals::bind_history(*store);
  }
  test::TempDir root;
  test::ScopedEnv env;
};
// Runs during static initialisation, which puts SetUp ahead of every test. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kBoundHistory = ::testing::AddGlobalTestEnvironment(new BoundHistory);

// "onboarding.v1." and the SHA-256 of the account identity, as the onboarding progress is keyed.
std::string onboarding_key(std::string_view identity) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  unsigned int length = 0;
  EVP_Digest(identity.data(), identity.size(), hash.data(), &length, EVP_sha256(), nullptr);
  std::string key = "onboarding.v1.";
  // Only the first `length` bytes are the digest: 32 for SHA-256, written as 64 lower-case hex
  // digits. With the 14-character prefix the key has 78 characters.
  for (unsigned int i = 0; i < length; ++i) key += fmt::format("{:02x}", hash[i]);
  return key;
}

// Returns void because ASSERT_TRUE needs it. A failed write marks the test as failed but leaves
// only this helper; the test goes on.
void set(std::string_view key, std::string_view value) {
  auto connection = account::usage_signals::bound_history()->connect().value();
  ASSERT_TRUE(history::set_setting(connection, key, value));
}

class ReceiptTest : public auth::test_support::SessionTest {
 protected:
  // `token_life` can be used here although it is declared further down, since member initialisers
  // run before the constructor body. The revision is read after the sign-in, so it is the
  // signed-in account's.
  ReceiptTest() : SessionTest(false) {
    open();
    sign_in("access-1", token_life);
    revision = manager->account_revision();
  }
  // Passes on the `revision` member, so a test can make a receipt stale by changing that before
  // the call.
  void report(std::string task_id, ReceiptOutcome outcome = ReceiptOutcome::Copied,
              std::optional<DeliveryEvidence> evidence = std::nullopt) {
    report_with_evidence(manager, *session, std::move(task_id), ReceiptStage::VoiceDelivery, outcome, revision, evidence);
  }
  // Runs the background sends on by 5 s of paused time, more than the 3 s an answer may take.
  void settle() { run(rt::advance(5s)); }
  // Picks receipts by their path, so other requests made by the session do not disturb the counts.
  std::vector<test::RecordedRequest> receipts() const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : server.requests())
      if (r.target.ends_with("/receipt")) out.push_back(r);
    return out;
  }

  rt::Clock::duration token_life = 1h;
  std::uint64_t revision = 0;
  const std::string task_id = Uuid::new_v4().to_string();
};

TEST_F(ReceiptTest, BodyIsWrittenInItsOwnOrder) {
  set(history::kOnboardingPermissionsDoneKey, "true");
  set(onboarding_key(session->statistics_cached_identity().value().identity), R"({"status":"completed"})");
  log::Capture capture;
  // The evidence supplies write_verdict and result_disposition; the reports without it have
  // neither field.
  report(task_id, ReceiptOutcome::AutoInsertAttempted, DeliveryEvidence{WriteVerdict::Confirmed, ResultDisposition::AutoInsert});
  settle();
  const auto sent = receipts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/tasks/" + task_id + "/receipt");
  // Compared as text because the order of the keys is part of what is checked: stage and outcome
  // first, usage flags last, and not alphabetical.
  EXPECT_EQ(sent[0].body,
            R"({"stage":"voice_delivery","outcome":"auto_insert_attempted","write_verdict":"confirmed",)"
            R"("result_disposition":"auto_insert","client_version":"0.1.20","platform":"macos","install_channel":"website",)"
            R"("onboarding_completed":true,"permissions_granted":true,"default_hotkey":true})");
  EXPECT_EQ(*sent[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(*sent[0].header("X-Parlino-Client-Version"), "0.1.20");
  EXPECT_TRUE(Uuid::parse(*sent[0].header("X-Parlino-Diagnostic-ID")));
  auto delivered = capture.with_message("task receipt delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(field(delivered[0], "receipt_outcome"), "auto_insert_attempted");
  EXPECT_EQ(field(delivered[0], "stage"), "voice_delivery");
}

// At most four receipts may be in flight. A further one is dropped, not queued, so it is not sent
// even after the others finish.
TEST_F(ReceiptTest, FifthConcurrentReceiptIsDroppedForCapacity) {
  // The service answers only once the test lets it, so the first four stay in flight.
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  server.set_handler([gate](const test::RecordedRequest&) {
    // The wait is bounded, so the handler cannot block for good if the test leaves before opening
    // the gate.
    gate.wait_for(10s);
    return test::Reply::json(200, "{}");
  });
  log::Capture capture;
  for (int i = 0; i < 5; ++i) report(Uuid::new_v4().to_string());
  // Read before the runtime runs on, which shows that the drop is decided in the reporting call
  // itself.
  auto dropped = capture.with_message("task receipt discarded");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(field(dropped[0], "reason"), "capacity");
  open_gate.set_value();
  settle();
  EXPECT_EQ(receipts().size(), 4u);
  report(Uuid::new_v4().to_string());  // the slots are free again
  settle();
  // The four that were held plus the new one: finished sends gave their places back.
  EXPECT_EQ(receipts().size(), 5u);
}

TEST_F(ReceiptTest, TokenExpiringWithinThirtySecondsSendsNothing) {
  // 20 s of life is inside the 30 s margin. A receipt does not refresh the token for its own sake:
  // it fails as a transport error, with no request to the receipt or the refresh endpoint.
  sign_in("access-2", 20s);
  revision = manager->account_revision();
  log::Capture capture;
  report(task_id);
  settle();
  EXPECT_TRUE(receipts().empty());
  auto failed = capture.with_message("task receipt failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "failure"), "transport");
  EXPECT_EQ(refresh_requests(), 0u);
}

// A service that does not know the usage fields rejects them with a 422. When the rejection names
// just such a field, the receipt goes out once more without them.
TEST_F(ReceiptTest, UsageSignalRejectionIsResentOnceInTheLegacyForm) {
  server.enqueue(test::Reply::json(
      422, R"({"detail":[{"type":"extra_forbidden","loc":["body","install_channel"],"msg":"Extra inputs are not permitted"}]})"));
  log::Capture capture;
  report(task_id);
  settle();
  const auto sent = receipts();
  ASSERT_EQ(sent.size(), 2u);
  // The legacy form has the four basic fields in alphabetical order, unlike the first attempt.
  EXPECT_EQ(sent[1].body, R"({"client_version":"0.1.20","outcome":"copied","platform":"macos","stage":"voice_delivery"})");
  EXPECT_EQ(capture.with_message("task receipt delivered").size(), 1u);
}

// The first answer also complains about `stage`, which is not a usage field, so leaving the usage
// fields out would not help. The second is a 500. Each report therefore makes a single request.
TEST_F(ReceiptTest, OtherRejectionsAreNotResent) {
  server.enqueue(test::Reply::json(
      422, R"({"detail":[{"type":"extra_forbidden","loc":["body","install_channel"]},{"type":"missing","loc":["body","stage"]}]})"));
  server.enqueue(test::Reply::json(500, R"({"code":"internal_error"})"));
  log::Capture capture;
  report(task_id);
  settle();
  report(Uuid::new_v4().to_string());
  settle();
  EXPECT_EQ(receipts().size(), 2u);
  auto failed = capture.with_message("task receipt failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(field(failed[1], "failure"), "http");
  EXPECT_EQ(field(failed[1], "status"), "500");
  EXPECT_EQ(field(failed[1], "code"), "internal_error");
}

TEST_F(ReceiptTest, AnswerAfterAnAccountSwitchIsDropped) {
  // The account changes while the request is in flight, as the handler raises the revision twice
  // before it replies: one complete change, from even to even.
  server.set_handler([this](const test::RecordedRequest&) {
    manager->advance_account_revision();
    manager->advance_account_revision();
    return test::Reply::json(200, "{}");
  });
  log::Capture capture;
  report(task_id);
  settle();
  auto late = capture.with_message("late backend response discarded after account change");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(field(late[0], "task_id"), task_id);
  // The service accepted the receipt with 200, yet it counts as failed with account_changed,
  // because the answer belongs to the earlier account.
  EXPECT_EQ(field(late[0], "status"), "200");
  auto failed = capture.with_message("task receipt failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "failure"), "account_changed");
  EXPECT_TRUE(capture.with_message("task receipt delivered").empty());
}

TEST_F(ReceiptTest, ForeignTaskIdsAndStaleRevisionsSendNothing) {
  log::Capture capture;
  // The id becomes part of the request path, so anything but a plain UUID is refused, even a valid
  // one with a query added.
  for (const std::string& id : std::vector<std::string>{"a/b", "", "..", "not-a-uuid", task_id + "?x"}) report(id);
  settle();
  EXPECT_TRUE(receipts().empty());
  // Malformed ids are dropped without a log event, unlike the stale revision below, which is
  // logged with its reason.
  EXPECT_TRUE(capture.events().empty());

  // One step up no longer matches the manager's current revision. The drop is seen without
  // settle(), so it happens in the call.
  revision += 1;
  report(task_id);
  auto dropped = capture.with_message("task receipt discarded");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(field(dropped[0], "reason"), "account_changed");
}

// Real time: a request in flight holds paused time still.
class SlowReceiptTest : public auth::test_support::AuthTest {};

TEST_F(SlowReceiptTest, AnAnswerLaterThanThreeSecondsTimesOut) {
  test::Reply slow = test::Reply::json(200, "{}");
  slow.delay_before_headers = 6000ms;  // well past the 3 s bound, so a loaded machine cannot let the answer win
  server.enqueue(slow);
  auto session = auth::SessionManager::create_with_service(
      "parlino.receipts", {.store = std::make_shared<platform::sim::SimSecretStore>()});
  session.attach(manager);
  log::Capture capture;
  report_with_evidence(manager, session, Uuid::new_v4().to_string(), ReceiptStage::AssistantAnswer,
                       ReceiptOutcome::AnswerReceived, 0, std::nullopt);
  // The time limit for the polling is 30 s, ten times the 3 s bound, and the loop ends as soon as
  // the event shows up.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (capture.with_message("task receipt timed out").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto timed_out = capture.with_message("task receipt timed out");
  // Collects each message logged so far, so that a failed assertion shows what happened instead of
  // the timeout.
  std::string seen;
  for (const auto& e : capture.events()) seen += e.message + "; ";
  ASSERT_EQ(timed_out.size(), 1u) << seen;
  EXPECT_EQ(field(timed_out[0], "failure"), "timeout");
  EXPECT_GE(std::stoull(field(timed_out[0], "elapsed_ms")), 3000u);
}

class UsageSignalsTest : public test::HistoryTest {};

TEST_F(UsageSignalsTest, FlagsFromLocalState) {
  auto store = open_store();
  const std::string identity = "https://account.example:" + std::string(64, 'a');
  // Without an identity there is no progress row to look up, and in an empty store the permission
  // flag is unknown, not false. The hotkey counts as the default as long as no other is stored.
  auto none = account::usage_signals::flags_from(store, std::nullopt);
  EXPECT_EQ(none.onboarding_completed, std::nullopt);
  EXPECT_EQ(none.permissions_granted, std::nullopt);
  EXPECT_EQ(none.default_hotkey, true);

  auto connection = connect(store);
  // Only the exact text "true" counts. Other spellings give an unknown flag and not false, so
  // nothing wrong is reported.
  for (std::string_view value : {"TRUE", "1"}) {
    ASSERT_TRUE(history::set_setting(connection, history::kOnboardingPermissionsDoneKey, value));
    EXPECT_EQ(account::usage_signals::flags_from(store, identity).permissions_granted, std::nullopt) << value;
  }
  ASSERT_TRUE(history::set_setting(connection, history::kOnboardingPermissionsDoneKey, "true"));
  EXPECT_EQ(account::usage_signals::flags_from(store, identity).permissions_granted, true);

  // The account's progress row, keyed by the SHA-256 of the identity.
  const std::string key = "onboarding.v1.45cbb837affe04033a2a151839430035604554019c29594185c951c9f4cfca8b";
  struct Case {
    std::string_view value;
    std::optional<bool> completed;
  };
  // The status must be the string "completed", with matching case. Another case, text that is not
  // JSON and a number each leave the flag unknown. Each value is written to the same key, so the
  // last one replaces the bad ones.
  for (const Case& c : {Case{R"({"status":"Completed"})", std::nullopt}, Case{"not json", std::nullopt},
                        Case{R"({"status":1})", std::nullopt}, Case{R"({"status":"completed"})", true}}) {
    ASSERT_TRUE(history::set_setting(connection, key, c.value));
    EXPECT_EQ(account::usage_signals::flags_from(store, identity).onboarding_completed, c.completed) << c.value;
    // Even with a completed row in the store, a missing identity gives no answer, since the row
    // belongs to one account.
    EXPECT_EQ(account::usage_signals::flags_from(store, std::nullopt).onboarding_completed, std::nullopt);
  }
}

// Starts from a receipt without evidence and without a permissions flag, so one of the four
// signals is already empty.
TEST(LegacyPayloadTest, DropsTheFourSignalsAndSortsTheRest) {
  TaskReceipt receipt{ReceiptStage::AssistantAnswer, ReceiptOutcome::PartialAnswer, std::nullopt, "0.1.20", "macos",
                      "website", true, std::nullopt, false};
  // An empty optional is left out of the body, while a flag that is false is written:
  // permissions_granted is missing and default_hotkey is there.
  EXPECT_EQ(receipt_body(receipt),
            R"({"stage":"assistant_answer","outcome":"partial_answer","client_version":"0.1.20","platform":"macos",)"
            R"("install_channel":"website","onboarding_completed":true,"default_hotkey":false})");
  // nlohmann's json keeps object keys sorted, which gives the alphabetical order in the dump.
  EXPECT_EQ(account::usage_signals::legacy_payload(receipt).value().dump(),
            R"({"client_version":"0.1.20","outcome":"partial_answer","platform":"macos","stage":"assistant_answer"})");
}

}  // namespace
}  // namespace parlino::asr::lease::task_receipts
