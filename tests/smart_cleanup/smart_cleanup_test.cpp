/*
 * Drives the account cleanup client against a local HTTP server and checks the request bytes, the
 * returned text or error, and the structured log events. The fixture signs in, remembers the
 * account revision and passes it with calls made through strict, since the client refuses a call
 * whose revision is not current. Server answers come from a replaceable handler or, without one,
 * from a fixed JSON string. Strict calls return an error on failure, while live calls return the
 * raw text and record metrics. The last test decodes answers without a server.
 */
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "auth/session_fixture.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "net/http.h"
#include "smart_cleanup/account_client.h"
#include "smart_cleanup/wire.h"
#include "support/recording_session_metrics.h"

namespace parlino::smart_cleanup {
namespace {

using namespace std::chrono_literals;
using context::cleanup::CleanupContextCapture;
using context::cleanup::CleanupContextV1;
using context::cleanup::TextFragment;
using failure::VoiceFailure;
using nlohmann::json;
using output_mode::OutputMode;
using output_mode::OutputSelection;

// A missing field becomes a visible marker, so a comparison fails with a readable message instead
// of dereferencing null.
std::string field(const log::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v ? v->to_string() : "<absent>";
}

OutputSelection selection(OutputMode mode, std::optional<std::string> language = std::nullopt) {
  return OutputSelection{mode, std::move(language), std::nullopt};
}

CleanupContextV1 titled(std::string title) {
  CleanupContextV1 r;
  r.document.window_title = TextFragment{std::move(title), false, false};
  return r;
}

// Signed-in session plus a scripted server. Tests steer the cleanup answers through answer and
// answer_cleanup, then inspect what the server recorded.
class SmartCleanupTest : public auth::test_support::SessionTest {
 protected:
  SmartCleanupTest() {
    server.set_handler([this](const test::RecordedRequest& r) {
      // Token refresh and capabilities are answered before the lock is taken, so the mutex covers
      // just the cleanup answers and a scripted cleanup handler cannot hold up the other two.
      if (r.target == "/v1/auth/refresh") return token_reply("access-2", 1h);
      if (r.target == "/v1/voice/capabilities") return test::Reply::json(200, capabilities().dump());
      std::lock_guard lock(m);
      if (on_cleanup) return on_cleanup(r);
      return test::Reply::json(200, answer);
    });
    // The order matters: the revision is read after sign-in, because that is the account state the
    // calls must match, and the client is built last from the session and manager that now exist.
    open();
    sign_in();
    revision = manager->account_revision();
    client.emplace(*session, manager, 5000);
  }
  ~SmartCleanupTest() override {
    // The runtime stops before the handler is removed, and both happen before the members below
    // are destroyed. The handler captures this and uses the mutex, on_cleanup and answer, so it
    // must not outlive them.
    runtime->shutdown();
    server.reset_handler();
  }

  // The cleanup_profile entry is the policy that a selection with a custom or casual profile
  // depends on.
  static json capabilities() {
    return json{{"protocol", "parlino.voice.v1"},
                {"audio", {{"encoding", "pcm_s16le"}, {"sample_rate", 16000}, {"channels", 1}}},
                {"languages", {"en"}},
                {"max_languages", 3},
                {"hotwords", false},
                {"max_session_seconds", 600},
                {"cleanup_profile", {{"version", 1}, {"max_prompt_chars", 8000}}},
                {"recovery",
                 {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2}, {"cleanup_timeout_seconds", 0}}}};
  }

  // Runs the strict call to its end with the revision held in the fixture. A test that changes the
  // account must update that field first, or the next call fails with a sign-in error.
  Result<std::string> strict(std::string text, OutputSelection sel, std::optional<std::string> task_id = "task-1",
                             std::optional<CleanupContextCapture> capture = std::nullopt,
                             std::optional<CleanupContextPolicy> policy = std::nullopt,
                             std::optional<context::TargetContext> target = std::nullopt) {
    return run(client->process_strict_for_output_with_context_at_revision(
        std::move(text), std::move(sel), std::move(target), revision, std::move(task_id), std::move(capture),
        std::move(policy)));
  }

