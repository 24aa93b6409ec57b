/*
 * Commands are registered on a dispatcher and invoked through a headless shell, the way a page
 * would call them. The tests follow one invocation from the match on its name, through reading its
 * arguments and state, to the body and its single answer. Bodies run inline, on a thread started
 * by the fixture's job spawner, or as a runtime task, and the answer comes back through a future
 * that is ready once the shell has been pumped. Failures at each stage must still produce an
 * answer.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/wake_signal.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "shell_fixture.h"

namespace parlino::shell {
namespace {

struct Service {
  int value = 7;
};

struct Record {
  int width = 0;
};
// at() throws if "width" is missing, which the dispatcher must turn into an argument error naming
// the field.
void from_json(const Json& j, Record& r) { j.at("width").get_to(r.width); }

// A headless application whose only window is "main", with a dispatcher whose task commands
// run on threads of their own.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // The spawner counts jobs as well as running them, so tests can tell which commands went
    // through it.
    auto dispatcher = std::make_shared<Dispatcher>([this](Job job) {
      ++spawned;
      tasks.emplace_back([job = std::move(job)]() mutable { job(); });
    });
    this->dispatcher = dispatcher;
    Handlers handlers;
    // The handler captures the local shared_ptr rather than the fixture, so the shell keeps the
    // dispatcher alive by itself.
    handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
    shell = std::make_unique<HeadlessShell>(test::one_window(),
                                            std::move(handlers));
    EXPECT_TRUE(shell->start());
  }
  ~DispatcherTest() override {
    // Joined before any member is destroyed, since a running task may still use the shell, and
    // destroying a joinable std::thread ends the process.
    for (auto& t : tasks) t.join();
  }

  Answer call(std::string command, Json args = Json::object()) {
    auto future = invoke(std::move(command), std::move(args));
    EXPECT_TRUE(shell->pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
  }
  std::future<Answer> invoke(std::string command, Json args) { return shell->invoke("main", std::move(command), std::move(args)); }

  std::shared_ptr<Dispatcher> dispatcher;
  std::unique_ptr<HeadlessShell> shell;
  std::atomic<int> spawned{0};
  std::vector<std::thread> tasks;
};

TEST_F(DispatcherTest, NamesMatchByteForByteWithinEightToFortyBytes) {
  const std::string forty(40, 'x');
  dispatcher->add("ui_state", Mode::Inline, [] { return CommandResult<Json>(Json("state")); });
  dispatcher->add(forty, Mode::Inline, [] { return CommandResult<void>(); });

  EXPECT_EQ(call("ui_state").value, "state");
  EXPECT_TRUE(call(forty).ok);
  // Near misses of a registered name: other case, a trailing space, one byte short, one byte
  // changed. The rest are just outside the length limits, with 7, 41 and 0 bytes.
  for (const std::string& name : std::vector<std::string>{"UI_STATE", "ui_state ", "ui_stat", "ui_sta7e", std::string(7, 'x'), std::string(41, 'x'), ""}) {
    const Answer a = call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, command_not_found(name)) << name;
  }
  // The death test runs the call in a child process, so this test's own dispatcher is not
  // affected.
  EXPECT_DEATH(dispatcher->add("seven77", Mode::Inline, [] { return CommandResult<void>(); }), "outside 8 to 40");
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommandAndStopTheBody) {
  int runs = 0;
  dispatcher->add("ui_state_test", Mode::Inline,
                  [&](std::uint32_t limit, std::uint32_t offset) {
                    ++runs;
                    return CommandResult<Json>(Json{limit, offset});
                  },
                  arg<std::uint32_t>("limit"), arg<std::uint32_t>("offset"));

  struct Case {
    Json args;
    std::string key;
  };
  // Covers missing, negative, fractional, null and mistyped values; 4294967296 is 2^32, one more
  // than a std::uint32_t can hold.
  const Case cases[] = {
      {{{"limit", 50}}, "offset"},
      {{{"limit", -1}, {"offset", 0}}, "limit"},
      {{{"limit", 1.5}, {"offset", 0}}, "limit"},
      {{{"limit", 4294967296ull}, {"offset", 0}}, "limit"},
      {{{"limit", "50"}, {"offset", "x"}}, "limit"},  // only the first failing argument is answered
      {{{"limit", 50}, {"offset", nullptr}}, "offset"},
      {Json::object(), "limit"},
  };
  for (const auto& c : cases) {
    const Answer a = call("ui_state_test", c.args);
    ASSERT_FALSE(a.ok) << c.args;
    ASSERT_TRUE(a.value.is_string()) << c.args;
    const auto text = a.value.get<std::string>();
    EXPECT_NE(text.find("`" + c.key + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("ui_state_test"), std::string::npos) << text;
  }
  // None of the refused calls may have reached the body, not even those where one argument was
  // good.
  EXPECT_EQ(runs, 0);
  // An argument that the command does not declare is ignored.
  const Answer ok = call("ui_state_test", {{"limit", 50}, {"offset", 0}, {"undeclared", true}});
  EXPECT_EQ(ok.value, Json({50, 0}));
}

TEST_F(DispatcherTest, OptionalArgumentsTakeNullAsNoValueAndJsonTakesNull) {
  std::vector<std::optional<std::uint64_t>> seen;
  dispatcher->add("dictionary_activate", Mode::Inline,
                  [&](std::string id, std::optional<std::uint64_t> version) {
                    seen.push_back(version);
                    return CommandResult<std::string>(id);
                  },
                  arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"));
  dispatcher->add("ui_alt_key_diagnostic", Mode::Inline, [](Json event) { return CommandResult<Json>(event); },
                  arg<Json>("event"));
  dispatcher->add("voice_bar_surface_finished", Mode::Inline,
                  [](UuidText id, Record r) { return CommandResult<Json>(Json{id.text, r.width}); },
                  arg<UuidText>("requestId"), arg<Record>("layout"));

  EXPECT_TRUE(call("dictionary_activate", {{"id", "t"}, {"expectedVersion", nullptr}}).ok);
  EXPECT_TRUE(call("dictionary_activate", {{"id", "t"}}).ok);
  EXPECT_TRUE(call("dictionary_activate", {{"id", "t"}, {"expectedVersion", 3}}).ok);
  // An explicit null and a missing key both arrive as nullopt, and only the third call carries a
  // value.
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt, 3}));
  // Optional excuses absence, not a bad value: -1 does not fit an unsigned type and is refused.
  const Answer negative = call("dictionary_activate", {{"id", "t"}, {"expectedVersion", -1}});
  EXPECT_NE(negative.value.get<std::string>().find("`expectedVersion`"), std::string::npos);

  EXPECT_EQ(call("ui_alt_key_diagnostic", {{"event", nullptr}}).value, nullptr);
  // A Json argument accepts null as a value, but the key itself must be there.
  EXPECT_FALSE(call("ui_alt_key_diagnostic", Json::object()).ok);

  const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
  EXPECT_EQ(call("voice_bar_surface_finished", {{"requestId", uuid}, {"layout", {{"width", 3}}}}).value, Json({uuid, 3}));
  // The first input has the UUID without its hyphens, the second a layout without "width"; each
  // error must name its own argument.
  for (const Json& bad : {Json{{"requestId", "123e4567e89b42d3a456426614174000"}, {"layout", {{"width", 3}}}},
                          Json{{"requestId", uuid}, {"layout", {{"height", 3}}}}}) {
    const Answer a = call("voice_bar_surface_finished", bad);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find(bad["requestId"] == uuid ? "`layout`" : "`requestId`"), std::string::npos)
        << a.value;
  }
}

TEST_F(DispatcherTest, MissingStateFailsUntilRegistered) {
  dispatcher->add("ui_output_settings", Mode::Task, [](std::shared_ptr<Service> s) { return CommandResult<int>(s->value); },
                  state<Service>("state"));
  const Answer before = call("ui_output_settings");
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.value, "state not managed for field `state` on command `ui_output_settings`");
  // State is looked up at each call, so registering it after the command was added is enough.
  shell->app().manage(std::make_shared<Service>());
  EXPECT_EQ(call("ui_output_settings").value, 7);
}

TEST_F(DispatcherTest, EveryMatchedInvocationIsAnsweredExactlyOnce) {
  const locale::UiError ui{locale::LocalizedMessage("native.app.action_failed"), "some_code", 503, std::nullopt};
  for (Mode mode : {Mode::Inline, Mode::Task}) {
    // Each body is registered once per mode under its own name, which gives 8 commands.
    const std::string suffix = mode == Mode::Inline ? "_inline" : "_task";
    dispatcher->add("ok_command" + suffix, mode, [] { return CommandResult<void>(); });
    dispatcher->add("ui_error_cmd" + suffix, mode, [&] { return CommandResult<void>(std::unexpected(ui)); });
    dispatcher->add("text_error_cmd" + suffix, mode, [] { return CommandResult<void>(std::unexpected("plain")); });
    dispatcher->add("throwing_cmd" + suffix, mode, []() -> CommandResult<void> { throw std::runtime_error("boom"); });
  }
  std::vector<std::pair<std::string, std::future<Answer>>> pending;
  for (std::string suffix : {"_inline", "_task"})
    for (std::string name : {"ok_command", "ui_error_cmd", "text_error_cmd", "throwing_cmd"})
      pending.emplace_back(name + suffix, invoke(name + suffix, Json::object()));
  // With all tasks finished, one pump can deliver every outstanding answer.
  for (auto& t : tasks) t.join();
  // Cleared because the fixture's destructor joins whatever is left, and joining a thread twice
  // throws.
  tasks.clear();
  shell->pump();
  // Only the four Task commands go through the spawner; the inline ones run without it.
  EXPECT_EQ(spawned, 4);
  EXPECT_EQ(shell->answers_given(), pending.size());

  for (auto& [name, future] : pending) {
    const Answer a = future.get();
    if (name.starts_with("ok_command")) {
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.value, nullptr);
    } else if (name.starts_with("ui_error")) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, (Json{{"id", "native.app.action_failed"}, {"values", Json::object()}, {"code", "some_code"}, {"status", 503}}));
    } else if (name.starts_with("text_error")) {
      EXPECT_EQ(a.value, "plain");
    } else {
      // An exception thrown by a body becomes an error answer that carries its text, in both
      // modes.
      EXPECT_FALSE(a.ok);
      EXPECT_NE(a.value.get<std::string>().find("boom"), std::string::npos) << name;
    }
  }
}

TEST_F(DispatcherTest, TaskDroppedByTheRuntimeStillAnswers) {
  // The job is destroyed without being run, so the answer can come only from its destruction.
  auto dropping = std::make_shared<Dispatcher>([](Job) {});  // a runtime that has shut down
  dropping->add("dropped_task", Mode::Task, [] { return CommandResult<void>(); });
  Handlers handlers;
  handlers.invoke = [dropping](Invocation& inv) { return dropping->dispatch(inv); };
  HeadlessShell other(test::one_window(), std::move(handlers));
  ASSERT_TRUE(other.start());
  auto future = other.invoke("main", "dropped_task", Json::object());
  // Checked without pumping: the error must already be there when invoke returns.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(future.get().ok);
  EXPECT_EQ(other.answers_given(), 1u);
}

TEST(DeliverInvocation, PagesOfAnotherOriginCannotInvoke) {
  int runs = 0;
  Handlers handlers;
  // The handler would accept any call, so a refusal below must come from the origin check in front
  // of it.
  handlers.invoke = [&](Invocation& inv) {
    ++runs;
    inv.responder.resolve(nullptr);
    return true;
  };
  HeadlessShell shell(test::one_window(), handlers);
  ASSERT_TRUE(shell.start());
  auto window = *shell.app().window("main");
  EXPECT_FALSE(window.navigate("https://example.com/"));
  EXPECT_EQ(window.url(), "parlino-app://localhost/index.html");

  for (std::string_view page : {"https://example.com/index.html", "data:text/html,x", "about:blank",
                                "parlino-app://localhost.evil/index.html"}) {
    std::optional<Answer> answer;
    Invocation inv{"ui_state", Json::object(), window, shell.app(),
                   Responder("ui_state", [&](bool ok, AnswerValue v) { answer = Answer{ok, std::get<Json>(std::move(v)), std::nullopt}; })};
    // Called directly with the page's address, since the window itself refuses to navigate there.
    deliver_invocation(handlers, std::move(inv), page);
    ASSERT_TRUE(answer) << page;
    EXPECT_FALSE(answer->ok) << page;
  }
  EXPECT_EQ(runs, 0);
  // The same command from the window's own page succeeds, so the refusals above were not caused by
  // the command.
  EXPECT_TRUE(shell.invoke("main", "ui_state", Json::object()).get().ok);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace parlino::shell

namespace parlino::shell {
namespace {

// An async body runs as a task of the runtime, not through the job spawner; one that shutdown drops
// still answers, with an error.
TEST_F(DispatcherTest, AsyncBodiesRunAsRuntimeTasksAndAnswerOnceAlsoWhenDropped) {
  auto runtime = std::make_unique<rt::Runtime>(rt::Options{.worker_threads = 2});
  // Declared after the runtime, so it is destroyed before the runtime it refers to.
  rt::CurrentRuntime current(*runtime);
  auto gate = std::make_shared<rt::WakeSignal>();
  dispatcher->add("async_double", Mode::Async,
                  [](std::uint32_t n) -> rt::Task<CommandResult<std::uint32_t>> { co_return n * 2; },
                  arg<std::uint32_t>("n"));
  // Nobody signals the gate, so this body can end only when the runtime drops it.
  dispatcher->add("async_forever", Mode::Async, [gate]() -> rt::Task<CommandResult<void>> {
    co_await gate->wait();
    co_return CommandResult<void>();
  });
  const auto doubled = call("async_double", Json{{"n", 21}});
  EXPECT_TRUE(doubled.ok);
  EXPECT_EQ(doubled.value, 42);
  const auto unreadable = call("async_double", Json{{"n", "x"}});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_TRUE(unreadable.value.get<std::string>().starts_with("invalid args `n` for command `async_double`"));
  // Neither the completed call nor the refused one used the job spawner.
  EXPECT_EQ(spawned.load(), 0);

  auto waiting = invoke("async_forever", Json::object());
  runtime->shutdown();
  // The page still gets its answer after shutdown, and it is an error because the body never
  // finished.
  ASSERT_TRUE(shell->pump_until([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(waiting.get().ok);
}

}  // namespace
}  // namespace parlino::shell
