// The shell's behaviours that the application relies on, run against both backends: the headless
// one, and the GTK one under a private Xvfb with a real page. A behaviour that only one backend has
// fails here.
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "assets/asset_table.h"
#include "core/log.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/headless/headless_shell.h"
#include "support/gtk_display.h"
#include "shell_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/x11_client.h"
#include "support/xvfb.h"

namespace parlino::assets {
const AssetTable& test_web_assets();
}

namespace parlino::shell {
namespace {

using namespace std::chrono_literals;
using Kind = WindowEvent::Kind;
constexpr auto kPumpBound = 60s;  // generous: a cold WebKit start under load takes seconds
// The configuration, the wait for loaded pages and the flush in received() all go through this
// list, so a label added here becomes a window that each of them expects.
const std::vector<std::string> kWindows{"main", "second"};

// A copy of what the handler saw, kept for checking after the event object is gone. The tests read
// focused only from Focused events and theme only from ThemeChanged events.
struct SeenWindowEvent {
  std::string label;
  Kind kind;
  bool focused = false;
  Theme theme = Theme::Light;
};

// What both backends share: the test's commands, its window-event handler and what they recorded.
struct Harness {
  // Guards what the commands and the window-event handler record. It is not recursive, and those
  // handlers run while the loop is being driven, so a test must not hold it across run_until.
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, Json>> page_events;  // label, event, payload
  // Filled only through test_answer_seen, which is how GtkBackend learns the outcome of a call
  // made by a page; the headless backend gets its answers from futures instead.
  std::map<int, Json> page_answers;                                      // id -> {ok, defined, value}
  std::set<std::string> loaded;
  std::vector<SeenWindowEvent> window_events;
  // A close request for one of these labels is prevented; "second" is absent, so its close goes
  // through.
  std::set<std::string> keep_open{"main"};
  std::vector<std::jthread> tasks;  // joined before the harness goes
  // Taken when the harness is built, so that must happen on the thread that drives the shell;
  // test_task_sum compares its own thread with it.
  std::thread::id main_thread = std::this_thread::get_id();
  std::shared_ptr<Dispatcher> dispatcher;

  Harness() {
    // Each job gets a thread of its own, so a Task command really does run off the main thread.
    dispatcher = std::make_shared<Dispatcher>([this](Job job) { tasks.emplace_back(std::move(job)); });
    dispatcher->add("test_inline_echo", Mode::Inline,
                    [](std::string text) { return CommandResult<std::string>("echo: " + text); }, arg<std::string>("text"));
    dispatcher->add("test_task_sum", Mode::Task,
                    [this](std::int64_t a, std::int64_t b) -> CommandResult<Json> {
                      return Json{{"sum", a + b}, {"off_main_thread", std::this_thread::get_id() != main_thread}};
                    },
                    arg<std::int64_t>("a"), arg<std::int64_t>("b"));
    dispatcher->add("test_task_fails", Mode::Task,
                    []() -> CommandResult<void> {
                      // The code "E1" and status 409 are repeated in the expected value of
                      // CommandsAreAnsweredOnceWithTheirResult, so the two must change together.
                      return std::unexpected(CommandError(locale::UiError{locale::LocalizedMessage("native.app.action_failed"), "E1", 409, {}}));
                    });
    dispatcher->add("test_task_nothing", Mode::Task, []() { return CommandResult<void>(); });
    // This command and the next two are called by the test page itself, to report what its script
    // saw back to the test.
    dispatcher->add("test_event_seen", Mode::Inline,
                    [this](std::string label, std::string event, Json payload) {
                      std::lock_guard lock(mutex);
                      page_events.emplace_back(label, event, payload);
                      return CommandResult<void>();
                    },
                    arg<std::string>("label"), arg<std::string>("event"), arg<Json>("payload"));
    dispatcher->add("test_answer_seen", Mode::Inline,
                    [this](std::int64_t id, bool ok, bool defined, Json value) {
                      std::lock_guard lock(mutex);
                      page_answers[int(id)] = Json{{"ok", ok}, {"defined", defined}, {"value", value}};
                      return CommandResult<void>();
                    },
                    arg<std::int64_t>("id"), arg<bool>("ok"), arg<bool>("defined"), arg<Json>("value"));
    dispatcher->add("test_page_loaded", Mode::Inline,
                    [this](std::string label) {
                      std::lock_guard lock(mutex);
                      // A set, so a page that loads twice counts once and cannot stand in for the
                      // other window's page.
                      loaded.insert(label);
                      return CommandResult<void>();
                    },
                    arg<std::string>("label"));
  }