  // Filters the server's whole history, which also holds sign-in and capability traffic. The list
  // grows during a test, so a loop over several calls has to compare with an earlier count.
  std::vector<test::RecordedRequest> cleanup_requests() const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target == kSmartCleanupPath) out.push_back(r);
    return out;
  }

  // The server's answer to a cleanup request; replaced under `m`, which the server holds while it
  // runs, so that a replacement never destroys a handler still running.
  void answer_cleanup(std::function<test::Reply(const test::RecordedRequest&)> handler) {
    std::lock_guard lock(m);
    on_cleanup = std::move(handler);
  }

  std::mutex m;
  // While this is empty, cleanup requests get status 200 with the answer string below.
  std::function<test::Reply(const test::RecordedRequest&)> on_cleanup;
  std::string answer = R"({"text":"Hello there."})";
  std::uint64_t revision = 0;
  // Optional because the client cannot be built until the constructor body has opened the session
  // and signed in.
  std::optional<AccountSmartCleanupClient> client;
};

TEST_F(SmartCleanupTest, RequestsCarryTheirModeAndIdentifiers) {
  context::TargetContext target;
  // The body carries the file stem, editor, as app_name and the full path as process_name. The pid
  // does not appear in it.
  target.executable_path = "/usr/bin/editor";
  target.pid = 4242;
  auto frozen = CleanupContextCapture::from_snapshot(titled("notes"));
  // This capture has no snapshot. It is still sent, as an explicit null, which differs from
  // leaving the member out when there is no capture at all.
  auto pending = CleanupContextCapture::empty("pending", false);
  // A casual style needs the server's profile policy, which the capabilities answer carries.
  productivity::CleanupProfile casual{productivity::MessageStyle::Casual, productivity::CleanupMode::Cleanup, ""};
  OutputSelection with_profile = selection(OutputMode::CleanupTranslate, "de");
  with_profile.cleanup_profile = casual;
  const std::string context_json = context::cleanup::write_compact(titled("notes"));
  struct Case {
    OutputSelection sel;
    std::optional<CleanupContextCapture> capture;
    std::string answer;
    std::string body;
    std::string attachment_outcome;  // empty: no attachment log
  };
  // Bodies are compared as exact text, so member order counts: text, context, output_mode,
  // target_language, cleanup_context, cleanup_profile. Plain smart cleanup sends no output_mode.
  // Raw translation drops the context even though a capture is passed, and logs no attachment. The
  // spaces around the spoken text are sent unchanged.
  const std::vector<Case> cases = {
      {selection(OutputMode::SmartCleanup), std::nullopt, R"({"text":"Hello there."})",
       R"({"text":" hello there ","context":{"app_name":"editor","process_name":"/usr/bin/editor"}})", ""},
      {selection(OutputMode::RawTranslate, "en"), frozen,
       R"({"text":"Hello there.","output_mode":"raw_translate","target_language":"en"})",
       R"({"text":" hello there ","context":{"app_name":"editor","process_name":"/usr/bin/editor"},)"
       R"("output_mode":"raw_translate","target_language":"en"})",
       ""},
      {with_profile, frozen, R"({"text":"Hallo.","output_mode":"cleanup_translate","target_language":"de"})",
       R"({"text":" hello there ","context":{"app_name":"editor","process_name":"/usr/bin/editor"},)"
       R"("output_mode":"cleanup_translate","target_language":"de","cleanup_context":)" +
           context_json + R"(,"cleanup_profile":)" + json(casual).dump() + "}",
       "attached"},
      {selection(OutputMode::SmartCleanup), pending, R"({"text":"Hello there."})",
       R"({"text":" hello there ","context":{"app_name":"editor","process_name":"/usr/bin/editor"},)"
       R"("cleanup_context":null})",
       "omitted"},
  };
  for (const auto& c : cases) {
    const auto before = cleanup_requests().size();
    answer = c.answer;
    log::Capture logs("info");
    auto result = strict(" hello there ", c.sel, "task-1", c.capture, CleanupContextPolicy{1, 4096}, target);
    ASSERT_TRUE(result) << result.error().report();
    const auto requests = cleanup_requests();
    // Exactly one new request per case also rules out a hidden retry.
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, c.body);
    // One UUID serves as request id, idempotency key and x-request-id. Printing the parsed value
    // and getting the same string back shows that it was sent in canonical form.
    const std::string id = *r.header("X-Parlino-Request-Id");
    EXPECT_TRUE(Uuid::parse(id).has_value());
    EXPECT_EQ(id, Uuid::parse(id)->to_string());  // lower case
    EXPECT_EQ(*r.header("idempotency-key"), id);
    EXPECT_EQ(*r.header("x-request-id"), id);
    EXPECT_EQ(*r.header("X-Parlino-Trace-ID"), "task-1");
    const auto attached = logs.with_message("cleanup context HTTP attachment frozen");
    if (c.attachment_outcome.empty()) {
      EXPECT_TRUE(attached.empty());
    } else {
      ASSERT_EQ(attached.size(), 1u);
      EXPECT_EQ(field(attached[0], "outcome"), c.attachment_outcome);
      EXPECT_EQ(field(attached[0], "task_id"), "task-1");
      // The logged size is that of the compact context JSON alone, not of the whole body. A null
      // context counts as 0 bytes.
      EXPECT_EQ(field(attached[0], "payload_bytes"),
                c.attachment_outcome == "attached" ? std::to_string(context_json.size()) : "0");
    }
  }
  // Without a task id the request id is the trace id.
  ASSERT_TRUE(strict("hi", selection(OutputMode::SmartCleanup), std::nullopt));
  const auto last = cleanup_requests().back();
  EXPECT_EQ(*last.header("X-Parlino-Trace-ID"), *last.header("X-Parlino-Request-Id"));
}

