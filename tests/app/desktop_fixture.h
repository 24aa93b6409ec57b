// A headless desktop over a real database in a private test data root: the application's
// command table, DesktopState, and windows of the given labels.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/desktop_state.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "support/history_fixture.h"

namespace parlino::app::test {

class DesktopTest : public parlino::test::HistoryTest {
 protected:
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
    dispatcher = std::make_shared<shell::Dispatcher>([](shell::Job job) { std::thread(std::move(job)).detach(); });
    register_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    handlers.setup = std::move(setup);
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    desktop = std::make_shared<DesktopState>(*store, "Parlino", "parlino");
    (void)app().manage(desktop);
    auto started = headless->start();
    ASSERT_TRUE(started) << started.error().report();
  }

  shell::App app() { return headless->app(); }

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
};

}  // namespace parlino::app::test