  Handlers handlers() {
    Handlers h;
    // The handler holds its own reference to the dispatcher, while the window-event handler below
    // holds a bare pointer to the harness, so the harness must outlive the shell.
    h.invoke = [d = dispatcher](Invocation& inv) { return d->dispatch(inv); };
    h.window_event = [this](App&, Window& w, WindowEvent& e) {
      std::lock_guard lock(mutex);
      // The event is recorded before the decision to prevent it, so prevented closes are counted
      // as well.
      window_events.push_back({w.label(), e.kind, e.focused, e.theme});
      if (e.kind == Kind::CloseRequested && keep_open.contains(w.label())) e.prevent_close();
    };
    return h;
  }

  // Takes the lock itself and returns copies, so callers must not hold the mutex and may inspect
  // the result while new events arrive.
  std::vector<SeenWindowEvent> window_events_of(std::string_view label, Kind kind) {
    std::lock_guard lock(mutex);
    std::vector<SeenWindowEvent> out;
    for (const auto& e : window_events)
      if (e.label == label && e.kind == kind) out.push_back(e);
    return out;
  }
};

// Both backends start from this same configuration, so a difference in behaviour comes from the
// backend and not from its setup.
ShellConfig conformance_config() {
  ShellConfig c;
  for (const auto& label : kWindows) {
    auto w = test::window_options(label, "/conformance.html");
    w.title = label;  // the X client finds the window by it
    w.size = {320, 200};
    c.windows.push_back(w);
  }
  c.assets = &assets::test_web_assets();
  c.content_security_policy = "default-src 'self'; script-src 'self'";
  return c;
}

// One backend under test, driven as pages, the window manager and the desktop would drive it.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual App app() = 0;
  virtual bool run_until(const std::function<bool()>& done) = 0;
  // Invokes as the page of the window does; the answer: {ok, defined, value}, none on time-out.
  virtual std::optional<Json> invoke(std::string_view label, const std::string& command, const Json& args) = 0;
  // The events the page of the window received, in order, after every page has heard what was sent before.
  virtual std::vector<std::pair<std::string, Json>> received(std::string_view label) = 0;
  virtual void request_close(std::string_view label) = 0;  // the window manager's close button
  virtual void set_system_theme(Theme theme) = 0;
  // Invocations answered more than once or never (as far as the backend can tell).
  virtual std::size_t unbalanced_answers() = 0;
};

// Has no script engine: calls, close requests and theme changes go straight into the headless
// shell.
class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(Harness& h) : shell_(conformance_config(), h.handlers()) { EXPECT_TRUE(shell_.start()); }
  App app() override { return shell_.app(); }
  bool run_until(const std::function<bool()>& done) override { return shell_.pump_until(done, kPumpBound); }
  std::optional<Json> invoke(std::string_view label, const std::string& command, const Json& args) override {
    // Counted before the call, so an invocation that times out is still counted and shows up later
    // as unbalanced.
    ++invocations_;
    auto answer = shell_.invoke(label, command, args);
    if (!shell_.pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, kPumpBound)) return std::nullopt;
    auto a = answer.get();
    // There is no JavaScript undefined here, so "defined" is constant; only the GTK backend really
    // tests it.
    return Json{{"ok", a.ok}, {"defined", true}, {"value", a.value}};
  }
  std::vector<std::pair<std::string, Json>> received(std::string_view label) override {
    shell_.pump();
    std::vector<std::pair<std::string, Json>> out;
    // An event without a target was sent to all windows, so it belongs to each page's list.
    for (const auto& e : shell_.events())
      if (!e.target || *e.target == label) out.emplace_back(e.event, e.payload);
    return out;
  }
  void request_close(std::string_view label) override { shell_.window_event(label, WindowEvent(Kind::CloseRequested)); }
  void set_system_theme(Theme theme) override { shell_.set_system_theme(theme); }
  // The subtraction is unsigned: with 14 invocations and 13 answers it wraps to a huge number
  // instead of -1, which still fails the comparison with zero.
  std::size_t unbalanced_answers() override { return shell_.answers_given() - invocations_; }

 private:
  HeadlessShell shell_;
  std::size_t invocations_ = 0;
};

