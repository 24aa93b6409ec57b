// The style example preview and the text rewrite: the body they send, the limits of texts,
// prompts and answers, request ids that are busy, and requests ended by an account change.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace parlino::productivity::test {
namespace {

using nlohmann::json;

// Leaves message_style, request_id and account_revision unset, so a test sets just the field it is
// about. The bodies expected below show that an unset style is sent as formal.
productivity_service::StyleExampleRequest preview(std::string text, std::string prompt = "Keep it short.") {
  productivity_service::StyleExampleRequest r;
  r.text = std::move(text);
  r.custom_cleanup_prompt = std::move(prompt);
  return r;
}

// Looks for the ProductivityFailure inside the error and gives its code. Without one it returns
// the whole report, so a failed comparison prints the underlying error.
std::string failure_code(const Error& e) {
  const auto* own = e.find<ProductivityFailure>();
  return own ? std::string(own->code) : e.report();
}

TEST_F(ToolkitServiceTest, TheBodiesCarryTheProfileInKeyOrder) {
  sign_in();
  cleanup_answer = "  Rewritten.\n";
  auto casual = preview(" hi ");
  casual.message_style = MessageStyle::Casual;
  EXPECT_EQ(run(service->preview_style_example(casual)).value(), "Rewritten.");
  EXPECT_EQ(run(service->preview_style_example(preview("hi"))).value(), "Rewritten.");
  const auto r = revision();
  EXPECT_TRUE(run(service->run_text_rewrite(r, "hi", "builtin:polish", std::nullopt, uuid(1))));
  EXPECT_TRUE(run(service->run_text_rewrite(r, "hi", "builtin:prompt_engineer", std::nullopt, uuid(2))));
  // Thirty-two hex digits without hyphens pass as a transform id. The prompt given with such an id
  // is sent as a custom cleanup prompt.
  EXPECT_TRUE(run(service->run_text_rewrite(r, "hi", "ABCDEF0000004000800000000000000A", "Make it rhyme.", uuid(3))));
  // Without a revision, a transform id or a request id: polish, no comparison, a new id.
  EXPECT_TRUE(run(service->run_text_rewrite(std::nullopt, "hi", std::nullopt, std::nullopt, std::nullopt)));
  // Pins the length of the built-in prompt, which is pasted unescaped into an expected body below.
  // A quote, backslash or line break added to it would need escaping there.
  EXPECT_EQ(productivity_service::kPromptEngineerPrompt.size(), 172u);
  // Compared as text, so a change in key order or spacing fails as well as a wrong value. The six
  // bodies stand in call order; the last call, with nothing given, yields the same body as
  // builtin:polish.
  EXPECT_EQ(
      cleanup_bodies(),
      (std::vector<std::string>{
          R"({"cleanup_profile":{"cleanup_mode":"custom","custom_cleanup_prompt":"Keep it short.","message_style":"casual"},"text":" hi "})",
          R"({"cleanup_profile":{"cleanup_mode":"custom","custom_cleanup_prompt":"Keep it short.","message_style":"formal"},"text":"hi"})",
          R"({"cleanup_profile":{"cleanup_mode":"cleanup","custom_cleanup_prompt":"","message_style":"formal"},"text":"hi"})",
          R"({"cleanup_profile":{"cleanup_mode":"custom","custom_cleanup_prompt":")" +
              std::string(productivity_service::kPromptEngineerPrompt) + R"(","message_style":"formal"},"text":"hi"})",
          R"({"cleanup_profile":{"cleanup_mode":"custom","custom_cleanup_prompt":"Make it rhyme.","message_style":"formal"},"text":"hi"})",
          R"({"cleanup_profile":{"cleanup_mode":"cleanup","custom_cleanup_prompt":"","message_style":"formal"},"text":"hi"})",
      }));
}

