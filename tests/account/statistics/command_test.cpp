// The statistics view's command, directly and through the command table on the headless shell.
#include <gtest/gtest.h>

#include "account/statistics_service.h"
#include "account/statistics/statistics_fixture.h"
#include "app/commands/commands.h"
#include "app/commands/statistics_commands.h"
#include "shell/headless/headless_shell.h"

namespace parlino::app {
namespace {

using account::statistics::AccountStatistics;
using nlohmann::json;

// Checks the JSON that the statistics view receives: the account id, the snapshot data and a stale
// flag. The signed-in test calls the command function directly, with call() running it to
// completion and handing back its JSON, while the signed-out test sends it by name through the
// dispatcher and a headless shell. Both routes use the AccountStatistics that the constructor
// builds over the fixture's store and session.
class StatisticsCommand : public account::statistics::test_support::StatisticsTest {
 protected:
  explicit StatisticsCommand(bool signed_in = true) : StatisticsTest(signed_in) {
    statistics = std::make_shared<AccountStatistics>(*store, *session, manager);
  }
  json call() {
    auto answer = run(ui_account_statistics(statistics));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json();
  }
  std::shared_ptr<AccountStatistics> statistics;
  account::statistics::test_support::AccountStandIn account;
};

class SignedOutCommand : public StatisticsCommand {
 protected:
  SignedOutCommand() : StatisticsCommand(false) {}
};

TEST_F(SignedOutCommand, AnswersStaleWithoutARequest) {
  shell::ShellConfig config;
  shell::WindowOptions w;
  w.label = "main";
  w.url = "/index.html";
  config.windows.push_back(w);
  auto dispatcher = std::make_shared<shell::Dispatcher>(spawn_command_task);
  register_statistics_commands(*dispatcher);
  shell::Handlers handlers;
  handlers.invoke = [dispatcher](shell::Invocation& inv) { return dispatcher->dispatch(inv); };
  shell::HeadlessShell headless(std::move(config), std::move(handlers));
  ASSERT_TRUE(headless.start());
  ASSERT_TRUE(headless.app().manage(statistics));
  auto answer = headless.invoke("main", "ui_account_statistics", json::object());
  // The zero wait only polls the future, so the pump can keep running the shell until the command
  // has answered.
  ASSERT_TRUE(headless.pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const auto got = answer.get();
  EXPECT_EQ(got.value, (json{{"account_id", nullptr}, {"data", nullptr}, {"stale", true}})) << got.value;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(StatisticsCommand, FreshThenStaleFromTheCache) {
  // Never synced and unreachable: stale, nothing cached.
  server.set_handler([](const test::RecordedRequest&) { return test::Reply::json(503, R"({"detail":"down"})"); });
  EXPECT_EQ(call(), (json{{"account_id", identity.identity}, {"data", nullptr}, {"stale", true}}));

  account.install(server, mono_start);
  const json fresh = call();
  EXPECT_EQ(fresh["stale"], false);
  EXPECT_EQ(fresh["data"]["version"], 1);
  EXPECT_EQ(fresh["data"]["total_duration_ms"], 600000);
  EXPECT_EQ(fresh["data"]["started_at"], nullptr);

  server.set_handler([](const test::RecordedRequest&) { return test::Reply::json(503, R"({"detail":"down"})"); });
  // The waiting increment gives the sync something to upload, so it meets the 503 although a
  // snapshot was fetched moments before.
  fill_outbox(1);
  const json stale = call();
  EXPECT_EQ(stale["stale"], true);
  // The failed upload leaves the cached snapshot as it was.
  EXPECT_EQ(stale["data"], fresh["data"]);
}

}  // namespace
}  // namespace parlino::app
