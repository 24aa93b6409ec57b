// The learned-term notice end to end on a headless shell: the queueing gate, the window built
// once and hidden, the page's ready call, validation against the loopback account service, the
// timer step's show, suspend, resume and withdrawal, the capsule press, the three commands and
// the window's end when idle. Steps are driven by hand; the timer itself is checked on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/commands/commands.h"
#include "app/commands/dictionary_notice_commands.h"
#include "app/windows/dictionary_notice_window.h"
#include "dictionary/dictionary_fixture.h"
#include "keyboard/state.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::dictionary_notice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using parlino::test::RecordedRequest;
using parlino::test::Reply;

constexpr std::string_view kLabel = "dictionary-notice";

// The activation id is derived from the entry id ("e1" gives "a-e1"), so entries with different
// ids never look like the same activation.
json learned_entry(std::string id = "e1", std::uint64_t version = 3) {
  return json{{"id", id},           {"term", "Kyoto"}, {"zone", "hot"},  {"activation_id", "a-" + id},
              {"activation_kind", "auto_learned"},     {"activation_version", version},
              {"version", version}, {"can_undo", true}};
}

// Wires the dispatcher, headless shell, loopback service, dictionary client and notice service
// together as the application's managed state. No timer runs here: a test calls step() for each
// tick and pumps the shell itself. Requests are answered on the server's thread, so what a test
// changes for them goes through service_mutex.
class NoticeWindowTest : public dictionary::test::DictionaryTest {
 protected:
  NoticeWindowTest() {
    // The capsule slot is set through free functions and does not belong to the fixture, so a busy
    // state left by an earlier test is cleared first.
    quick_dock::capsule_slot::restore({});
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_dictionary_notice_commands(*dispatcher);
    shell::Handlers handlers;
    // The handler holds its own reference to the dispatcher, while the page-load handler below
    // captures this and depends on the fixture's members.
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    // Counts page loads that start in the notice window, which is how a test tells one build from
    // two.
    handlers.page_load = [this](shell::Window& w, shell::PageLoadPhase phase) {
      if (w.label() == kLabel && phase == shell::PageLoadPhase::Started) ++builds;
    };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    auto started = headless->start();
    EXPECT_TRUE(started) << started.error().report();
    // One monitor at scale 2, so the heights that the resize test sends come back doubled in
    // physical pixels.
    headless->set_monitors({shell::Monitor{{0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 2}}, 0);

    serve([this](const RecordedRequest& r) {
      if (r.target == "/v1/me") return Reply::json(200, R"({"id":"u1"})");
      // Must be tested before the general prefix below, which also matches this path and would
      // answer it with the entry.
      if (r.target == "/v1/dictionary/settings/current")
        return Reply::json(200, R"({"cloud_learning_enabled":true,"generation":2})");
      if (r.target.starts_with("/v1/dictionary/")) {
        std::function<void()> during;
        std::string body;
        {
          // The hook and the body are copied under the lock, and the hook runs after its release,
          // so it may take its time or lock service_mutex itself. As the body is copied first, the
          // hook cannot change the answer being sent.
          std::lock_guard lock(service_mutex);
          during = on_get;
          body = service_entry.dump();
        }
        if (during) during();
        return Reply::json(200, body);
      }
      return Reply::json(404, "{}");
    });
    // Gives the client its account, u1, before the copy is made and the revision is read; the
    // queue accepts entries for that account and revision alone.
    EXPECT_TRUE(run(client->sync_account_settings()));
    // The application manages this very object, so a test can switch the signed-in account through
    // shared and the notice service sees it at its next step.
    shared = std::make_shared<dictionary::DictionaryClient>(*client);
    (void)app().manage(shared);
    // One object is managed under two types, NoticeService and NoticeRuntime, so a lookup by
    // either reaches the same state.
    notices = std::make_shared<NoticeService>(app(), app::dictionary_notice_port(app()));
    (void)app().manage(notices);
    (void)app().manage(std::shared_ptr<NoticeRuntime>(notices));
    revision = shared->account_revision();
  }
  // The shell goes first because its page-load handler uses this. Left to the reverse order of
  // declaration, builds would be destroyed before the shell that may still count into it.
  ~NoticeWindowTest() override { headless.reset(); }

  shell::App app() { return headless->app(); }
  // The answer is a future that is fulfilled while the shell is pumped, so it is polled with a
  // zero wait between pumps. Calling get() straight away would block the thread that does the
  // pumping.
  shell::Answer invoke(std::string command, json args, std::string label = std::string(kLabel)) {
    auto answer = headless->invoke(label, std::move(command), std::move(args));
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }
  bool window_exists() { return app().window(kLabel).has_value(); }
  std::optional<shell::HeadlessWindowRecord> record() { return headless->record(kLabel); }
  // The notice events to the pages, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : headless->events())
      if (e.event.starts_with("dictionary-")) out.push_back(e.event);
    return out;
  }
  bool saw(std::string_view event) {
    auto all = events();
    return std::ranges::find(all, event) != all.end();
  }
  // The prefix ends in "e" to match entry ids such as e1 and leave out the settings request, which
  // shares the path before it. Each comparison adds 0 or 1.
  std::size_t gets() {
    std::size_t n = 0;
    for (auto& r : sent()) n += r.method == "GET" && r.target.starts_with("/v1/dictionary/e");
    return n;
  }
  // Queues an entry and waits for its window, then reports the page ready.
  void queue_ready(json entry) {
    // The window has to exist before the ready call, since the command is sent under its label.
    dictionary_notice::queue(app(), "u1", revision, std::move(entry));
    ASSERT_TRUE(headless->pump_until([&] { return window_exists(); }));
    ASSERT_TRUE(invoke("dictionary_notice_ready", json::object()).ok);
  }
  // One timer step; a validation it starts is awaited until its outcome was applied.
  void step(bool input_recent = false) {
    // Where the tick starts no validation the condition already holds, so the wait ends without
    // one.
    notices->tick(input_recent);
    ASSERT_TRUE(headless->pump_until([&] { return !notices->snapshot().validating; }));
  }

  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<dictionary::DictionaryClient> shared;
  std::shared_ptr<NoticeService> notices;
  std::uint64_t revision = 0;
  std::atomic<int> builds{0};
  // Guards service_entry and on_get, which the test writes and the server's thread reads.
  std::mutex service_mutex;
  // Returned for whichever entry is asked for, so a test that validates another one has to replace
  // this first.
  json service_entry = learned_entry();
  std::function<void()> on_get;  // runs on the server's thread while a GET is answered
};

