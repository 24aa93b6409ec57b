/*
 * Drives the assistant from an opened card through a spoken question to its answer, using a fake
 * server, a paused clock and a real store. A question begins with a generation number, which later
 * calls use to name it, and finishing it sends a request whose streamed lines update the card.
 * Saving, receipts and recorded events happen after the card has changed, so tests wait for them,
 * while state that must change at once is read directly. The other tests cover interrupted and
 * replaced answers, selections, saved history and task requests.
 */
#include "assistant/assistant_fixture.h"

#include "auth/auth_error.h"
#include "history/settings.h"
#include "core/uuid.h"

#include <map>
#include <tuple>

namespace parlino::assistant {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using parlino::test::BodyEnd;
using test_support::AssistantTest;

// Together the lines give the answer "Hello" with one source. The line starting with a colon is a
// server-sent events comment and must add nothing. Events end in a single newline with no blank
// line between them, so lines have to be handled one by one.
constexpr std::string_view kTwoDeltas =
    "data: {\"delta\":\"Hel\",\"delivery\":\"reply\"}\n"
    ": keep-alive\n"
    "data: {\"delta\":\"lo\",\"sources\":[{\"index\":1,\"url\":\"https://example.com\",\"title\":\"E\"}]}\n"
    "data: {\"done\":true}\n";

TEST_F(AssistantTest, CardStateBeforeAnyQuestion) {
  const std::string revision = std::to_string(session->account_revision());
  // Comparing the whole text works because the JSON library writes object keys in sorted order. It
  // also means that a new state field must be added here.
  EXPECT_EQ(state().dump(),
            R"({"account_revision":)" + revision +
                R"(,"answer":"","delivery":null,"error":null,"generation":0,"listening":false,"operation_revision":0,)"
                R"("question":"","reasoning":"","run_id":null,"search_status":null,"selection":null,"sources":[],)"
                R"("status":"idle","steps":[],"submitting":false,"thinking":false,"thinking_ms":null})");
}

// Follows one question the whole way: the request and its headers, the card and its events, the
// saved row and finally the receipt for the parent task.
TEST_F(AssistantTest, AnswerGoesOutOnTheWireAndIsShownAndSaved) {
  answer_with(std::string(kTwoDeltas));
  assistant::SelectionCapture capture{assistant::SelectionCapture::Kind::Text, "picked text"};
  const auto generation = assistant->open_and_begin_voice(capture, "Editor", std::nullopt, std::nullopt).value();
  const std::string parent = Uuid::new_v4().to_string();
  // Attached before the question is finished, because the request built at that point carries the
  // parent id.
  assistant->attach_voice_parent_task(generation, parent);
  ASSERT_TRUE(assistant->finish_voice(generation, false, std::string("  what is this?  ")));
  // A generation can be finished once. The second call is refused, and the single request checked
  // below shows that it sent nothing.
  EXPECT_FALSE(assistant->finish_voice(generation, false, std::string("again")));
  ASSERT_TRUE(wait_status("done"));

  const auto sent = requests_to(kRespondPath);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so the field order counts as well as the values. The spaces around the
  // question are gone, and the selection travels as context for message 0.
  EXPECT_EQ(sent[0].body,
            R"({"parent_task_id":")" + parent +
                R"(","contexts":[{"source_app":"Editor","text":"picked text","message_index":0}],)"
                R"("messages":[{"role":"user","content":"what is this?"}],"enable_thinking":false,"enable_search":true})");
  const std::string* request_id = sent[0].header("X-Parlino-Request-Id");
  ASSERT_NE(request_id, nullptr);
  EXPECT_TRUE(Uuid::parse(*request_id));
  // One id serves all three headers, so the idempotency key names the same request as the two
  // request ids.
  EXPECT_EQ(*sent[0].header("idempotency-key"), *request_id);
  EXPECT_EQ(*sent[0].header("x-request-id"), *request_id);
  EXPECT_EQ(*sent[0].header("X-Parlino-Assistant-Snapshot"), "1");

  const json s = state();
  EXPECT_EQ(s["answer"], "Hello");
  EXPECT_EQ(s["sources"].size(), 1u);
  EXPECT_EQ(s["selection"], "picked text");
  const auto deltas = events(kCardDeltaEvent);
  // Three data lines give three events, and the keep-alive line gives none.
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0].target, std::string(kCardLabel));
  EXPECT_EQ(deltas[1].payload["source_count"], 1);
  EXPECT_EQ(deltas[1].payload["status"], "streaming");
  EXPECT_TRUE(shell_thread.shell().record(kCardLabel)->visible);
  EXPECT_TRUE(wait_until([&] { return events(kRecordedEvent).size() == 1; }));

  // The row is written after the card shows "done", so it has to be waited for.
  ASSERT_TRUE(wait_until([&] { return saved().size() == 1; }));
  EXPECT_EQ(saved()[0]["status"], "completed");
  EXPECT_EQ(saved()[0]["answer"], "Hello");
  ASSERT_TRUE(wait_until([&] { return !requests_to("/v1/tasks/" + parent + "/receipt").empty(); }));
  EXPECT_NE(requests_to("/v1/tasks/" + parent + "/receipt")[0].body.find("answer_received"), std::string::npos);
}