// GLib criticals in this process (WebKit's UI side included), counted while a GTK backend lives.
std::atomic<int> g_criticals{0};
// Counts and then passes the message on, so it still appears in the test's output. The counter is
// atomic because GLib may log from any thread.
void count_criticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & G_LOG_LEVEL_CRITICAL) ++g_criticals;
  g_log_default_handler(domain, level, message, nullptr);
}

class GtkBackend final : public Backend {
 public:
  // The counter is reset and the handler installed before the shell exists, so criticals during
  // start-up count too. The constructor then waits for both pages to load, because invoke() calls
  // a function that the page's script defines.
  GtkBackend(Harness& h, std::string display) : harness_(h), display_(std::move(display)) {
    g_criticals = 0;
    g_log_set_default_handler(count_criticals, nullptr);
    auto shell = GtkShell::create(conformance_config(), h.handlers());
    if (!shell) {
      ADD_FAILURE() << shell.error().report();
      return;
    }
    shell_ = std::move(*shell);
    EXPECT_TRUE(shell_->start());
    EXPECT_TRUE(run_until([&] {
      std::lock_guard lock(h.mutex);
      return h.loaded.size() == kWindows.size();
    })) << "the pages did not load";
  }
  // The shell goes first, while the counting handler is still installed. The theme setting belongs
  // to the whole process, so a test that turned it dark would otherwise affect the next one.
  ~GtkBackend() override {
    shell_.reset();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    g_log_set_default_handler(g_log_default_handler, nullptr);
  }
  App app() override { return shell_->app(); }
  bool run_until(const std::function<bool()>& done) override { return shell_->run_until(done, kPumpBound); }
  // The script call itself brings back no result. The id travels with it, the page reports the
  // outcome under that id through test_answer_seen, and the loop runs until the entry appears; on
  // time-out the result stays empty.
  std::optional<Json> invoke(std::string_view label, const std::string& command, const Json& args) override {
    const int id = next_id_++;
    auto window = app().window(label);
    if (!window || !window->eval(fmt::format("window.conformanceInvoke({}, {}, {});", id, Json(command).dump(), args.dump())))
      return std::nullopt;
    std::optional<Json> answer;
    run_until([&] {
      std::lock_guard lock(harness_.mutex);
      if (auto it = harness_.page_answers.find(id); it != harness_.page_answers.end()) answer = it->second;
      return answer.has_value();
    });
    return answer;
  }
  // Events reach the pages asynchronously, so a final "test:flush" with a fresh number is sent to
  // all of them, and the list is read once each page has reported it. The number tells this flush
  // from earlier ones, and flushes are left out of the result. Both windows must still be open,
  // since both have to report.
  std::vector<std::pair<std::string, Json>> received(std::string_view label) override {
    const int flush = next_id_++;
    EXPECT_TRUE(app().emit("test:flush", flush));
    auto flushed = [&](const std::string& window) {
      std::lock_guard lock(harness_.mutex);
      for (const auto& [l, event, payload] : harness_.page_events)
        if (l == window && event == "test:flush" && payload == flush) return true;
      return false;
    };
    EXPECT_TRUE(run_until([&] { return std::all_of(kWindows.begin(), kWindows.end(), flushed); }));
    std::lock_guard lock(harness_.mutex);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& [l, event, payload] : harness_.page_events)
      if (l == label && event != "test:flush") out.emplace_back(event, payload);
    return out;
  }
  // The request goes through the X server to the window with this title, which is why the
  // configuration sets each title to the label.
  void request_close(std::string_view label) override {
    shell_->sync_display();
    EXPECT_TRUE(parlino::test::request_window_close(display_, std::string(label))) << "no X window titled " << label;
    const std::size_t before = harness_.window_events_of(label, Kind::CloseRequested).size();
    // Waits for the count to grow rather than to be nonzero, so a second request for the same
    // window is waited for too.
    EXPECT_TRUE(run_until([&] { return harness_.window_events_of(label, Kind::CloseRequested).size() > before; }));
    shell_->sync_display();
  }
  void set_system_theme(Theme theme) override {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
  }
  // A page's promise settles once; a second answer to a freed reply shows as a GLib critical.
  std::size_t unbalanced_answers() override {
    shell_->sync_display();
    return std::size_t(g_criticals.load());
  }

 private:
  Harness& harness_;
  std::string display_;
  std::unique_ptr<GtkShell> shell_;
  int next_id_ = 1;
};