TEST_F(NoticeWindowTest, AValidatedEntryIsShownSuspendedResumedDismissedAndTheWindowEnds) {
  EXPECT_FALSE(notices->timer_gate()->active.load()) << "nothing to show: the timer sleeps";
  queue_ready(learned_entry());
  EXPECT_TRUE(notices->timer_gate()->active.load());
  // The window is built as soon as an entry is queued but stays hidden and cannot take focus;
  // nothing is shown before the validation.
  auto created = record();
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->visible);
  EXPECT_FALSE(created->options.focusable);
  EXPECT_TRUE(created->options.transparent);
  EXPECT_EQ(created->options.url, "/dictionary-notice.html");
  EXPECT_EQ(created->options.title, "Parlino Dictionary");

  step();
  EXPECT_EQ(gets(), 1u);
  // A first showing sends the resume event and then the notice itself. After a suspension resume
  // is the last event, with no notice following it.
  EXPECT_EQ(events(), (std::vector<std::string>{"dictionary-notice-resume", "dictionary-learning-notice"}));
  auto shown = headless->events().back().payload;
  EXPECT_EQ(shown["noticeId"], fmt::format("{}:1", revision));
  EXPECT_EQ(shown["entries"][0]["term"], "Kyoto");
  EXPECT_TRUE(record()->visible);
  EXPECT_TRUE(record()->overlay);
  EXPECT_FALSE(record()->focused);

  step(true);  // typing: hidden at once
  EXPECT_EQ(events().back(), "dictionary-notice-suspend");
  EXPECT_FALSE(record()->visible);
  step(true);
  EXPECT_EQ(gets(), 1u) << "nothing is validated while the user types";
  step();  // quiet again: validated anew, resumed under the same id
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(events().back(), "dictionary-notice-resume");
  EXPECT_TRUE(record()->visible);

  // No tick happens here: pumping the shell is enough to deliver the suspension.
  notices->press_down();  // the capsule takes the slot: suspended before any step
  headless->pump();
  EXPECT_EQ(events().back(), "dictionary-notice-suspend");
  EXPECT_FALSE(record()->visible);
  step();
  EXPECT_EQ(events().back(), "dictionary-notice-resume");

  EXPECT_TRUE(invoke("dictionary_notice_dismiss", {{"noticeId", "0:0"}}).ok) << "stale: success, nothing changes";
  EXPECT_TRUE(record()->visible);
  EXPECT_TRUE(invoke("dictionary_notice_dismiss", {{"noticeId", shown["noticeId"]}}).ok);
  EXPECT_FALSE(record()->visible);
  // Dismissing hides the window and leaves it in place. The next step destroys it with the gate
  // still open, and the step after that finds neither a window nor an entry and closes the gate.
  step();
  EXPECT_FALSE(window_exists()) << "idle: the window goes within one step";
  EXPECT_EQ(builds.load(), 1);
  EXPECT_TRUE(notices->timer_gate()->active.load());
  step();
  EXPECT_FALSE(notices->timer_gate()->active.load()) << "no window and nothing queued: the timer sleeps";

  queue_ready(learned_entry("e2"));  // a later entry builds it again, hidden, until ready
  EXPECT_TRUE(notices->timer_gate()->active.load());
  EXPECT_EQ(builds.load(), 2);
  EXPECT_FALSE(record()->visible);
}

