// The toast page in WebKitGTK under the suite's private X server, driven by the transforms
// service: what it renders, the handoff, the expiry it asks for, and a suspension that keeps the
// time left. The page's state is read through a probe command it is told to call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/context.h"
#include "assets/asset_table.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_display.h"
#include "transforms_fixture.h"

namespace parlino::transforms::test {
namespace {

constexpr auto kBound = std::chrono::milliseconds(60s);  // a cold WebKit start under load takes seconds

struct Seen {
  std::string command;
  nlohmann::json args;
};

class ToastPageTest : public ::testing::Test {
 protected:
  ToastPageTest() : runtime(rt::Options{.worker_threads = 2}), current(runtime) {}
  ~ToastPageTest() override {
    shell.reset();
    runtime.shutdown();
    platform::install_secret_store(nullptr);
  }

  void SetUp() override {
    auto& display = parlino::test::gtk_test_display();
    if (!display.xvfb) GTEST_SKIP() << "no X server for the page test: " << display.why_not;
    quick_dock::capsule_slot::restore({});
    platform::install_secret_store(secrets);

    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_transforms_commands(*dispatcher);
    dispatcher->add("toast_probe", shell::Mode::Inline, [this](nlohmann::json state) {
      probes.push_back(std::move(state));
      return shell::CommandResult<void>();
    }, shell::arg<nlohmann::json>("state"));
    shell::Handlers handlers;
    handlers.invoke = [this](shell::Invocation& inv) {
      if (inv.command != "toast_probe") seen.push_back({inv.command, inv.args});
      return dispatcher->dispatch(inv);
    };
    handlers.page_load = [this](shell::Window& w, shell::PageLoadPhase phase) {
      if (w.label() == kToastLabel && phase == shell::PageLoadPhase::Finished) loaded = true;
    };
    shell::ShellConfig config;
    config.assets = &assets::web_assets();
    config.content_security_policy = app::build_context(assets::web_assets()).content_security_policy;
    auto created = shell::GtkShell::create(std::move(config), std::move(handlers));
    ASSERT_TRUE(created) << created.error().report();
    shell = std::move(*created);
    ASSERT_TRUE(shell->start());

    std::shared_ptr<auth::AuthManager> account;
    service.emplace(TransformsService::create(shell->app(), std::make_shared<parlino::test::FakeProductivity>(),
                                              signed_in_session(*secrets, account)));
    ASSERT_TRUE(shell->app().manage(std::make_shared<TransformsService>(*service)));
    ASSERT_TRUE(service->toast_window());
    ASSERT_TRUE(shell->run_until([&] { return loaded; }, kBound)) << "the toast page did not load";
    // WebKit runs the page of a window created hidden only once the window is first shown.
    auto window = *shell->app().window(kToastLabel);
    ASSERT_TRUE(window.show());
    ASSERT_TRUE(probe_until([](const nlohmann::json& s) { return s["ready"] == "complete" && s["icons"] == 2; }));
    ASSERT_TRUE(window.hide());
  }

  // The page's state now: the label, the card's classes, the Undo button and the ring.
  nlohmann::json probe() {
    const auto before = probes.size();
    auto window = shell->app().window(kToastLabel);
    EXPECT_TRUE(window->eval(
        "(() => { const card = document.querySelector('[data-rewrite-card]');"
        " window.__PARLINO__.invoke('toast_probe', {state: {"
        " label: document.querySelector('[data-rewrite-label]').textContent,"
        " shown: card.classList.contains('shown'), notice: card.classList.contains('notice'),"
        " undoHidden: document.querySelector('[data-rewrite-undo]').hidden,"
        " icons: document.querySelectorAll('[data-ui-icon] svg').length, ready: document.readyState,"
        " progress: parseFloat(document.querySelector('[data-rewrite-ring]').style.strokeDashoffset) || 0}}); })();"));
    EXPECT_TRUE(shell->run_until([&] { return probes.size() > before; }, kBound));
    return probes.size() > before ? probes.back() : nlohmann::json();
  }
  // Probes until the page's state satisfies `holds`.
  bool probe_until(const std::function<bool(const nlohmann::json&)>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds(probe())) return true;
      (void)shell->run_until([] { return false; }, 20ms);
    }
    return false;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& s : seen)
      if (s.command.starts_with("rewrite_")) out.push_back(s.command);
    return out;
  }
  bool called(std::string_view command) const { return std::ranges::count(commands(), command) > 0; }

  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::shared_ptr<platform::sim::SimSecretStore> secrets = std::make_shared<platform::sim::SimSecretStore>();
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::GtkShell> shell;
  std::optional<TransformsService> service;
  std::vector<Seen> seen;
  std::vector<nlohmann::json> probes;
  bool loaded = false;
};