// Runs each test once per backend; the parameter is the backend's name. SetUp builds a fresh
// backend for every test, so windows closed in one test are open again in the next.
class ShellConformance : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // The environment is changed only if there is an X server, since otherwise the GTK tests are
    // skipped. It is kept for the whole suite and restored when env_ is deleted.
    if (parlino::test::gtk_test_display().xvfb) env_ = new parlino::test::ScopedEnv;
    if (env_) env_->set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");  // no resume watch
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (GetParam() == "headless") {
      backend_ = std::make_unique<HeadlessBackend>(harness_);
      return;
    }
    auto& display = parlino::test::gtk_test_display();
    if (!display.xvfb) GTEST_SKIP() << "no X server for the GTK backend: " << display.why_not;
    backend_ = std::make_unique<GtkBackend>(harness_, display.xvfb->display());
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no backend to ask.
    if (backend_) {
      // Checked after every test, so each one also verifies that its invocations got exactly one
      // answer.
      EXPECT_EQ(backend_->unbalanced_answers(), 0u) << "an invocation was answered twice or not at all";
    }
    backend_.reset();
  }

  Backend& b() { return *backend_; }

  Harness harness_;  // outlives the backend, whose pages call its commands
  std::unique_ptr<Backend> backend_;
  inline static parlino::test::ScopedEnv* env_ = nullptr;
};

TEST_P(ShellConformance, CommandsAreAnsweredOnceWithTheirResult) {
  // Starts capturing before the first call, so the check at the end covers the warnings of every
  // case.
  log::Capture capture("parlino_client::shell=warn");
  struct Case {
    std::string command;
    Json args;
    bool ok;
    Json value;  // a string "*": any text
  };
  const locale::UiError failure{locale::LocalizedMessage("native.app.action_failed"), "E1", 409, {}};
  // The fifth and sixth cases fail on their arguments, one missing and one a string where a number
  // is needed; the error text is left open there.
  const Case cases[] = {
      {"test_inline_echo", {{"text", "hi"}}, true, "echo: hi"},
      {"test_task_sum", {{"a", 2}, {"b", 40}}, true, {{"sum", 42}, {"off_main_thread", true}}},
      {"test_task_nothing", Json::object(), true, nullptr},
      {"test_task_fails", Json::object(), false, Json(nlohmann::json(failure))},
      {"test_inline_echo", Json::object(), false, "*"},
      {"test_task_sum", {{"a", "2"}, {"b", 40}}, false, "*"},
      {"test_unknown_cmd", Json::object(), false, command_not_found("test_unknown_cmd")},
  };
  for (const auto& c : cases)
    for (const auto& label : kWindows) {
      SCOPED_TRACE(c.command + " " + c.args.dump() + " in " + label);
      auto answer = b().invoke(label, c.command, c.args);
      ASSERT_TRUE(answer) << "never answered";
      EXPECT_EQ((*answer)["ok"], c.ok);
      // A command without a result must reach the page as null, as the test_task_nothing case
      // expects, and not as undefined.
      EXPECT_EQ((*answer)["defined"], true) << "the page was answered undefined";
      if (c.value == "*") {
        EXPECT_TRUE((*answer)["value"].is_string()) << answer->dump();
      } else {
        EXPECT_EQ((*answer)["value"], c.value);
      }
    }
  EXPECT_TRUE(capture.with_message("command ended without an answer").empty());
}