TEST_F(NoticeWindowTest, TheQueueGateAndOneWindowForTwoEntries) {
  dictionary_notice::queue(app(), "u2", revision, learned_entry());          // another account
  dictionary_notice::queue(app(), "u1", revision + 1, learned_entry());      // another revision
  json manual = learned_entry();
  manual["activation_kind"] = "manual";
  dictionary_notice::queue(app(), "u1", revision, manual);
  // Pumped so that an entry let through by mistake would have had its chance to build a window
  // before its absence is checked.
  headless->pump();
  EXPECT_TRUE(notices->snapshot().queue.empty());
  EXPECT_FALSE(window_exists());

  dictionary_notice::queue(app(), "u1", revision, learned_entry("e1"));
  dictionary_notice::queue(app(), "u1", revision, learned_entry("e2"));
  ASSERT_TRUE(headless->pump_until([&] { return window_exists(); }));
  // Pumped once more after the window appears, so a second build for the second entry would be
  // counted.
  headless->pump();
  EXPECT_EQ(notices->snapshot().queue.size(), 2u);
  EXPECT_EQ(builds.load(), 1);

  step();
  EXPECT_EQ(gets(), 0u) << "no validation before the page is ready";

  // The capsule slot or a voice session counts as busy at the step.
  ASSERT_TRUE(invoke("dictionary_notice_ready", json::object()).ok);
  // The tick itself reports no recent input, so the capsule slot alone is what holds the queue
  // back.
  quick_dock::capsule_slot::restore({.voice_in_progress = true});
  step();
  EXPECT_EQ(gets(), 0u);
  quick_dock::capsule_slot::restore({});
}

TEST_F(NoticeWindowTest, AChangedEntryIsNotShownAndTheNextFollows) {
  queue_ready(learned_entry("e1"));
  dictionary_notice::queue(app(), "u1", revision, learned_entry("e2"));
  {
    std::lock_guard lock(service_mutex);
    // The queued copy still says that e1 can be undone. The validation goes by what the service
    // answers now, so e1 is dropped although it qualified when queued.
    service_entry = learned_entry("e1");
    service_entry["can_undo"] = false;  // undone on the service meanwhile
  }
  step();
  EXPECT_FALSE(saw("dictionary-learning-notice"));
  EXPECT_FALSE(notices->snapshot().current);
  {
    std::lock_guard lock(service_mutex);
    // Swapped between the two steps, as the service would otherwise answer the request for e2 with
    // the entry e1.
    service_entry = learned_entry("e2");
  }
  step();
  ASSERT_TRUE(saw("dictionary-learning-notice"));
  EXPECT_EQ(headless->events().back().payload["entries"][0]["id"], "e2");
}

TEST_F(NoticeWindowTest, AnAnswerAfterAResetChangesNothingAndNotificationsOffWithdraw) {
  queue_ready(learned_entry("e1"));
  {
    std::lock_guard lock(service_mutex);
    // The body was copied before this hook runs, so the service still answers with a good entry;
    // it is the reset that makes the answer count for nothing.
    on_get = [this] { notices->reset(); };  // the reset lands while the request runs
  }
  step();
  EXPECT_FALSE(saw("dictionary-learning-notice"));
  EXPECT_TRUE(notices->snapshot().idle());
  {
    std::lock_guard lock(service_mutex);
    // Left in place, the hook would reset the service again during the validation of e3.
    on_get = nullptr;
  }

  {
    std::lock_guard lock(service_mutex);
    service_entry = learned_entry("e3");
  }
  // With nothing queued this step fetches no entry; it removes the window left by the reset, so
  // queue_ready below has to build a new one.
  step();
  EXPECT_FALSE(window_exists()) << "idle after the dropped answer";
  queue_ready(learned_entry("e3"));
  step();
  ASSERT_TRUE(saw("dictionary-learning-notice"));
  shared->set_cached_account(std::string("u9"), true);  // the signed-in account is another one now
  // A withdrawal sends the reset event and destroys the window in one step, whereas a dismissed
  // notice keeps its hidden window until the following step.
  step();
  EXPECT_EQ(events().back(), "dictionary-notice-reset");
  EXPECT_FALSE(window_exists()) << "withdrawn and destroyed in the same step";
}