TEST_F(AssistantTest, StreamEndingsGiveTheirErrors) {
  struct Case {
    std::string body;
    std::string error_id;
    std::string saved_status;
  };
  // In order: the stream stops before done, done arrives without text, an error comes with text,
  // the delta is null, text follows done, and the last line has no newline. Text after done is
  // ignored, and a final line without a newline still counts.
  const std::vector<Case> cases{
      {"data: {\"delta\":\"part\"}\n", "native.assistant.connection_interrupted", "failed"},
      {"data: {\"done\":true}\n", "native.assistant.action_failed", "failed"},
      {"data: {\"delta\":\"x\",\"error\":\"boom\"}\n", "voiceBar.failureBody", "failed"},
      {"data: {\"delta\":null}\n", "native.assistant.action_failed", "failed"},
      {"data: {\"delta\":\"ok\"}\ndata: {\"done\":true}\ndata: {\"delta\":\"after\"}\n", "", "completed"},
      {"data: {\"delta\":\"ok\",\"done\":true}", "", "completed"},
  };
  // All cases write to the same store, so the expected counts add up: after the fifth case they
  // are four failed and one completed.
  std::size_t rows = 0;
  std::map<std::string, std::size_t> statuses;
  const auto saved_statuses = [&] {
    std::map<std::string, std::size_t> out;
    for (const auto& row : saved()) ++out[row["status"].get<std::string>()];
    return out;
  };
  for (const auto& c : cases) {
    answer_with(c.body);
    ask("question");
    ASSERT_TRUE(wait_status(c.error_id.empty() ? "done" : "error")) << c.body;
    const json s = state();
    if (!c.error_id.empty()) { EXPECT_EQ(s["error"]["id"], c.error_id) << c.body; }
    if (c.error_id.empty()) { EXPECT_EQ(s["answer"], "ok") << c.body; }
    ++rows;
    ++statuses[c.saved_status];
    // Waiting for the row count first keeps the status comparison from running before this case's
    // row is saved.
    ASSERT_TRUE(wait_until([&] { return saved().size() == rows; })) << c.body;
    EXPECT_EQ(saved_statuses(), statuses) << c.body;
  }
  // The interrupted answer had text: its receipt is a partial answer.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : server.requests())
      if (r.target.ends_with("/receipt") && r.body.find("partial_answer") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(AssistantTest, LineSplitAcrossChunksIsAppliedOnce) {
  {
    std::lock_guard lock(m);
    respond = [](const parlino::test::RecordedRequest&) {
      auto reply = parlino::test::Reply::json(200, "data: {\"delta\":\"a\"}\ndata: {\"de");
      // The first chunk breaks off inside the key "delta", so the rest has to be kept until the
      // next chunk completes the line. The answer "ab" shows that "a" was not applied again and
      // "b" was not lost.
      reply.chunks = {{20ms, "lta\":\"b\"}\n"}, {20ms, "data: {\"done\":true}\n"}};
      reply.end = BodyEnd::Chunked;
      return reply;
    };
  }
  ask("split");
  ASSERT_TRUE(wait_status("done"));
  EXPECT_EQ(state()["answer"], "ab");
}

TEST_F(AssistantTest, QuestionIsRegisteredAndCountedOnlyWhenTheServiceAnswers) {
  // "counted" of the question task `id` (-1 when absent) and the outbox's question increments.
  const auto statistics = [&](const std::string& id) {
    // Each check opens its own connection and so reads what has been committed to the store.
    auto connection = store->connect().value();
    auto task = connection.prepare("SELECT counted FROM statistics_tasks WHERE kind='question' AND task_id=?1").value();
    EXPECT_TRUE(task.bind_all(id));
    // step() yields false when there is no row, which separates a question that was never
    // registered (-1) from one registered but not counted (0).
    const std::int64_t counted = task.step().value() ? task.int64(0).value() : -1;
    auto outbox = connection.prepare("SELECT count(*), sum(voice_words) FROM statistics_outbox WHERE question_count=1").value();
    EXPECT_TRUE(outbox.step().value());
    return std::tuple{counted, outbox.int64(0).value(), outbox.int64(1).value()};
  };
  const auto last_request_id = [&] { return *requests_to(kRespondPath).back().header("X-Parlino-Request-Id"); };

  answer_with(std::string(kTwoDeltas));
  ask("counted");
  ASSERT_TRUE(wait_status("done"));
  // The answered question is counted and adds one outbox row, with no voice words.
  EXPECT_EQ(statistics(last_request_id()), std::tuple(1, 1, 0));

  {
    std::lock_guard lock(m);
    respond = [](const parlino::test::RecordedRequest&) { return parlino::test::Reply::json(500, "{}"); };
  }
  ask("refused");
  ASSERT_TRUE(wait_status("error"));
  // The refused question is still registered, with counted at 0, and the outbox keeps just the row
  // from the first question.
  EXPECT_EQ(statistics(last_request_id()), std::tuple(0, 1, 0));
}

TEST_F(AssistantTest, CancelMidStreamKeepsThatRunsTextAndAnnouncesNothing) {
  // The body never ends, so the answer stays in progress until the test closes it.
  answer_with("data: {\"delta\":\"partial\",\"delivery\":\"reply\"}\n", BodyEnd::Never);
  ask("long question");
  // Waiting for the text makes sure that the cancel lands in the middle of the stream and not
  // before it.
  ASSERT_TRUE(wait_until([&] { return state()["answer"] == "partial"; }));
  const auto before = state()["operation_revision"].get<std::uint64_t>();
  ASSERT_TRUE(assistant->close_current());
  EXPECT_EQ(state()["status"], "cancelled");
  // Closing raises the revision by exactly one.
  EXPECT_EQ(state()["operation_revision"], before + 1);
  EXPECT_FALSE(shell_thread.shell().record(kCardLabel)->visible);
  ASSERT_TRUE(wait_until([&] { return saved().size() == 1; }));
  EXPECT_EQ(saved()[0]["status"], "cancelled");
  EXPECT_EQ(saved()[0]["answer"], "partial");
  // Checked once the row exists, so the cancelled run has been saved by then and still announced
  // nothing.
  EXPECT_TRUE(events(kRecordedEvent).empty());
  EXPECT_EQ(state()["status"], "cancelled");
}

// Opening a new voice question must clear the card at once, while the older submission winds down
// and saves in the background.
TEST_F(AssistantTest, NewQuestionMidStreamTakesTheRuntimeOver) {
  answer_with("data: {\"delta\":\"first\"}\n", BodyEnd::Never);
  ask("first question");
  ASSERT_TRUE(wait_until([&] { return state()["answer"] == "first"; }));
  const auto before = state()["operation_revision"].get<std::uint64_t>();
  const auto generation = assistant->open_and_begin_voice({}, std::nullopt, std::nullopt, std::nullopt).value();
  const json s = state();
  EXPECT_EQ(s["status"], "listening");
  EXPECT_EQ(s["operation_revision"], before + 1);
  EXPECT_EQ(s["answer"], "");
  EXPECT_FALSE(s["submitting"].get<bool>());
  EXPECT_TRUE(assistant->voice_generation_active(generation));
  // The replaced submission saves its own answer.
  ASSERT_TRUE(wait_until([&] { return saved().size() == 1; }));
  // The card's answer is already empty at this point, so the old run must have kept its text for
  // itself.
  EXPECT_EQ(saved()[0]["answer"], "first");
  EXPECT_EQ(saved()[0]["status"], "cancelled");
}

TEST_F(AssistantTest, AFollowUpAboutASelectionSendsTheSelection) {
  answer_with("data: {\"delta\":\"ok\",\"done\":true}\n");
  assistant::SelectionCapture capture{assistant::SelectionCapture::Kind::Text, "picked text"};
  const auto first = assistant->open_and_begin_voice(capture, "Editor", std::nullopt, std::nullopt).value();
  // The error ends the first question before it is sent, yet its selection can still be looked up
  // by generation.
  assistant->voice_error(first, locale::LocalizedMessage("native.app.action_failed"));
  const auto selection = assistant->question_selection(first);
  ASSERT_TRUE(selection);
  EXPECT_EQ(*selection, (QuestionSelection{"Editor", "picked text"}));
  // A generation that was not handed out has no selection.
  EXPECT_FALSE(assistant->question_selection(first + 1));

  const auto followup = assistant->begin_followup_voice_with_selection(selection);
  ASSERT_TRUE(followup);
  ASSERT_TRUE(assistant->finish_voice(*followup, false, std::string("and this?")));
  ASSERT_TRUE(wait_status("done"));
  const auto sent = requests_to(kRespondPath);
  ASSERT_EQ(sent.size(), 1u);
  // Parsed before comparing, so key order does not matter here. The index is 0 because the failed
  // first question never became a message.
  EXPECT_EQ(json::parse(sent[0].body)["contexts"],
            json::parse(R"([{"source_app":"Editor","text":"picked text","message_index":0}])"));
  EXPECT_EQ(state()["selection"], "picked text");
}

// A question finished before its selection is known waits for it for a limited time and then goes
// out with empty contexts.
TEST_F(AssistantTest, NoSelectionWithinTheWaitAsksWithoutOne) {
  answer_with("data: {\"delta\":\"ok\",\"done\":true}\n");
  // Created before the question starts, so that the timeout message is caught.
  log::Capture capture;
  const auto generation = assistant->open_and_begin_voice_awaiting_selection(std::nullopt).value();
  ASSERT_TRUE(assistant->finish_voice(generation, false, std::string("about this")));
  ASSERT_TRUE(wait_status("done"));
  // A selection that arrives after the answer must not change the request already sent.
  assistant->settle_selection(generation, {assistant::SelectionCapture::Kind::Text, "late"}, "App", std::nullopt);
  const auto sent = requests_to(kRespondPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["contexts"], json::array());
  EXPECT_EQ(json::parse(sent[0].body).contains("parent_task_id"), false);
  EXPECT_EQ(capture.with_message("selection read did not finish in time; asking without a selection").size(), 1u);
}

TEST_F(AssistantTest, EmptyQuestionAbandonsItsTaskAndGoesIdle) {
  const auto generation = assistant->open_and_begin_voice({}, std::nullopt, std::nullopt, std::nullopt).value();
  assistant->attach_voice_parent_task(generation, "task-1");
  // Attaching the same task twice must not abandon it twice, as the single abandon request below
  // shows.
  assistant->attach_voice_parent_task(generation, "task-1");
  // Only whitespace is left here, so trimming leaves an empty question. It is refused, its task is
  // given up, and no answer is requested.
  EXPECT_FALSE(assistant->finish_voice(generation, false, std::string(" \n ")));
  EXPECT_EQ(state()["status"], "idle");
  ASSERT_TRUE(wait_until([&] { return requests_to("/v1/tasks/task-1/abandon").size() == 1; }));
  EXPECT_EQ(requests_to("/v1/tasks/task-1/abandon")[0].body, "{}");
  EXPECT_TRUE(requests_to(kRespondPath).empty());
}

TEST_F(AssistantTest, EscapeClosesOnlyAVisibleCard) {
  // No card is visible yet, so Escape must not send a close event.
  assistant->close_on_escape();
  EXPECT_TRUE(events(kCapsuleCardCloseEvent).empty());

  answer_with("data: {\"delta\":\"shown\",\"delivery\":\"reply\",\"done\":true}\n");
  ask("show me");
  ASSERT_TRUE(wait_status("done"));
  ASSERT_TRUE(shell_thread.shell().record(kCardLabel)->visible);
  // The page gets the delay to animate; the card closes only after it (paused time).
  const auto escaped = runtime->now();
  assistant->close_on_escape();
  // The close event goes out immediately, while the card stays until the delay has passed.
  EXPECT_EQ(events(kCapsuleCardCloseEvent).size(), 1u);
  ASSERT_TRUE(wait_until([&] { return !shell_thread.shell().record(kCardLabel)->visible; }));
  EXPECT_GE(runtime->now() - escaped, assistant::kEscapeCloseDelay);
}

TEST_F(AssistantTest, SavedAnswersListOpenAndStayWithTheirAccount) {
  ASSERT_TRUE(store->record_assistant_qa("someone-else", "q", std::nullopt, "theirs", {}, std::nullopt, "completed"));
  const std::string mine = session->statistics_cached_identity().value().identity;
  ASSERT_TRUE(store->record_assistant_qa(mine, "my question", std::nullopt, "mine", {}, 12, "completed"));
  // Read while the account has a single row, so its first entry is surely "my question". The id is
  // used further down, after 60 more rows have been added.
  auto recent = assistant->recent(std::nullopt).value();
  ASSERT_EQ(recent["recent"].size(), 1u);
  {
    auto conn = store->connect().value();
    ASSERT_TRUE(history::set_setting(conn, history::kHistoryRetentionKey, "forever"));
  }
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(store->record_assistant_qa(mine, "older", std::nullopt, "a", {}, std::nullopt, "completed"));
  // With 61 own rows the limits decide the result and not a lack of rows: none given means 20, 0
  // is raised to 1, and 500 is lowered to 50.
  EXPECT_EQ(assistant->recent(std::nullopt).value()["recent"].size(), 20u);
  EXPECT_EQ(assistant->recent(0).value()["recent"].size(), 1u);
  EXPECT_EQ(assistant->recent(500).value()["recent"].size(), 50u);

  std::string theirs;
  {
    auto conn = store->connect().value();
    // The other account's id is read straight from the table because the list of recent answers
    // does not show it.
    auto stmt = conn.prepare("SELECT id FROM assistant_history WHERE account = 'someone-else'").value();
    ASSERT_TRUE(stmt.step().value());
    theirs = stmt.text(0).value();
  }
  auto refused = open_saved(theirs);
  // Knowing a row's id is not enough to open it: the account must match, and a refusal leaves the
  // card idle.
  ASSERT_FALSE(refused);
  EXPECT_EQ(state()["status"], "idle");

  const std::string own = recent["recent"][0]["id"];
  auto opened = open_saved(own);
  ASSERT_TRUE(opened) << opened.error().report();
  EXPECT_EQ(state()["status"], "done");
  EXPECT_EQ(state()["answer"], "mine");
  EXPECT_TRUE(shell_thread.shell().record(kCardLabel)->visible);

  ASSERT_TRUE(assistant->acknowledge_privacy());
  // Acknowledging again must succeed and still leave one settings row.
  ASSERT_TRUE(assistant->acknowledge_privacy());
  auto fresh = store->connect().value();
  auto count = fresh.prepare("SELECT COUNT(*), value FROM settings WHERE key = 'assistant_privacy_acknowledged'").value();
  // An aggregate query returns a row even when nothing matches, so the count below is the real
  // check.
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.int64(0).value(), 1);
  EXPECT_EQ(count.text(1).value(), "true");
}

}  // namespace
}  // namespace parlino::assistant

namespace parlino::assistant {
namespace {

TEST_F(AssistantTest, TaskAbandonSendsAnEmptyObjectAndRefusesBadIdsUnsent) {
  ASSERT_TRUE(run(manager->abandon_task("task 7?")));
  // The space and the question mark must be percent-encoded, or the question mark would start a
  // query string and cut the path short.
  const auto sent = requests_to("/v1/tasks/task%207%3F/abandon");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "{}");
  // Taken before the bad ids, so the comparison at the end shows that none of them caused a
  // request.
  const std::size_t before = server.request_count();
  // These ids would change the path itself: an empty one leaves a gap, a slash adds a segment, and
  // dots can be resolved away.
  for (std::string id : {"", "a/b", ".", ".."}) {
    auto refused = run(manager->abandon_task(id));
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(auth::auth_error_message(refused.error(), "native.auth.actionFailed").message.id(),
              "native.auth.actionFailed");
    // Reading a task's status refuses the same ids as abandoning it.
    EXPECT_FALSE(run(manager->task_status(id))) << id;
  }
  EXPECT_EQ(server.request_count(), before);
}

}  // namespace
}  // namespace parlino::assistant