TEST_P(ShellConformance, EventsReachTheirPagesOnly) {
  App app = b().app();
  ASSERT_TRUE(app.emit_to("main", "test:one", Json{{"n", 1}}));
  ASSERT_TRUE(app.emit("test:all", Json{{"n", 2}}));
  ASSERT_TRUE(app.emit_to("second", "test:one", nullptr));
  EXPECT_FALSE(app.emit_to("nowhere", "test:one", nullptr)) << "a missing window is an error";
  using Received = std::vector<std::pair<std::string, Json>>;
  // The order matters: "main" gets its own event and then the broadcast, while "second" gets the
  // broadcast first because its own event was sent last.
  EXPECT_EQ(b().received("main"), (Received{{"test:one", {{"n", 1}}}, {"test:all", {{"n", 2}}}}));
  EXPECT_EQ(b().received("second"), (Received{{"test:all", {{"n", 2}}}, {"test:one", nullptr}}));
}

TEST_P(ShellConformance, CloseIsPreventedOrAllowedPerWindow) {
  App app = b().app();
  b().request_close("main");
  EXPECT_TRUE(app.window("main")) << "a prevented close keeps the window";
  // A failed query counts as not visible, so an error cannot pass the check.
  EXPECT_TRUE(app.window("main")->is_visible().value_or(false));
  EXPECT_TRUE(harness_.window_events_of("main", Kind::Destroyed).empty());
  auto answer = b().invoke("main", "test_inline_echo", {{"text", "still here"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["value"], "echo: still here") << "the page of a kept window stays usable";

  b().request_close("second");
  EXPECT_TRUE(b().run_until([&] { return !harness_.window_events_of("second", Kind::Destroyed).empty(); }));
  EXPECT_FALSE(app.window("second")) << "an allowed close destroys the window";
  // Exactly one request each: neither preventing nor allowing a close may raise the event again.
  EXPECT_EQ(harness_.window_events_of("main", Kind::CloseRequested).size(), 1u);
  EXPECT_EQ(harness_.window_events_of("second", Kind::CloseRequested).size(), 1u);
}

TEST_P(ShellConformance, FocusAndSystemThemeChangesAreReported) {
  App app = b().app();
  for (const auto& label : kWindows) {
    // The focus call is queued to run on the main thread's loop, so it takes effect only once
    // run_until turns that loop.
    ASSERT_TRUE(app.window(label)->queue_on_main([w = *app.window(label)]() mutable { (void)w.focus(); }));
    EXPECT_TRUE(b().run_until([&] {
      for (const auto& e : harness_.window_events_of(label, Kind::Focused))
        if (e.focused) return true;
      return false;
    })) << label << " never reported its focus";
    // The event and the window's own answer are waited for separately, so they need not change at
    // the same moment.
    EXPECT_TRUE(b().run_until([&] { return app.window(label)->is_focused().value_or(false); })) << label;
  }

  b().set_system_theme(Theme::Dark);
  for (const auto& label : kWindows) {
    EXPECT_TRUE(b().run_until([&] { return !harness_.window_events_of(label, Kind::ThemeChanged).empty(); }))
        << label << " never heard the theme change";
    const auto changes = harness_.window_events_of(label, Kind::ThemeChanged);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().theme, Theme::Dark);
    // The fallback is Light, so a failed query does not match Dark and fails the test.
    EXPECT_EQ(app.window(label)->theme().value_or(Theme::Light), Theme::Dark) << "a window following the system";
  }
}

TEST_P(ShellConformance, WindowsNeverLeaveTheApplicationOrigin) {
  Window main = *b().app().window("main");
  // Read before any navigation, so it shows the address that the window was opened with.
  const std::string before = main.url();
  for (auto url : {"https://example.com/", "file:///etc/passwd", "data:text/html,x"}) EXPECT_FALSE(main.navigate(url)) << url;
  EXPECT_TRUE(main.navigate("parlino-app://localhost/conformance.html"));
  EXPECT_EQ(before, "parlino-app://localhost/conformance.html");
}

// The parameter doubles as the suffix of the test's name, so a failure shows which backend it came
// from.
INSTANTIATE_TEST_SUITE_P(Backends, ShellConformance, ::testing::Values("headless", "gtk"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace parlino::shell