TEST_F(ToolkitServiceTest, TextsPromptsAndAnswersAreBoundedInCharacters) {
  sign_in();
  const auto r = revision();
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  // Each row goes through both the preview and the rewrite. They share their limits but name a
  // refused prompt differently: productivity_invalid_cleanup_profile for the preview,
  // productivity_invalid_transform for the rewrite.
  struct Case {
    std::string text;
    std::string prompt;
    std::string answer;
    std::string preview_code;  // "" for success
    std::string rewrite_code;
  };
  // The accented rows tell characters from bytes: 20000 of them take 40000 bytes and still pass.
  // The prompt holding a NUL is built with an explicit length of 3, since the literal alone would
  // end at "a".
  const Case cases[] = {
      {repeat(e_acute, 20000), "p", "ok", "", ""},
      {repeat(e_acute, 20001), "p", "ok", "productivity_invalid_text", "productivity_invalid_text"},
      {" \n\t", "p", "ok", "productivity_invalid_text", "productivity_invalid_text"},
      {"hi", repeat(e_acute, 8000), "ok", "", ""},
      {"hi", repeat(e_acute, 8001), "ok", "productivity_invalid_cleanup_profile", "productivity_invalid_transform"},
      {"hi", std::string("a\0b", 3), "ok", "productivity_invalid_cleanup_profile", "productivity_invalid_transform"},
      {"hi", "  ", "ok", "productivity_invalid_cleanup_profile", "productivity_invalid_transform"},
      {"hi", "p", repeat(e_acute, 100000), "", ""},
      {"hi", "p", repeat(e_acute, 100001), "productivity_invalid_response", "productivity_invalid_response"},
      {"hi", "p", " \n", "productivity_invalid_response", "productivity_invalid_response"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(++n);
    cleanup_answer = c.answer;
    const auto sent = cleanup_bodies().size();
    auto previewed = run(service->preview_style_example(preview(c.text, c.prompt)));
    EXPECT_EQ(previewed ? "" : failure_code(previewed.error()), c.preview_code);
    auto rewritten = run(service->run_text_rewrite(r, c.text, uuid(50), c.prompt, uuid(100 + n)));
    EXPECT_EQ(rewritten ? "" : failure_code(rewritten.error()), c.rewrite_code);
    // An invalid answer is found only after the request went out, so such a row still adds two
    // bodies, one per call. A refused text or prompt adds none.
    const bool refused_before_sending = c.preview_code != "" && c.preview_code != "productivity_invalid_response";
    EXPECT_EQ(cleanup_bodies().size(), sent + (refused_before_sending ? 0 : 2));
  }
  // Ids and transforms refused before anything is sent.
  const auto sent = cleanup_bodies().size();
  auto bad_id = preview("hi");
  bad_id.request_id = "not-a-uuid";
  EXPECT_EQ(failure_code(run(service->preview_style_example(bad_id)).error()), "productivity_invalid_id");
  auto stale = preview("hi");
  stale.account_revision = r + 2;
  EXPECT_EQ(failure_code(run(service->preview_style_example(stale)).error()), "productivity_account_changed");
  // Built-in ids are matched by letter case, must be known, and take no prompt of their own;
  // builtin:polish fails here just because one is given.
  for (const char* id : {"Builtin:polish", "builtin:other", "builtin:polish"}) {
    const std::optional<std::string> prompt =
        std::string_view(id) == "builtin:polish" ? std::optional<std::string>("p") : std::nullopt;
    EXPECT_EQ(failure_code(run(service->run_text_rewrite(r, "hi", id, prompt, uuid(300))).error()),
              "productivity_invalid_transform")
        << id;
  }
  EXPECT_EQ(cleanup_bodies().size(), sent);
}

TEST_F(ToolkitServiceTest, ABusyRequestIdIsRefusedUntilItsRequestEnds) {
  sign_in();
  delay_cleanup(1s);
  auto busy = preview("hi");
  // The braced form here and the plain form used below name the same request, so the busy check
  // must not depend on how an id is written.
  busy.request_id = "{" + uuid(7) + "}";
  auto first = rt::spawn(service->preview_style_example(busy));
  // Once the request has reached the server its id is surely taken. Without this wait the second
  // call could run first and be accepted.
  ASSERT_TRUE(wait_for_arrivals(1));
  auto second = preview("hi");
  second.request_id = uuid(7);
  EXPECT_EQ(failure_code(run(service->preview_style_example(second)).error()), "productivity_request_in_progress");
  auto other = preview("hi");
  other.request_id = uuid(8);
  auto side_by_side = rt::spawn(service->preview_style_example(other));
  EXPECT_TRUE(run(first.join()).value());
  EXPECT_TRUE(run(side_by_side.join()).value());
  EXPECT_TRUE(run(service->preview_style_example(second)));
}

TEST_F(ToolkitServiceTest, AnAccountChangeEndsARunningRequest) {
  sign_in();
  service->start();
  delay_cleanup(5s);
  // The same account: cancelled at once.
  auto same = rt::spawn(service->run_text_rewrite(revision(), "hi", "builtin:polish", std::nullopt, uuid(1)));
  // Counts cleanup bodies rather than arrivals, because the started service also runs its own
  // cycle, whose request could arrive first.
  ASSERT_TRUE(wait_for_arrivals([&] { return cleanup_bodies().size() == 1; }));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(headless->app().emit("accountchange", nullptr));
  EXPECT_EQ(failure_code(run(same.join()).value().error()), "productivity_request_cancelled");
  // The answer is delayed by 5s, so ending within 4s shows that the cancellation did not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s);
  // Another account: changed, even though the service answers.
  delay_cleanup(0ms);
  // The post stays held until the other account is signed in, so the answer can only come after
  // the switch.
  hold_posts(true);
  auto switched = rt::spawn(service->preview_style_example(preview("hi")));
  ASSERT_TRUE(wait_for_arrivals([&] { return cleanup_bodies().size() == 2; }));
  sign_in(std::string(64, 'b'));
  hold_posts(false);
  EXPECT_EQ(failure_code(run(switched.join()).value().error()), "productivity_account_changed");
  // The ids are free again.
  EXPECT_TRUE(run(service->run_text_rewrite(revision(), "hi", "builtin:polish", std::nullopt, uuid(1))));
}

}  // namespace
}  // namespace parlino::productivity::test
