// The application's own task commands called by a real page on the GTK backend under a private
// Xvfb: the page's promise settles once, with the command's real answer.
#include <map>
#include <mutex>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/desktop_state.h"
#include "assets/asset_table.h"
#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_display.h"
#include "shell_fixture.h"
#include "platform/sim/secret_store.h"
#include "support/history_fixture.h"
#include "support/http_server.h"

namespace parlino::assets {
const AssetTable& test_web_assets();
}

namespace parlino::shell {
namespace {

using namespace std::chrono_literals;

// Atomic because GLib calls the log handler on whichever thread logs.
std::atomic<int> g_criticals{0};
void count_criticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  // The level is a set of bits that can carry flags beside the severity, so it is tested with a
  // mask, not for equality.
  if (level & G_LOG_LEVEL_CRITICAL) ++g_criticals;
  g_log_default_handler(domain, level, message, nullptr);
}

// Runs the application's commands behind a real page. invoke() evaluates a call in the page under
// a fresh id, the page runs the command and reports the outcome through "test_answer_seen", and
// invoke() finds that report in `answers` by the id. The mutex guards `loaded` and `answers`,
// which the commands write and the waiting predicates read.
class TaskCommandsPageTest : public parlino::test::HistoryTest {
 protected:
  void SetUp() override {
    auto& display = parlino::test::gtk_test_display();
    // Skipping returns from here with `shell` still null, which TearDown() checks before using it.
    if (!display.xvfb) GTEST_SKIP() << "no X server for the GTK backend: " << display.why_not;
    store.emplace(open_store());

    auto dispatcher = std::make_shared<Dispatcher>(app::spawn_command_task);
    app::register_commands(*dispatcher);
    // The test page reports through these.
    dispatcher->add("test_answer_seen", Mode::Inline,
                    [this](std::int64_t id, bool ok, bool defined, Json value) {
                      std::lock_guard lock(mutex);
                      answers[int(id)] = Json{{"ok", ok}, {"defined", defined}, {"value", value}};
                      return CommandResult<void>();
                    },
                    arg<std::int64_t>("id"), arg<bool>("ok"), arg<bool>("defined"), arg<Json>("value"));
    dispatcher->add("test_page_loaded", Mode::Inline,
                    [this](std::string) {
                      std::lock_guard lock(mutex);
                      loaded = true;
                      return CommandResult<void>();
                    },
                    arg<std::string>("label"));
    // The page also reports events. They are accepted and dropped, as these tests do not look at
    // them.
    dispatcher->add("test_event_seen", Mode::Inline, [](std::string, std::string, Json) { return CommandResult<void>(); },
                    arg<std::string>("label"), arg<std::string>("event"), arg<Json>("payload"));

    ShellConfig config;
    auto window = test::window_options("main", "/conformance.html");
    window.size = {320, 200};
    config.windows.push_back(window);
    config.assets = &assets::test_web_assets();
    config.content_security_policy = "default-src 'self'; script-src 'self'";
    Handlers handlers;
    handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };

    // Counting starts before the shell exists, so criticals from its creation count as well.
    g_criticals = 0;
    g_log_set_default_handler(count_criticals, nullptr);
    auto created = GtkShell::create(std::move(config), std::move(handlers));
    ASSERT_TRUE(created) << created.error().report();
    shell = std::move(*created);
    // The state is registered before start(), because the page can call commands as soon as it has
    // loaded.
    ASSERT_TRUE(shell->app().manage(std::make_shared<app::DesktopState>(*store, "Parlino", "parlino")));
    // A signed-out account on the simulated secret store, as the set-up registers it.
    platform::install_secret_store(secrets);
    auto session = auth::SessionManager::create("parlino");
    ASSERT_TRUE(session) << session.error().report();
    auto manager = session->connect(server.base_url());
    ASSERT_TRUE(manager) << manager.error().report();
    ASSERT_TRUE(shell->app().manage(*manager));
    ASSERT_TRUE(shell->app().manage(std::make_shared<auth::SessionManager>(*session)));
    ASSERT_TRUE(shell->start());
    // Until the page has reported in, the function that invoke() calls may not be defined yet. The
    // predicate takes the lock anew at each check, so the reporting command can get it in between.
    ASSERT_TRUE(shell->run_until(
        [&] {
          std::lock_guard lock(mutex);
          return loaded;
        },
        60s))
        << "the page did not load";
  }
  void TearDown() override {
    if (shell) {
      shell->sync_display();
      EXPECT_EQ(g_criticals.load(), 0) << "a reply was answered twice or after it was freed";
      // The shell goes first, while the runtime and the store behind its commands still exist.
      shell.reset();
      g_log_set_default_handler(g_log_default_handler, nullptr);
    }
    // The workers are stopped before the fixture's members are destroyed, so no task is left to
    // use them.
    runtime.shutdown();
    // The installed store is process-wide and would otherwise carry over into later tests.
    platform::install_secret_store(nullptr);
  }

