/*
 * Runs the notification command through a dispatcher and a headless shell against a simulated
 * notifier. A test calls notify(), the shell hands the invocation to the dispatcher, and the
 * dispatcher passes the task to a new thread while the test's thread pumps until the answer is
 * ready. The simulated notifier records what was shown or fails on demand, so tests can compare
 * the answer with what reached the service.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/notifier.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "shell/notification_plugin.h"
#include "shell_fixture.h"

namespace parlino::shell {
namespace {

using Shown = platform::sim::SimNotifier::Shown;

// A headless application with the notification command; task commands run on threads of their own.
class NotificationPluginTest : public ::testing::Test {
 protected:
  NotificationPluginTest() {
    platform::install_notifier(notifier);
    auto dispatcher = std::make_shared<Dispatcher>([this](Job job) {
      // The threads are kept because a std::thread destroyed while still joinable terminates the
      // process.
      tasks.emplace_back([job = std::move(job)]() mutable { job(); });
    });
    register_notification_commands(*dispatcher);
    Handlers handlers;
    handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
    shell = std::make_unique<HeadlessShell>(test::one_window(), std::move(handlers));
    EXPECT_TRUE(shell->start());
  }
  ~NotificationPluginTest() override {
    // Joining in the destructor body ends the tasks before any member, such as the shell or the
    // notifier, is destroyed.
    for (auto& t : tasks) t.join();
  }

  Answer notify(Json args) {
    auto future = shell->invoke("main", std::string(kNotifyCommand), std::move(args));
    // The zero wait only polls the future, so this thread goes on pumping instead of blocking on
    // it.
    EXPECT_TRUE(shell->pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
  }

  std::shared_ptr<platform::sim::SimNotifier> notifier = std::make_shared<platform::sim::SimNotifier>();
  std::unique_ptr<HeadlessShell> shell;
  std::vector<std::thread> tasks;
};

TEST_F(NotificationPluginTest, ShowsTheTitleAndTheOptionalBodyOffTheMainThread) {
  const Answer full = notify({{"title", "Dictation saved"}, {"body", "3 words"}});
  EXPECT_TRUE(full.ok) << full.value;
  EXPECT_EQ(full.value, nullptr);
  EXPECT_TRUE(notify({{"title", "Title only"}}).ok);
  EXPECT_TRUE(notify({{"title", "Null body"}, {"body", nullptr}}).ok);

  // A missing body and a null body both arrive as an empty string.
  EXPECT_EQ(notifier->shown(), (std::vector<Shown>{{"Dictation saved", "3 words"}, {"Title only", ""}, {"Null body", ""}}));
  // One task per call shows that the three commands went through the spawner and did not run
  // inline.
  EXPECT_EQ(tasks.size(), 3u);
}

TEST_F(NotificationPluginTest, AFailureOfTheServiceIsTheAnswer) {
  notifier->fail_with("the notification could not be shown: no service");
  const Answer a = notify({{"title", "Dictation saved"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "the notification could not be shown: no service");
}

TEST_F(NotificationPluginTest, ArgumentsThatAreNotTextsAreRefusedBeforeTheService) {
  // In order: no arguments, no title, a null title, a number as title, and a valid title with a
  // boolean body.
  for (const Json& args : {Json::object(), Json{{"body", "b"}}, Json{{"title", nullptr}}, Json{{"title", 7}},
                           Json{{"title", "t"}, {"body", false}}}) {
    const Answer a = notify(args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_TRUE(a.value.is_string() && a.value.get<std::string>().starts_with("invalid args `")) << a.value;
  }
  EXPECT_TRUE(notifier->shown().empty());
}

}  // namespace
}  // namespace parlino::shell