TEST_F(NoticeWindowTest, CommandsAnswerOnlyTheNoticeWindowAndBoundTheHeight) {
  queue_ready(learned_entry());
  for (std::string command : {"dictionary_notice_ready", "dictionary_notice_resize", "dictionary_notice_dismiss"}) {
    // One argument object serves all three commands, with a height inside the bounds, so the
    // refusal comes from the sending window and not from the values.
    auto refused = invoke(command, {{"height", 50}, {"noticeId", "x"}}, "main");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "学习提示命令仅适用于提示窗口") << command;
  }
  struct Case {
    json height;
    int physical;  // at scale 2
  };
  // Heights are held between 28 and 460 before scaling: 10 becomes 28 and so 56 pixels, 1000
  // becomes 460 and so 920, while 120.5 is within the bounds and gives 241. The width stays at
  // 560.
  for (const auto& c : {Case{10, 56}, Case{1000, 920}, Case{120.5, 241}}) {
    ASSERT_TRUE(invoke("dictionary_notice_resize", {{"height", c.height}}).ok) << c.height;
    EXPECT_EQ(record()->inner_size, (shell::Size{560, c.physical})) << c.height;
  }
  auto before = record()->inner_size;
  // A null, a text and an object are refused instead of being brought into the bounds, and the
  // size stays as it was.
  for (json bad : {json(nullptr), json("12"), json::object()}) {
    auto refused = invoke("dictionary_notice_resize", {{"height", bad}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "提示高度无效") << bad;
  }
  EXPECT_EQ(record()->inner_size, before);

  step();  // shown: a resize keeps the bottom edge
  ASSERT_TRUE(record()->visible);
  // Copied before the resize, as record() reports the window as it is at the time of the call.
  const auto at = *record()->position;
  const auto size = *record()->inner_size;
  ASSERT_TRUE(invoke("dictionary_notice_resize", {{"height", 100}}).ok);
  EXPECT_EQ(record()->inner_size->height, 200);
  // The bottom edge is y plus height. With an earlier height of 241 and a new one of 200, the top
  // has to move down by 41 pixels.
  EXPECT_EQ(record()->position->y + 200, at.y + size.height);
}

TEST(NoticeTimer, InputWithinTheQuietTimeCountsAsRecent) {
  // Time stands still unless advance() moves it, so the steps fall at exact multiples of 250 ms
  // after the gate opens.
  rt::Runtime runtime(rt::Options{.start_paused = true, .auto_advance = false});
  rt::CurrentRuntime current(runtime);
  std::mutex m;
  std::vector<bool> steps;
  bool refuse = false;
  auto gate = std::make_shared<TimerGate>();
  // The callback's result decides whether the timer goes on: true keeps it running, false ends it.
  auto handle = rt::spawn(notice_timer(
      [&](bool recent) {
        std::lock_guard lock(m);
        steps.push_back(recent);
        return !refuse;
      },
      gate));
  auto advance = [&](auto d) { runtime.block_on(rt::advance(d)); };
  auto taken = [&] {
    std::lock_guard lock(m);
    return steps.size();
  };
  advance(10s);
  EXPECT_EQ(taken(), 0u) << "a closed gate hands nothing over";
  gate->open();
  advance(250ms);
  keyboard::count_manual_input();
  advance(1250ms);  // seen at 500 ms; recent at 500 … 1,500 ms (1.0 s after); not at 1,750 ms
  advance(250ms);
  {
    std::lock_guard lock(m);
    // The entries stand for 250 ms (false), 500 to 1,500 ms in steps of 250 (five times true) and
    // 1,750 ms (false). The quiet second runs from the step that sees the input, not from the
    // input itself, and its end still counts as recent.
    EXPECT_EQ(steps, (std::vector<bool>{false, true, true, true, true, true, false}));
  }
  gate->active.store(false);
  advance(250ms);  // the sleep under way still ends in a step
  advance(5s);
  // The seven steps above and the one already under way when the gate closed.
  EXPECT_EQ(taken(), 8u) << "a closed gate stops the steps";
  keyboard::count_manual_input();  // made while closed: recent at the first step after it opens
  gate->open();
  advance(250ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(steps.size(), 9u);
    EXPECT_TRUE(steps.back());
    refuse = true;
  }
  // The callback records the step before it refuses, which makes ten; the second advance shows
  // that no eleventh follows.
  advance(250ms);
  advance(250ms);
  EXPECT_EQ(taken(), 10u) << "a refused hand-off ends the timer";
  EXPECT_TRUE(handle.is_finished());
}

}  // namespace
}  // namespace parlino::dictionary_notice
