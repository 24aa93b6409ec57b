// A headless desktop over a real database in a private test data root: the application's
// command table on a real-time runtime, DesktopState, windows of the given labels, the simulated
// secret store and a loopback account service.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/desktop_state.h"
#include "app/shell_events.h"
#include "auth/auth_manager.h"
#include "auth/session_binding.h"
#include "auth/session_manager.h"
#include "shell/deep_link.h"
#include "core/runtime.h"
#include "platform/sim/menu_bar.h"
#include "platform/sim/secret_store.h"
#include "platform/sim/status_item.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "support/history_fixture.h"
#include "support/http_server.h"

namespace parlino::app::test {

class DesktopTest : public parlino::test::HistoryTest {
 protected:
  explicit DesktopTest(rt::Options options = {.worker_threads = 2})
      : runtime(std::make_unique<rt::Runtime>(options)), current(std::make_unique<rt::CurrentRuntime>(*runtime)) {
    platform::install_secret_store(secrets);
    platform::install_status_area(status_area);
    platform::install_menu_bar_host(menu_bar_host);
  }
  ~DesktopTest() override {
    shell::set_application_termination_handler(nullptr);  // a set-up may have installed one
    runtime->shutdown();
    platform::install_secret_store(nullptr);
    platform::install_status_area(nullptr);
    platform::install_menu_bar_host(nullptr);
  }

  // Builds the shell with one window per label and starts it (set-up as given, then Ready).
  void start(std::vector<std::string> labels = {"main"}, std::function<Result<void>(shell::App&)> setup = {}) {
    store.emplace(open_store());
    shell::ShellConfig config;
    for (auto& label : labels) {
      shell::WindowOptions w;
      w.label = label;
      w.url = "/index.html";
      config.windows.push_back(w);
    }
    dispatcher = std::make_shared<shell::Dispatcher>(spawn_command_task);
    register_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    handlers.setup = std::move(setup);
    handlers.shortcut = on_window_shortcut;
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    desktop = std::make_shared<DesktopState>(*store, "Parlino", "parlino");
    (void)app().manage(std::make_shared<shell::DeepLinks>(std::vector<std::string>{"parlino"}, launch_args));
    (void)app().manage(desktop);
    auto started = headless->start();
    ASSERT_TRUE(started) << started.error().report();
  }

  shell::App app() { return headless->app(); }

  // Leaves a signed-in session in the secret store, as an earlier run does.
  void store_signed_in_session(std::string refresh_token = "refresh-1") {
    auth::SessionBinding binding{.account_key = std::string(64, 'a'),
                                 .device_id = "device-0001",
                                 .refresh_token = std::move(refresh_token),
                                 .refresh_attempt = std::nullopt,
                                 .refresh_expires_at = std::nullopt};
    secrets->put_raw("parlino.auth", auth::kSessionItem, auth::encode_session_binding(binding).value());
  }

  // Registers a signed-out account session on the simulated secret store, as the set-up does.
  void register_account() {
    auto session = auth::SessionManager::create("parlino");
    ASSERT_TRUE(session) << session.error().report();
    auto manager = session->connect(server.base_url());
    ASSERT_TRUE(manager) << manager.error().report();
    ASSERT_TRUE(app().manage(*manager));
    ASSERT_TRUE(app().manage(std::make_shared<auth::SessionManager>(*session)));
  }

  // Invokes as the page of `label` would and pumps the main thread until the answer arrives.
  shell::Answer invoke(std::string command, shell::Json args, std::string label = "main") {
    auto answer = headless->invoke(label, std::move(command), std::move(args));
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
  }

  std::vector<shell::EmittedEvent> events_named(std::string_view name) const {
    std::vector<shell::EmittedEvent> out;
    for (auto& e : headless->events())
      if (e.event == name) out.push_back(e);
    return out;
  }

  std::optional<history::HistoryStore> store;
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<DesktopState> desktop;
  std::vector<std::string> launch_args{"/usr/bin/parlino"};  // this launch's arguments, the program first
  std::shared_ptr<platform::sim::SimSecretStore> secrets = std::make_shared<platform::sim::SimSecretStore>();
  std::shared_ptr<platform::sim::SimStatusArea> status_area = std::make_shared<platform::sim::SimStatusArea>();
  std::shared_ptr<platform::sim::SimMenuBarHost> menu_bar_host = std::make_shared<platform::sim::SimMenuBarHost>();
  parlino::test::HttpServer server;
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<rt::CurrentRuntime> current;
};

}  // namespace parlino::app::test
