// The notice page in WebKitGTK under the suite's private X server: a window built hidden runs its
// page, which reports ready without ever being shown; the first Show then brings the window up
// and the page renders the term. The page's state is read through a probe command.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/context.h"
#include "app/dictionary_notice_commands.h"
#include "app/dictionary_notice_window.h"
#include "assets/asset_table.h"
#include "core/runtime.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk_display.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::dictionary_notice {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = std::chrono::milliseconds(60s);  // a cold WebKit start under load takes seconds

class NoticePageTest : public ::testing::Test {
 protected:
  NoticePageTest() : runtime(rt::Options{.worker_threads = 2}), current(runtime) {}
  ~NoticePageTest() override {
    shell.reset();
    runtime.shutdown();
  }

  void SetUp() override {
    auto& display = shell::test::gtk_test_display();
    if (!display.xvfb) GTEST_SKIP() << "no X server for the page test: " << display.why_not;
    capsule_slot::restore({});
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_dictionary_notice_commands(*dispatcher);
    dispatcher->add("notice_probe", shell::Mode::Inline, [this](nlohmann::json state) {
      probes.push_back(std::move(state));
      return shell::CommandResult<void>();
    }, shell::arg<nlohmann::json>("state"));
    shell::Handlers handlers;
    handlers.invoke = [this](shell::Invocation& inv) {
      if (inv.command != "notice_probe") seen.push_back(inv.command);
      return dispatcher->dispatch(inv);
    };
    shell::ShellConfig config;
    config.assets = &assets::web_assets();
    config.content_security_policy = app::build_context(assets::web_assets()).content_security_policy;
    auto created = shell::GtkShell::create(std::move(config), std::move(handlers));
    ASSERT_TRUE(created) << created.error().report();
    shell = std::move(*created);
    ASSERT_TRUE(shell->start());
    notices = std::make_shared<NoticeService>(shell->app(), app::dictionary_notice_port(shell->app()));
    ASSERT_TRUE(shell->app().manage(notices));
  }

  nlohmann::json probe() {
    const auto before = probes.size();
    auto window = shell->app().window(kNoticeWindow);
    EXPECT_TRUE(window->eval(
        "(() => { const $ = (n) => document.querySelector(`[data-notice-${n}]`);"
        " window.__PARLINO__.invoke('notice_probe', {state: {hidden: $('card').hidden,"
        " term: $('term').textContent, title: $('title').textContent}}); })();"));
    EXPECT_TRUE(shell->run_until([&] { return probes.size() > before; }, kBound));
    return probes.size() > before ? probes.back() : nlohmann::json();
  }
  bool called(std::string_view command) const { return std::ranges::count(seen, command) > 0; }

  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::GtkShell> shell;
  std::shared_ptr<NoticeService> notices;
  std::vector<std::string> seen;
  std::vector<nlohmann::json> probes;
};

TEST_F(NoticePageTest, AHiddenWindowsPageReportsReadyAndTheFirstShowRendersTheTerm) {
  ASSERT_TRUE(app::ensure_dictionary_notice_window(shell->app()));
  auto window = *shell->app().window(kNoticeWindow);
  ASSERT_TRUE(shell->run_until([&] { return called("dictionary_notice_ready"); }, kBound))
      << "the page of the hidden window did not report ready";
  EXPECT_FALSE(window.is_visible().value_or(true));
  EXPECT_TRUE(notices->snapshot().ready);

  const nlohmann::json entry{{"id", "e1"}, {"term", "Kyoto"}, {"version", 3}, {"activation_id", "a1"},
                             {"activation_version", 3}};
  NoticeEffect show = NoticeEffect::only(NoticeEffect::Kind::Show);
  show.payload = notice_payload("4:1", "u1", 4, entry);
  app::render_dictionary_notice_effect(shell->app(), show);
  EXPECT_TRUE(window.is_visible().value_or(false));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  nlohmann::json state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = probe();
    if (state.value("hidden", true) == false) break;
    (void)shell->run_until([] { return false; }, 20ms);
  }
  EXPECT_EQ(state["hidden"], false);
  EXPECT_EQ(state["term"], "Kyoto");
  EXPECT_EQ(state["title"], "Learned a new term");
}

}  // namespace
}  // namespace parlino::dictionary_notice
