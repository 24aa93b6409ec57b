// The learning request: its body, the reading of answers, retry rules and the attempts against the
// scripted service on paused time.
#include <gtest/gtest.h>

#include "dictionary/learning.h"
#include "dictionary_fixture.h"
#include "net/backend_error.h"
#include "net/http.h"

namespace parlino::dictionary::test {
namespace {

using parlino::test::BodyEnd;
using parlino::test::RecordedRequest;
using parlino::test::Reply;

// Checks learning from an edit in two layers. The plain tests call the payload builder, the answer
// reader, the retry rules and the trace directly, with no service. The fixture tests then send the
// same observation through the client to a scripted service, where those parts meet: a request is
// built, failures and retryable answers are tried again after a pause, and the final answer is
// read into an outcome. Time is paused, so the waits can be compared exactly.
edit_diff::EditObservation jon_to_john() {
  // Offset 8 is the "n" of "Jon". Start and end are equal, so nothing is removed and "h" goes in
  // before it, giving "John".
  return edit_diff::EditObservation{.inserted_text = "I met Jon yesterday",
                                  .changes = {edit_diff::EditChange{.start = 8, .end = 8, .before = "", .after = "h"}},
                                  .trigger = "idle_timeout"};
}

// Fixed values for the answer reader, which is expected to copy the account id and revision into
// each outcome.
const LearningContext kContext{.account_id = "u1", .account_revision = 2, .settings_epoch = 1, .settings_generation = 3};

TEST(LearningPayload, SortedMembersAndEventId) {
  // The whole text can be compared because the JSON library writes object members in sorted order.
  // The event id is the session id with "dictation:" in front, and a missing app name is sent as
  // null, not left out.
  const auto body = learning_request_payload("abc", 3, jon_to_john(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<json>(body));
  EXPECT_EQ(std::get<json>(body).dump(),
            R"({"app_name":null,"changes":[{"after":"h","before":"","end":8,"start":8}],"event_id":"dictation:abc",)"
            R"("expected_generation":3,"inserted_text":"I met Jon yesterday","schema_version":2,"session_id":"abc",)"
            R"("trigger_type":"idle_timeout"})");
  const auto named = learning_request_payload("abc", 3, jon_to_john(), "gedit");
  EXPECT_EQ(std::get<json>(named)["app_name"], "gedit");

  auto shorter = jon_to_john();
  shorter.inserted_text = "thank you";
  // The change covers all nine characters and leaves two. The builder then returns a reason in
  // place of a body, so there is nothing to send.
  shorter.changes = {edit_diff::EditChange{.start = 0, .end = 9, .before = "thank you", .after = "ok"}};
  const auto refused = learning_request_payload("abc", 3, shorter, std::nullopt);
  EXPECT_EQ(std::get<edit_diff::Reason>(refused), "correction_too_much_shorter");
}

TEST(LearningAnswer, ReadsResultsAndNoticeFlags) {
  const json hot = {{"id", "e1"}, {"term", "John"}, {"zoneName", "hot"}};
  const json announced = {{"entry", hot}, {"activated", true}, {"notify", true}, {"learned", true}};
  struct Case {
    std::string name;
    json answer;
    bool notify_allowed;
    std::size_t entries;
    bool first_notify;
    bool learned;
    bool activated;
    std::string reason;
  };
  // The entry now has both "zone": "candidate" and "zoneName": "hot". The case below expects no
  // notice, so "zone" outranks "zoneName" when both are present.
  json candidate = announced;
  candidate["entry"]["zone"] = "candidate";
  // A result that does not mention "notify" must count as not asking for a notice.
  json silent = announced;
  silent.erase("notify");
  // The entry is kept in each case that has a result; what varies is whether it may be announced.
  // A replayed answer, a candidate zone, a missing or false "notify" and a caller that allows no
  // notices each suppress it alone. In the last case a "zone" of the wrong type suppresses it too,
  // with no fallback to "zoneName". An answer without "results" that holds an entry is read as a
  // single result.
  const std::vector<Case> cases = {
      {"only learned", {{"learned", true}}, true, 0, false, true, false, "unknown"},
      {"results an object", {{"results", json::object()}}, true, 0, false, false, false, "unknown"},
      {"announced", {{"results", {announced}}, {"reason", "learned_new"}}, true, 1, true, true, true, "learned_new"},
      {"replayed", {{"results", {announced}}, {"replayed", true}}, true, 1, false, true, true, "unknown"},
      {"zone candidate", {{"results", {candidate}}}, true, 1, false, true, true, "unknown"},
      {"result notify absent", {{"results", {silent}}}, true, 1, false, true, true, "unknown"},
      {"answer notify false", {{"results", {announced}}, {"notify", false}}, true, 1, false, true, true, "unknown"},
      {"notices not allowed", {{"results", {announced}}}, false, 1, false, true, true, "unknown"},
      {"single result", announced, true, 1, true, true, true, "unknown"},
      {"zone not a string", {{"results", {{{"entry", {{"zone", 1}, {"zoneName", "hot"}}}, {"activated", true}, {"notify", true}}}}},
       true, 1, false, false, true, "unknown"},
  };
  for (const Case& c : cases) {
    const auto outcome = learning_outcome(c.answer, kContext, c.notify_allowed);
    EXPECT_EQ(outcome.entries.size(), c.entries) << c.name;
    // With no entries there is no notice to read, and the expected value in those rows is unused.
    if (!outcome.entries.empty()) { EXPECT_EQ(outcome.entries[0].notify, c.first_notify) << c.name; }
    EXPECT_EQ(outcome.learned, c.learned) << c.name;
    EXPECT_EQ(outcome.activated, c.activated) << c.name;
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
    EXPECT_EQ(outcome.account_id, "u1");
    EXPECT_EQ(outcome.account_revision, 2u);
  }
}

TEST(LearningAnswer, RetryRulesAndPauses) {
  const auto http = [](net::HttpError::Kind kind, bool timeout) {
    return Error(net::HttpError{.kind = kind, .timeout = timeout, .message = "x"});
  };
  const auto status = [](std::uint16_t code) { return Error(net::BackendHttpError{.status = code}); };
  // A request error is worth another attempt only if it timed out, while connect and body errors
  // are retried without a timeout.
  EXPECT_TRUE(learning_error_is_retryable(http(net::HttpError::Kind::Request, true)));
  EXPECT_TRUE(learning_error_is_retryable(http(net::HttpError::Kind::Connect, false)));
  EXPECT_TRUE(learning_error_is_retryable(http(net::HttpError::Kind::Body, false)));
  EXPECT_FALSE(learning_error_is_retryable(http(net::HttpError::Kind::Request, false)));
  // Among the 4xx codes tried, only 408 and 429 are retried; 599 checks the top of the server
  // error range.
  for (const std::uint16_t code : {408, 429, 500, 503, 599}) EXPECT_TRUE(learning_error_is_retryable(status(code))) << code;
  for (const std::uint16_t code : {400, 401, 403, 404, 409, 422}) EXPECT_FALSE(learning_error_is_retryable(status(code))) << code;
  // A JSON text that ends early points to a cut answer, which may arrive whole next time; a syntax
  // error would only repeat. The added context shows that the cause is still found beneath a
  // wrapper.
  EXPECT_TRUE(learning_error_is_retryable(Error(JsonError{.message = "eof", .category = JsonErrorCategory::Eof}).context("reading")));
  EXPECT_FALSE(learning_error_is_retryable(Error(JsonError{.message = "bad", .category = JsonErrorCategory::Syntax})));
  EXPECT_FALSE(learning_error_is_retryable(Error("other")));

  // Whole numbers from zero up are held between 100 and 10000 ms, so 0 becomes 100 and 50000
  // becomes 10000. A negative, fractional, non-numeric or missing value falls back to 500 and is
  // not clamped: -5 gives 500, not 100.
  const std::vector<std::pair<json, std::int64_t>> pauses = {
      {json{{"retry_after_ms", 0}}, 100},    {json{{"retry_after_ms", 50000}}, 10000}, {json{{"retry_after_ms", 2000}}, 2000},
      {json{{"retry_after_ms", -5}}, 500},   {json{{"retry_after_ms", 2.5}}, 500},     {json{{"retry_after_ms", "x"}}, 500},
      {json::object(), 500},
  };
  for (const auto& [answer, ms] : pauses) EXPECT_EQ(learning_retry_pause(answer).count(), ms) << answer.dump();
  // The argument is a zero-based attempt index: 500 ms follow the first failure and 1000 ms the
  // second.
  EXPECT_EQ(learning_error_pause(0).count(), 500);
  EXPECT_EQ(learning_error_pause(1).count(), 1000);

  // The trace lifts fields out of the first result and its entry. "reason" keeps its JSON type,
  // here the number 7, and "activated", absent from the answer, is written as null.
  const json traced = learning_response_trace(
      1, {{"results", {{{"entry", {{"term", "John"}}}, {"decision", "activate"}, {"learned", true}}}}, {"reason", 7}});
  EXPECT_EQ(traced["attempt"], 1);
  EXPECT_EQ(traced["term"], "John");
  EXPECT_EQ(traced["decision"], "activate");
  EXPECT_EQ(traced["learned"], true);
  EXPECT_EQ(traced["reason"], 7);
  EXPECT_EQ(traced["activated"], nullptr);
}

// Scripts the account, settings and learning routes and syncs the settings before each test, so
// the client has the account, epoch and generation that context() reads. A test sets on_learning
// to choose the learning answers; any other route gets a 404.
class LearnFromEditTest : public DictionaryTest {
 protected:
  LearnFromEditTest() {
    serve([this](const RecordedRequest& r) {
      if (r.target == "/v1/me") return Reply::json(200, R"({"id":"u1"})");
      if (r.target == "/v1/dictionary/settings/current") return Reply::json(200, settings.dump());
      if (r.target == "/v1/dictionary/learning") {
        // Held while on_learning runs too, so a callback must not call learning_requests():
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(learning_mutex);
        bodies.push_back(r.body);
        if (on_learning) return on_learning(r);
        return Reply::json(200, "{}");
      }
      return Reply::json(404, "{}");
    });
    // Must come after serve(), because the sync already asks the scripted routes.
    auto synced = run(client->sync_account_settings());
    EXPECT_TRUE(synced) << synced.error().report();
  }
  // Built anew at each call from the client's present state; a stored copy would be out of date
  // after an account or settings change.
  LearningContext context() const {
    return LearningContext{.account_id = "u1",
                           .account_revision = manager->account_revision(),
                           .settings_epoch = client->settings_epoch(),
                           .settings_generation = client->settings_generation()};
  }
  Result<LearningOutcome> learn() {
    return run(client->learn_from_edit("abc", context(), jon_to_john(), std::string("/usr/bin/gedit")));
  }
  std::size_t learning_requests() {
    std::lock_guard lock(learning_mutex);
    return bodies.size();
  }

  // Serialised when the settings route is asked, so a change made here shows in the next settings
  // answer.
  json settings = {{"cloud_learning_enabled", true}, {"generation", 3}};
  std::mutex learning_mutex;
  std::vector<std::string> bodies;
  std::function<Reply(const RecordedRequest&)> on_learning;
};

TEST_F(LearnFromEditTest, RetriesTransportFailuresWithGrowingPauses) {
  std::size_t calls = 0;
  on_learning = [&](const RecordedRequest&) {
    if (calls++ < 2) {
      Reply cut = Reply::json(200, R"({"results":[{"entry":{"term":"John"}}]})");
      // The text is valid JSON, but the connection ends badly, so the attempt must fail as a
      // transport error and not be read as an answer.
      cut.end = BodyEnd::Cut;
      return cut;
    }
    return Reply::json(200, R"({"results":[{"entry":{"term":"John","zoneName":"hot"},"activated":true,"notify":true}]})");
  };
  const auto start = elapsed();
  const auto outcome = learn();
  ASSERT_TRUE(outcome) << outcome.error().report();
  // Two failures, two pauses: 500 + 1000 = 1500 ms.
  EXPECT_EQ(elapsed() - start, std::chrono::milliseconds(1500));
  ASSERT_EQ(learning_requests(), 3u);
  // A retry repeats the first body unchanged, event id included, so the service can recognise the
  // same event.
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(json::parse(bodies[0])["event_id"], "dictation:abc");
  EXPECT_EQ(json::parse(bodies[0])["app_name"], "/usr/bin/gedit");
  ASSERT_EQ(outcome->entries.size(), 1u);
  EXPECT_TRUE(outcome->entries[0].notify);
}

TEST_F(LearnFromEditTest, NonRetryableStatusFailsAtOnce) {
  on_learning = [](const RecordedRequest&) { return Reply::json(400, R"({"detail":"bad"})"); };
  const auto outcome = learn();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(learning_requests(), 1u);
  // The typed status error must survive up to the caller, not just its text.
  ASSERT_NE(outcome.error().find<net::BackendHttpError>(), nullptr);
  EXPECT_EQ(outcome.error().find<net::BackendHttpError>()->status, 400);
}

TEST_F(LearnFromEditTest, RetryableAnswersThriceEndWithTheReason) {
  on_learning = [](const RecordedRequest&) {
    return Reply::json(200, R"({"retryable":true,"retry_after_ms":0,"reason":"index_busy"})");
  };
  const auto start = elapsed();
  const auto outcome = learn();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Dictionary learning temporarily failed: index_busy");
  EXPECT_EQ(learning_requests(), 3u);
  // The requested 0 ms is raised to 100, and there are pauses only between the three attempts: 2 ×
  // 100 = 200 ms. None follows the last one.
  EXPECT_EQ(elapsed() - start, std::chrono::milliseconds(200));

  bodies.clear();
  // Without a "reason" in the answer, the final error falls back to "retry_exhausted".
  on_learning = [](const RecordedRequest&) { return Reply::json(200, R"({"retryable":true})"); };
  EXPECT_EQ(learn().error().message(), "Dictionary learning temporarily failed: retry_exhausted");
}

TEST_F(LearnFromEditTest, AnAnswerAfterAnAccountSwitchIsUsedForNothing) {
  // Switching inside the callback puts the change after the request has gone out and before its
  // answer is read.
  on_learning = [this](const RecordedRequest&) {
    switch_account();
    return Reply::json(200, R"({"results":[{"entry":{"term":"John","zoneName":"hot"},"activated":true,"notify":true}]})");
  };
  const auto outcome = learn();
  // A changed context is not an error: the call succeeds, with a reason and no entries, though the
  // answer held one marked for a notice.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reason, "learning_context_changed");
  EXPECT_TRUE(outcome->entries.empty());
}

TEST_F(LearnFromEditTest, AnInvalidObservationSendsNothing) {
  auto observation = jon_to_john();
  // Without changes there is no correction to learn from. The refusal comes back as a successful
  // outcome with a reason, and no learning request is made.
  observation.changes.clear();
  const auto outcome = run(client->learn_from_edit("abc", context(), observation, std::nullopt));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reason, "invalid_edit_evidence");
  EXPECT_EQ(learning_requests(), 0u);
}

}  // namespace
}  // namespace parlino::dictionary::test