// Raw mode returns its input with the outer spaces intact. The call still logs its link and its
// acceptance, with input_validation as the stage because it ends before anything is dispatched.
TEST_F(SmartCleanupTest, RawSendsNothingButIsAccepted) {
  log::Capture logs("info");
  EXPECT_EQ(strict(" as said ", selection(OutputMode::Raw)).value(), " as said ");
  EXPECT_TRUE(cleanup_requests().empty());
  const auto accepted = logs.with_message("cleanup response accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(field(accepted[0], "outcome"), "completed");
  EXPECT_EQ(field(accepted[0], "stage"), "input_validation");
  EXPECT_EQ(logs.with_message("cleanup request linked to its source operation").size(), 1u);
}

TEST_F(SmartCleanupTest, ARefusedTokenIsRefreshedOnce) {
  int calls = 0;
  // The first attempt gets a 401 and the second succeeds. Between them the client must fetch a new
  // token, and the fixture's refresh answer hands out access-2, which the second request has to
  // carry.
  answer_cleanup([&](const test::RecordedRequest&) {
    return ++calls == 1 ? test::Reply::json(401, R"({"detail":"expired"})") : test::Reply::json(200, answer);
  });
  EXPECT_EQ(strict("hello there", selection(OutputMode::SmartCleanup)).value(), "Hello there.");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(refresh_requests(), 1u);
  const auto requests = cleanup_requests();
  EXPECT_EQ(*requests[1].header("Authorization"), "Bearer access-2");
}

// Each case pairs one server answer with the expected result and the stage at which the decision
// is logged. An accepted answer reports response_plausibility.
TEST_F(SmartCleanupTest, AnswersAreChecked) {
  // Ten characters of input put the ordinary length limit at 3 * 10 + 64 = 94, so an answer of 94
  // characters passes and one of 95 is refused.
  const std::string n10 = "0123456789";
  OutputSelection custom = selection(OutputMode::SmartCleanup);
  // A custom prompt may lengthen the text freely, so the limit based on input length gives way to
  // a fixed one: 20000 characters pass and 20001 do not.
  custom.cleanup_profile =
      productivity::CleanupProfile{productivity::MessageStyle::Formal, productivity::CleanupMode::Custom, "Be brief."};
  struct Case {
    std::string what;
    OutputSelection sel;
    std::string answer;
    std::optional<VoiceFailure> failure;
    std::string stage;
    bool switch_account = false;
  };
  auto text_answer = [](std::string text) { return json{{"text", std::move(text)}}.dump(); };
  // A translation must echo its mode, whereas plain cleanup accepts an answer without one but
  // refuses a different one. The language must match byte for byte, so EN does not satisfy en. An
  // answer of mere whitespace counts as empty rather than invalid.
  const std::vector<Case> cases = {
      {"translation without mode", selection(OutputMode::RawTranslate, "en"), text_answer("Hi"),
       VoiceFailure::CleanupInvalid, "response_mode"},
      {"other mode", selection(OutputMode::SmartCleanup), R"({"text":"Hi","output_mode":"raw"})",
       VoiceFailure::CleanupInvalid, "response_mode"},
      {"language bytes differ", selection(OutputMode::RawTranslate, "en"),
       R"({"text":"Hi","output_mode":"raw_translate","target_language":"EN"})", VoiceFailure::CleanupInvalid,
       "response_language"},
      {"account switched", selection(OutputMode::SmartCleanup), text_answer("Hi"), VoiceFailure::SignInRequired,
       "response_account", true},
      {"blank", selection(OutputMode::SmartCleanup), text_answer(" \n "), VoiceFailure::CleanupEmpty,
       "response_empty"},
      {"3n+64", selection(OutputMode::SmartCleanup), text_answer(std::string(94, 'a')), std::nullopt,
       "response_plausibility"},
      {"3n+65", selection(OutputMode::SmartCleanup), text_answer(std::string(95, 'a')), VoiceFailure::CleanupInvalid,
       "response_plausibility"},
      {"custom 20000", custom, text_answer(std::string(20000, 'a')), std::nullopt, "response_plausibility"},
      {"custom 20001", custom, text_answer(std::string(20001, 'a')), VoiceFailure::CleanupInvalid,
       "response_plausibility"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer_cleanup([&](const test::RecordedRequest&) {
      // The revision moves while the request is in flight, so an otherwise good answer reaches a
      // client whose account state has changed. It must be discarded with a sign-in error instead
      // of being returned.
      if (c.switch_account) {
        manager->advance_account_revision();
        manager->advance_account_revision();
      }
      return test::Reply::json(200, c.answer);
    });
    log::Capture logs("info");
    auto result = strict(n10, c.sel);
    if (!c.failure) {
      ASSERT_TRUE(result) << result.error().report();
      EXPECT_EQ(*result, json::parse(c.answer).at("text"));
      EXPECT_EQ(field(logs.with_message("cleanup response accepted").at(0), "stage"), c.stage);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(failure::from_error(result.error(), VoiceFailure::Unknown), *c.failure) << result.error().report();
      const auto failed = logs.with_message("cleanup request failed at a recorded boundary");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(field(failed[0], "stage"), c.stage);
      EXPECT_EQ(field(failed[0], "failure"), failure::code(*c.failure));
    }
    // Picks up the revision left by the account switch. Without this, the cases after it would
    // fail the input check and never reach the server.
    revision = manager->account_revision();
  }
  // The custom profile needed the server's profile policy.
  std::size_t fetched = 0;
  for (const auto& r : server.requests()) fetched += r.target == "/v1/voice/capabilities";
  // Two of the cases use the custom profile, which accounts for the two fetches; the cases without
  // a profile add none.
  EXPECT_EQ(fetched, 2u);
}

// These calls bypass strict because the revision varies by case. The server must see no cleanup
// request, which shows that the checks run before any dispatch.
TEST_F(SmartCleanupTest, InputChecksComeFirst) {
  struct Case {
    std::string text;
    OutputSelection sel;
    std::uint64_t revision;
    std::string error;
  };
  // A revision one or two ahead of the current one is refused alike. Whitespace alone counts as no
  // speech, and a blank target language is treated like an absent one for both translating modes.
  const Case cases[] = {
      {"hi", selection(OutputMode::SmartCleanup), revision + 1, "sign_in_required"},
      {"hi", selection(OutputMode::SmartCleanup), revision + 2, "sign_in_required"},
      {" \t ", selection(OutputMode::SmartCleanup), revision, "no_speech"},
      {"hi", selection(OutputMode::RawTranslate, " "), revision, std::string(kChooseTargetLanguage)},
      {"hi", selection(OutputMode::CleanupTranslate), revision, std::string(kChooseTargetLanguage)},
  };
  for (const auto& c : cases) {
    auto result = run(client->process_strict_for_output_with_context_at_revision(c.text, c.sel, std::nullopt, c.revision,
                                                                                "t", std::nullopt, std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_TRUE(cleanup_requests().empty());
}

TEST_F(SmartCleanupTest, TheLivePathFallsBackToTheRawFinal) {
  // The error body carries its own failure code, stage, retry hint and provider status. These must
  // reach the diagnostic and the log, not just the HTTP status.
  answer_cleanup([](const test::RecordedRequest&) {
    return test::Reply::json(503, R"({"detail":{"code":"overloaded","message":"busy","failure_code":"llm_busy",)"
                                  R"("stage":"polish","retryable":true,"provider_status":"502"}})")
        .header("X-Parlino-Diagnostic-ID", "3f2b8c1e-0000-4000-8000-000000000001");
  });
  auto record = std::make_shared<test::RecordingSessionMetrics>();
  record->id = "session-7";
  diagnostics::SharedSessionMetrics metrics(record);
  log::Capture logs("info");
  // No task id is passed on this path. The log takes it from the metrics record, hence session-7
  // below.
  const auto outcome = run(client->process_with_metrics_for_output_and_context_at_revision(
      " raw words ", selection(OutputMode::SmartCleanup), metrics, std::nullopt, revision, std::nullopt, std::nullopt));
  // The fallback hands back the input untouched, including its outer spaces, so a failed cleanup
  // never costs the user the dictated words.
  EXPECT_EQ(outcome.text, " raw words ");
  EXPECT_TRUE(outcome.fell_back);
  ASSERT_TRUE(outcome.diagnostic);
  EXPECT_EQ(outcome.diagnostic->failure_code, "llm_busy");
  EXPECT_EQ(record->label_value("cleanup_source"), "client");
  EXPECT_EQ(record->label_value("cleanup_status"), "fallback");
  EXPECT_EQ(record->label_value("error_stage"), "cleanup");
  EXPECT_EQ(record->label_value("failure_code"), "llm_busy");
  EXPECT_TRUE(record->duration("client_clean_ms"));
  const auto warned = logs.with_message("smart cleanup failed; raw ASR final will be used");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  // The warning carries the general message, while the server's details go to the separate failure
  // event checked next.
  EXPECT_EQ(field(warned[0], "error"), kCleanupUnavailable);
  const auto failed = logs.with_message("cleanup request failed at a recorded boundary");
  ASSERT_EQ(failed.size(), 1u);
  // The server did answer, so this is a backend failure: the transport and I/O fields read none
  // and the OS error is 0 with os_error_available false. That flag tells a placeholder 0 from a
  // real code.
  const std::pair<std::string, std::string> expected[] = {
      {"task_id", "session-7"},         {"stage", "request_dispatch"},   {"outcome", "failed"},
      {"status", "503"},                {"code", "overloaded"},          {"error_class", "backend_http"},
      {"transport_error", "none"},      {"error_kind", "none"},          {"failure_code", "llm_busy"},
      {"failure_stage", "polish"},     {"failure_retryable", "true"},   {"provider_status", "502"},
      {"provider_error_class", "none"}, {"io_error_kind", "none"},       {"os_error_code", "0"},
      {"os_error_available", "false"},  {"operation", "voice_cleanup_http"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(field(failed[0], name), value) << name;
  EXPECT_EQ(field(failed[0], "failure"), failure::code(*outcome.failure));

  // Completed: the cleaned text and its label.
  answer_cleanup(nullptr);
  const auto cleaned = run(client->process_with_metrics_for_output_and_context_at_revision(
      "hello there", selection(OutputMode::SmartCleanup), metrics, std::nullopt, revision, std::nullopt, std::nullopt));
  EXPECT_EQ(cleaned.text, "Hello there.");
  EXPECT_FALSE(cleaned.fell_back);
  EXPECT_EQ(record->label_value("cleanup_status"), "completed");
}

TEST_F(SmartCleanupTest, TheFailureLogClassifiesTransportAndDecoding) {
  // The HTTP exchange succeeds and decoding fails. The event therefore reports status 0 instead of
  // 200, and an unspecified retry hint, which is distinct from false.
  answer_cleanup([](const test::RecordedRequest&) { return test::Reply::json(200, "not json"); });
  {
    log::Capture logs("info");
    ASSERT_FALSE(strict("hello", selection(OutputMode::SmartCleanup)));
    const auto e = logs.with_message("cleanup request failed at a recorded boundary").at(0);
    EXPECT_EQ(field(e, "stage"), "response_decode");
    EXPECT_EQ(field(e, "error_class"), "json");
    EXPECT_EQ(field(e, "error_kind"), "json_syntax");
    EXPECT_EQ(field(e, "status"), "0");
    EXPECT_EQ(field(e, "code"), "none");
    EXPECT_EQ(field(e, "failure_code"), "unknown");
    EXPECT_EQ(field(e, "failure_retryable"), "unspecified");
  }
  {
    // The log record and the errors are built by hand here, so the classification is tested
    // without depending on real network behaviour or waiting for a deadline.
    CleanupRequestLog request("task-x", "req-x");
    request.stage = "request_dispatch";
    request.completed = true;
    // The I/O error is the root cause and the HTTP error wraps it. The classifier must look
    // through the whole chain: curl and connect come from the outer layer, connection_refused and
    // the OS code from the inner one.
    const Error refused = Error(IoError{ECONNREFUSED})
                              .context(net::HttpError{net::HttpError::Kind::Connect, false, "connection refused"});
    // An elapsed deadline is classed as a timeout and leaves transport_error at none, so it is not
    // mistaken for a network failure.
    const Error deadline = Error(rt::Elapsed{5s}).context(VoiceFailure::Timeout);
    struct Case {
      const Error* error;
      std::vector<std::pair<std::string, std::string>> fields;
    };
    const Case cases[] = {
        {&refused,
         {{"error_class", "curl"}, {"transport_error", "connect"}, {"io_error_kind", "connection_refused"},
          {"os_error_code", std::to_string(ECONNREFUSED)}, {"os_error_available", "true"}, {"stage", "request_dispatch"}}},
        {&deadline, {{"error_class", "timeout"}, {"failure", "timeout"}, {"transport_error", "none"}}},
    };
    for (const auto& c : cases) {
      log::Capture logs("info");
      log_cleanup_failure(request, *c.error);
      const auto e = logs.with_message("cleanup request failed at a recorded boundary").at(0);
      for (const auto& [name, value] : c.fields) EXPECT_EQ(field(e, name), value) << name;
    }
  }
}

// Complements the hand-built error above with a real refused connection. The caller sees the same
// general message as for other unavailable cleanups, and the cause shows up in the log.
TEST_F(SmartCleanupTest, ARefusedConnectionIsATransportFailure) {
  test::RefusingPort refusing;
  auto connected = session->connect(refusing.base_url());
  ASSERT_TRUE(connected) << connected.error().report();
  AccountSmartCleanupClient offline{*session, *connected, 5000};
  log::Capture logs("info");
  // The second client has its own manager, so the revision must come from that one and not from
  // the fixture's.
  auto result = run(offline.process_strict_for_output_with_context_at_revision(
      "hello", selection(OutputMode::SmartCleanup), std::nullopt, (*connected)->account_revision(), "t", std::nullopt,
      std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kCleanupUnavailable);
  const auto e = logs.with_message("cleanup request failed at a recorded boundary").at(0);
  EXPECT_EQ(field(e, "error_class"), "curl");
  EXPECT_EQ(field(e, "transport_error"), "connect");
}

TEST_F(SmartCleanupTest, ADroppedLiveCallLogsAbortedOnce) {
  std::promise<void> arrived;
  std::atomic<bool> first{true};
  answer_cleanup([&](const test::RecordedRequest&) {
    // A promise can be fulfilled once, and a second set_value would throw. The flag guards against
    // that if another cleanup request reaches this handler.
    if (first.exchange(false)) arrived.set_value();
    auto reply = test::Reply::json(200, answer);
    // The delayed headers keep the call pending, so that the abort hits it in the middle of the
    // request.
    reply.delay_before_headers = 2s;
    return reply;
  });
  auto record = std::make_shared<test::RecordingSessionMetrics>();
  record->id = "session-9";
  log::Capture logs("info");
  auto handle = rt::spawn(client->process_with_metrics_for_output_and_context_at_revision(
      "hello", selection(OutputMode::SmartCleanup), diagnostics::SharedSessionMetrics(record), std::nullopt, revision,
      std::nullopt, std::nullopt));
  // Waiting until the server has the request pins the logged stage to request_dispatch. An earlier
  // abort could end the call in another stage.
  arrived.get_future().wait();
  handle.abort();
  // Drives the runtime once more before the logs are read, giving the aborted call the chance to
  // be dropped and logged.
  run(rt::advance(0s));
  const auto aborted = logs.with_message("cleanup request future was dropped before completion");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(field(aborted[0], "outcome"), "aborted");
  EXPECT_EQ(field(aborted[0], "stage"), "request_dispatch");
  EXPECT_EQ(field(aborted[0], "task_id"), "session-9");
  // A completed call never logs it.
  answer_cleanup(nullptr);
  ASSERT_TRUE(strict("hello there", selection(OutputMode::SmartCleanup)));
  // The capture still holds the event of the aborted call, so a count of one means that the
  // completed call added none.
  EXPECT_EQ(logs.with_message("cleanup request future was dropped before completion").size(), 1u);
}

TEST(SmartCleanupWireTest, AnswersDecode) {
  struct Case {
    std::string json;
    bool ok;
    std::optional<OutputMode> mode;
    std::optional<std::string> language;
  };
  // Unknown members are ignored and a null mode equals an absent one. An array is read by position
  // as text, mode, language, and its tail may be left out. Refused are a missing text, a repeated
  // key, an unknown mode and a text that is not a string.
  const Case cases[] = {
      {R"({"text":"a"})", true, std::nullopt, std::nullopt},
      {R"({"text":"a","extra":[1],"output_mode":null})", true, std::nullopt, std::nullopt},
      {R"({"text":"a","output_mode":"cleanup_translate","target_language":"de"})", true, OutputMode::CleanupTranslate,
       "de"},
      {R"(["a","raw_translate","en"])", true, OutputMode::RawTranslate, "en"},
      {R"(["a"])", true, std::nullopt, std::nullopt},
      {R"({"output_mode":"raw"})", false, {}, {}},
      {R"({"text":"a","text":"b"})", false, {}, {}},
      {R"({"text":"a","output_mode":"fancy"})", false, {}, {}},
      {R"({"text":1})", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = read_json_text(std::type_identity<SmartCleanupResponse>{}, c.json);
    // Refused inputs are done after this check; the value comparisons below need a decoded answer.
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (!r) continue;
    EXPECT_EQ(r->text, "a");
    EXPECT_EQ(r->output_mode, c.mode) << c.json;
    EXPECT_EQ(r->target_language, c.language) << c.json;
  }
  // A path without a usable stem still names the application.
  context::TargetContext root;
  root.executable_path = "/";
  EXPECT_EQ(SmartCleanupContext::of(root).app_name, "/");
  // With empty input the limit is 3 * 0 + 64 = 64, so 64 characters just pass. An empty result for
  // input that has text is not plausible.
  EXPECT_TRUE(cleaned_output_is_plausible("", std::string(64, 'x')));
  EXPECT_FALSE(cleaned_output_is_plausible("abc", ""));
}

}  // namespace
}  // namespace parlino::smart_cleanup