  // The page's settled answer {ok, defined, value}; none on time-out.
  std::optional<Json> invoke(const std::string& command, const Json& args) {
    const int id = next_id++;
    // Both values go in as JSON, which reads as JavaScript literals, so quotes in them stay
    // escaped. The first call in a test could read: window.conformanceInvoke(1, "ui_state",
    // {"limit":20,"offset":0});
    if (!shell->app().window("main")->eval(
            fmt::format("window.conformanceInvoke({}, {}, {});", id, Json(command).dump(), args.dump())))
      return std::nullopt;
    std::optional<Json> answer;
    // The result is not needed: on a time-out `answer` is simply still empty.
    shell->run_until(
        [&] {
          std::lock_guard lock(mutex);
          if (auto it = answers.find(id); it != answers.end()) answer = it->second;
          return answer.has_value();
        },
        60s);
    return answer;
  }

  std::shared_ptr<platform::sim::SimSecretStore> secrets = std::make_shared<platform::sim::SimSecretStore>();
  parlino::test::HttpServer server;
  rt::Runtime runtime{rt::Options{.worker_threads = 2}};
  // Declared after the runtime it refers to, and therefore destroyed before it.
  rt::CurrentRuntime current{runtime};
  std::optional<history::HistoryStore> store;
  // TearDown() resets this explicitly. Left to member order, the mutex and the answers declared
  // below would be destroyed before the shell whose commands write to them.
  std::unique_ptr<GtkShell> shell;
  std::mutex mutex;
  bool loaded = false;
  std::map<int, Json> answers;
  int next_id = 1;
};

TEST_F(TaskCommandsPageTest, StateAndSettingsUpdateAnswerThePageWithTheirResults) {
  auto state = invoke("ui_state", {{"limit", 20}, {"offset", 0}});
  ASSERT_TRUE(state) << "never answered";
  // Tells a real result from a promise that settled with undefined, which would otherwise count as
  // an answer.
  EXPECT_EQ((*state)["defined"], true) << "the page was answered undefined";
  ASSERT_EQ((*state)["ok"], true) << state->dump();
  EXPECT_EQ((*state)["value"]["page"]["limit"], 20);

  auto updated = invoke("ui_update_settings", {{"payload", {{"appearance", "dark"}}}});
  ASSERT_TRUE(updated) << "never answered";
  ASSERT_EQ((*updated)["ok"], true) << updated->dump();
  EXPECT_EQ((*updated)["value"]["persisted"], true);
  EXPECT_EQ((*updated)["value"]["settings"]["appearance"], "dark");
  // Read from the store directly, so the check does not rest on the command's own word that the
  // setting was saved.
  EXPECT_EQ(setting(*store, "appearance"), "dark");

  // A limit of 0 is refused, and the page's promise must still settle, with ok false and an error
  // that carries an id.
  auto refused = invoke("ui_state", {{"limit", 0}, {"offset", 0}});
  ASSERT_TRUE(refused) << "never answered";
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["value"]["id"], "native.app.action_failed");
}

TEST_F(TaskCommandsPageTest, AnAnswersMembersReachThePageInTheOrderTheyWereSet) {
  // The microphone test's snapshot, set in this order and sent back by the page as it read it.
  auto status = invoke("microphone_test_status", Json::object());
  ASSERT_TRUE(status) << "never answered";
  ASSERT_EQ((*status)["ok"], true) << status->dump();
  std::vector<std::string> keys;
  for (const auto& member : (*status)["value"].items()) keys.push_back(member.key());
  // The order is not alphabetical, which would start with "active" and put "error" before
  // "error_descriptor". A container that sorts its keys anywhere on the way would therefore fail
  // this.
  EXPECT_EQ(keys, (std::vector<std::string>{"error_descriptor", "active", "level", "device", "error"}));
}

}  // namespace
}  // namespace parlino::shell
