#include <gtest/gtest.h>

#include <fmt/format.h>

#include "asr/parlino/candidate.h"
#include "asr/parlino/connection.h"
#include "asr/parlino/first_ready.h"
#include "asr/parlino/failure.h"
#include "asr/parlino/recovery.h"
#include "asr/parlino/run_loop.h"
#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"
#include "support/speech/speech_standin.h"
#include "attempt_fixture.h"

namespace parlino::asr::parlino {
namespace {

using namespace std::chrono_literals;
constexpr const char* kRecoveryTask = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// Doubled braces are fmt's escape for literal ones. The task can be replaced to imitate an event
// that belongs to another task.
std::string event_text(std::string_view type, std::string_view task = kRecoveryTask) {
  return fmt::format(R"({{"type":"{}","task_id":"{}","generation":1,"next_sample":0}})", type, task);
}
// One number fills both received_samples and next_sample, which keeps next_sample from running
// ahead of what was received. A missing source is written as a JSON null, and the additional key
// must not upset the reader.
std::string snapshot_text(std::uint64_t received, std::optional<std::uint64_t> source, std::string_view phase) {
  return fmt::format(
      R"({{"type":"resume_snapshot","task_id":"{}","connection_epoch":1,"generation":1,"received_samples":{},"next_sample":{},"source_samples":{},"phase":"{}","extra":true}})",
      kRecoveryTask, received, received, source ? std::to_string(*source) : "null", phase);
}

class ResumeExchangeTest : public test::RuntimeTest {
 protected:
  // Opens a connection to the stand-in whose next script answers a probe with `answers`.
  rt::Task<Result<ResumeOutcome>> exchange(test::SpeechScript script, std::optional<nlohmann::json> prepared) {
    // The script has to be queued before the connect below, since that connection is the one meant
    // to consume it.
    service_.enqueue(std::move(script));
    AsrLease p;
    p.protocol = "parlino.voice.v1";
    p.task_id = kRecoveryTask;
    p.endpoint = service_.endpoint("s1");
    p.credential = "voice";
    auto request = voice_request(p, kRecoveryTask, "conn-1");
    ConnectionObserver observer{kRecoveryTask, "rec", "conn-1", 2};
    auto connected = co_await observer.connect_socket(*request, std::make_shared<SocketIo>(kRecoveryTask, "rec", "conn-1", 2),
                                                      std::make_shared<ConnectionProgress>());
    // A failed connect is passed on as the outcome, so the caller sees its error instead of a
    // resume result.
    if (!connected) co_return fail(std::move(connected.error()));
    // The limit keeps a script that never yields a deciding event from hanging the test.
    auto outcome = co_await rt::timeout(5s, request_resume(*connected, kRecoveryTask, std::move(prepared)));
    co_return outcome;
  }