TEST_F(ToastPageTest, ADoneToastHandsOffRendersAndExpiresWithItsSession) {
  const auto session_id = service->begin_practice_processing();
  ASSERT_TRUE(service->show_toast(session_id, ToastKind::Done, std::nullopt, 1500ms, RewriteCapsule(shell->app(), session_id)));
  ASSERT_TRUE(shell->run_until([&] { return called("rewrite_capsule_handoff"); }, kBound));
  auto state = probe();
  EXPECT_EQ(state["label"], "Rewritten");
  EXPECT_EQ(state["shown"], true);
  EXPECT_EQ(state["notice"], false);
  EXPECT_EQ(state["undoHidden"], false);

  ASSERT_TRUE(shell->run_until([&] { return called("rewrite_toast_expire"); }, kBound));
  auto toast_commands = commands();
  std::ranges::sort(toast_commands);
  EXPECT_EQ(toast_commands, (std::vector<std::string>{"rewrite_capsule_handoff", "rewrite_toast_expire"}));
  for (const auto& s : seen) {
    if (s.command.starts_with("rewrite_")) {
      EXPECT_EQ(s.args, (nlohmann::json{{"sessionId", session_id}})) << s.command;
    }
  }
  // The expiry hides the window 620 ms later and leaves the card collapsed. A hidden window runs no
  // script, so the card is read after showing the window again.
  auto window = *shell->app().window(kToastLabel);
  ASSERT_TRUE(shell->run_until([&] { return !window.is_visible().value_or(true); }, kBound));
  ASSERT_TRUE(window.show());
  EXPECT_TRUE(probe_until([](const nlohmann::json& s) { return s["shown"] == false; }));
  ASSERT_TRUE(window.hide());
}

TEST_F(ToastPageTest, ASuspendedNoticeKeepsTheTimeItHadLeft) {
  const auto session_id = service->begin_practice_processing();
  ASSERT_TRUE(service->show_toast(session_id, ToastKind::Notice, kNoSelection, 60s, std::nullopt));
  ASSERT_TRUE(probe_until([](const nlohmann::json& s) { return s["progress"].get<double>() > 0; }));
  auto state = probe();
  EXPECT_EQ(state["label"], "Select text first");
  EXPECT_EQ(state["notice"], true);
  EXPECT_EQ(state["undoHidden"], true);

  (void)quick_dock::capsule_slot::exchange_voice_bar(true);
  service->press_down();
  ASSERT_TRUE(probe_until([](const nlohmann::json& s) { return s["shown"] == false; }));
  const double paused_at = probe()["progress"].get<double>();
  // A second of suspension: 1.67 of the ring's 100 units if the countdown ran on.
  (void)shell->run_until([] { return false; }, 1000ms);
  EXPECT_EQ(probe()["progress"].get<double>(), paused_at);

  (void)quick_dock::capsule_slot::exchange_voice_bar(false);
  service->lift();
  ASSERT_TRUE(probe_until([](const nlohmann::json& s) { return s["shown"] == true; }));
  EXPECT_LT(probe()["progress"].get<double>() - paused_at, 1.0);
  // Neither the notice nor its return hands off a processing capsule.
  EXPECT_FALSE(called("rewrite_capsule_handoff"));
  EXPECT_FALSE(called("rewrite_toast_expire"));
}

}  // namespace
}  // namespace parlino::transforms::test