  test::SpeechStandIn service_;
};

// Each row opens its own connection and ends in one of three ways: a snapshot, the raw text of the
// deciding event, or a failure. A set site selects the failure checks, otherwise event_type
// separates event text from a snapshot.
TEST_F(ResumeExchangeTest, AnswersEndTheExchangeByType) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool prepared;
    std::optional<std::string> event_type;  // none: a snapshot
    std::optional<std::string_view> site;   // a failure with this site ("" for none)
    std::optional<std::uint16_t> close_code = std::nullopt;
    std::string close_reason = "";
    bool claims_epoch_5 = false;  // the prepared start claims a connection epoch the task never had
  };
  // The close code alone does not decide the failure: 1008 appears twice, and its reason separates
  // claim_conflict from read_close_terminal. The event from "other-task" also has an unknown type,
  // yet the failure names the task id, which shows the order of the two checks. The pong before
  // "final" is passed over.
  const Case cases[] = {
      {"a plain probe ignores ready, replay and recovering",
       {event_text("ready"), event_text("replay"), event_text("recovering"), snapshot_text(800, std::nullopt, "receiving")},
       false, std::nullopt, std::nullopt},
      {"a prepared start ends at ready", {event_text("ready")}, true, "ready", std::nullopt},
      {"final ends it", {event_text("pong"), event_text("final")}, false, "final", std::nullopt},
      {"the task id is checked before the type", {event_text("mystery", "other-task")}, false, std::nullopt,
       "event_task_id"},
      {"a close for a resume conflict", {}, false, std::nullopt, "claim_conflict", 1008, "voice_resume_conflict"},
      {"a policy close", {}, false, std::nullopt, "read_close_terminal", 1008, "voice_permit_fenced"},
      {"another close", {}, false, std::nullopt, "", 1000, "bye"},
      {"the service refuses a claim the task does not match", {}, true, std::nullopt, "claim_conflict", std::nullopt, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SpeechScript script;
    script.resume_answers = c.answers;
    script.close_code = c.close_code;
    script.close_reason = c.close_reason;
    std::optional<nlohmann::json> prepared;
    if (c.prepared) prepared = nlohmann::json{{"type", "start"}, {"task_id", kRecoveryTask}, {"resume_fast", true}};
    // Only a prepared start can carry a claim, so a row that sets this flag must set prepared too,
    // or the dereference below has no value to act on.
    if (c.claims_epoch_5)
      add_resume_claim(*prepared, {kRecoveryTask, 5, 1, 0, 0, std::nullopt, recovery_progress::RecoveryPhase::Receiving});
    if (c.prepared) {  // a prepared start is answered after the start instead
      script.resume_answers.reset();
      script.after_start = c.answers;
      script.send_ready = false;
    }
    auto outcome = run(exchange(script, std::move(prepared)));
    if (c.site) {
      ASSERT_FALSE(outcome);
      // A failure without a site compares as "", which is how the plain 1000 close is expected to
      // look.
      EXPECT_EQ(failure::failure_site(outcome.error()).value_or(""), *c.site);
      // Of the failures in the table, only the policy close is terminal; a claim conflict is not,
      // so the caller can still go on after it.
      EXPECT_EQ(is_terminal(outcome.error()), *c.site == "read_close_terminal");
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().report();
    if (c.event_type) {
      ASSERT_FALSE(outcome->is_snapshot());
      // An event outcome keeps the message text as received, so the type is searched for in the
      // raw JSON.
      EXPECT_NE(std::get<std::string>(outcome->value).find("\"type\":\"" + *c.event_type + "\""), std::string::npos);
    } else {
      ASSERT_TRUE(outcome->is_snapshot());
      EXPECT_EQ(std::get<recovery_progress::RecoveryProgress>(outcome->value).received_samples, 800u);
    }
  }
}

// The starts a resume writes carry the application name as the first start does: bytes that are
// not UTF-8 go out as replacement characters, on the fast resume's start and on the candidate's.
class ResumeStartTextTest : public test_support::AttemptTest {};

// The number of replacement characters depends on how the bytes are malformed. 0xff and 0xfe can
// never start a character and give one each, while the cut-off sequence e2 82 gives a single one
// for both bytes. The sequence ed a0 80 would encode a surrogate, which UTF-8 forbids, so each of
// its three bytes is replaced separately.
TEST_F(ResumeStartTextTest, BytesThatAreNotUtf8GoOutAsReplacementCharacters) {
  const struct {
    std::string name, expected;
  } cases[] = {
      {"\xff\xfe" "Editor", "\xef\xbf\xbd\xef\xbf\xbd" "Editor"},
      {"Caf\xe9", "Caf\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
  };
  // Received, next and source are all 3200, the same count given to context() below, as a task in
  // the Processing phase requires.
  const recovery_progress::RecoveryProgress claim{test_support::kAttemptTask, 1, 1, 3200, 3200, 3200,
                                                  recovery_progress::RecoveryPhase::Processing};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    test::SpeechStandIn service;
    test::SpeechScript script;
    script.send_ready = false;
    script.after_start = {event_text("ready", test_support::kAttemptTask)};
    service.enqueue(std::move(script));
    SessionContext ctx = context(3200);
    ctx.app_name = c.name;
    // fast_resume_start is given no claim of its own, so the progress has to be in the context's
    // tracker before the call.
    ASSERT_TRUE(ctx.recovery.observe(claim, rt::Clock::now()));
    AsrLease p = permit(service.endpoint("s1"));
    p.fast_resume = true;

    auto fast = fast_resume_start(ctx, p);
    // Two layers are checked: that the call succeeded, and that it produced a start at all.
    ASSERT_TRUE(fast && *fast);
    // With exceptions turned off, malformed text yields a discarded value, so a bad start fails
    // the test instead of throwing.
    auto written = nlohmann::json::parse(message_text(**fast), nullptr, false);
    ASSERT_FALSE(written.is_discarded());
    EXPECT_EQ(written["app_name"], c.expected);
    EXPECT_EQ(written["resume_fast"], true);

    std::optional<Candidate> candidate;
    auto begun = begin_candidate(ctx, p, claim, 1);
    ASSERT_TRUE(begun) << begun.error().report();
    candidate.emplace(std::move(*begun));
    (void)run(Candidate::poll(candidate));
    candidate.reset();
    const auto connections = service.connections();
    ASSERT_FALSE(connections.empty());
    std::optional<nlohmann::json> start;
    // Only the first inbound text frame is taken, because the start has to come before anything
    // else the candidate writes as text.
    for (const auto& frame : connections.front().frames)
      if (frame.inbound && frame.text) {
        start = nlohmann::json::parse(frame.payload, nullptr, false);
        break;
      }
    ASSERT_TRUE(start && !start->is_discarded()) << "the candidate wrote no start";
    EXPECT_EQ((*start)["app_name"], c.expected);
    // The claim's received count goes out with the start as the number of samples the server is
    // expected to hold.
    EXPECT_EQ((*start)["expected_received_samples"], 3200);
  }
}

// Surrounding blanks and a plus sign are accepted. 18446744073709551615 is the largest 64-bit
// value, and one more gives no value rather than wrapping to 0. The date form, a negative number,
// an empty string and a stray control character also give none.
TEST(RetryAfterTest, Values) {
  EXPECT_EQ(retry_after_seconds("7"), 7u);
  EXPECT_EQ(retry_after_seconds(" +7\t"), 7u);
  EXPECT_EQ(retry_after_seconds("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(retry_after_seconds("18446744073709551616"), std::nullopt);
  EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(retry_after_seconds("-1"), std::nullopt);
  EXPECT_EQ(retry_after_seconds(""), std::nullopt);
  EXPECT_EQ(retry_after_seconds("7\x01"), std::nullopt);
}

TEST(BackoffTest, StepsByConsecutiveFailures) {
  const rt::Clock::duration expected[] = {200ms, 500ms, 1s, 2s, 2s, 2s};
  // The index counts earlier consecutive failures from 0, so the first retry waits 200 ms and
  // everything from the fourth on stays at 2 s.
  for (std::uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(backoff_step(i), expected[i]) << i;
}

}  // namespace
}  // namespace parlino::asr::parlino

namespace parlino::asr::parlino {
namespace {

// Every kind of wait the task races is cancelled when another source wins first.
class FirstReadyTest : public test::RuntimeTest {};

TEST_F(FirstReadyTest, LosingWaitsAreCancelled) {
  auto body = [&]() -> rt::Task<void> {
    SessionContext ctx(kRecoveryTask, "rec", rt::channel<SessionAsrEvent>().first,
                       diagnostics::SharedSessionMetrics(std::make_shared<test::RecordingSessionMetrics>()),
                       std::make_shared<SharedSnapshot>(false));
    // Sealing now puts the send deadline in the future, so that wait is armed but must not win.
    ctx.feedback.seal_at(rt::Clock::now());
    auto network = net::network_path::subscribe();
    // Finishes at once with 5, which makes it the winner while the other waits stay pending.
    auto value = []() -> rt::Task<Result<int>> { co_return 5; };
    // Made first: its path argument built inside the co_await would be destroyed twice.
    auto restore = network_restored(ctx, network, net::network_path::NetworkPath{}, true);
    // The bindings follow the argument order, so a wait added or moved below needs the same change
    // here.
    auto [cancelled, cutoff, invalid, got, restored, idle] =
        co_await first_ready(ctx.cancellation->wait(), ctx.feedback.send_deadline(), acquisition_invalidated(ctx),
                             value(), std::move(restore), never());
    EXPECT_FALSE(cancelled || cutoff || invalid || restored || idle);
    // The outer layer says whether this wait finished, the inner one whether its Result holds a
    // value, hence the double dereference.
    EXPECT_TRUE(got && *got && **got == 5);
  };
  run(body());
}

}  // namespace
}  // namespace parlino::asr::parlino
