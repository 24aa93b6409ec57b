/*
 * Checks what the application handle of a headless shell does with events, a failed set-up and
 * ownership. Native listeners hear a broadcast under their name in the order they registered,
 * while the shell separately records what goes to pages. Where events or listeners are tested, the
 * shell is started first and the handle taken from it; the set-up test calls run instead and reads
 * the returned error.
 */
#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "shell_fixture.h"

namespace parlino::shell {
namespace {

TEST(AppEvents, NativeListenersHearWhatGoesToEveryPage) {
  HeadlessShell shell(test::one_window("main"), Handlers{});
  ASSERT_TRUE(shell.start());
  App app = shell.app();
  std::vector<std::string> heard;
  app.listen("accountchange", [&](std::string_view payload) { heard.push_back("first " + std::string(payload)); });
  app.listen("accountchange", [&](std::string_view payload) { heard.push_back("second " + std::string(payload)); });
  app.listen(kDeepLinkEvent, [&](std::string_view payload) { heard.push_back("link " + std::string(payload)); });

  ASSERT_TRUE(app.emit("accountchange", Json{{"transition", false}}));
  ASSERT_TRUE(app.emit_to("main", "accountchange", Json{{"transition", true}})) << "a targeted event is the page's";
  ASSERT_TRUE(app.emit("other", nullptr));
  app.open_urls({"parlino://auth/callback?code=1"});

  EXPECT_EQ(heard, (std::vector<std::string>{R"(first {"transition":false})", R"(second {"transition":false})",
                                             R"(link ["parlino://auth/callback?code=1"])"}));
  const auto events = shell.events();
  // The three are the broadcast, the targeted event and "other", which no listener heard;
  // open_urls adds no fourth.
  EXPECT_EQ(events.size(), 3u) << "every emit still reaches the pages";
  for (const auto& e : events) EXPECT_NE(e.event, kDeepLinkEvent) << "an opened URL never reaches a page";
}

TEST(AppEvents, AFailedSetUpIsReturnedFromRunWithItsCause) {
  Handlers handlers;
  handlers.setup = [](App&) -> Result<void> { return fail("voice and Assistant shortcuts conflict"); };
  HeadlessShell shell(test::one_window("main"), std::move(handlers));
  const auto status = shell.run();
  ASSERT_FALSE(status);
  // The message is the general one; the handler's own words are found only in the longer report.
  EXPECT_EQ(status.error().message(), kSetupFailed);
  EXPECT_NE(status.error().report().find("voice and Assistant shortcuts conflict"), std::string::npos);
}

TEST(AppEvents, ListenersAndStateHoldingTheApplicationGoWithTheShell) {
  auto sentinel = std::make_shared<int>(0);
  {
    HeadlessShell shell(test::one_window("main"), Handlers{});
    ASSERT_TRUE(shell.start());
    App app = shell.app();
    app.listen("accountchange", [app, sentinel](std::string_view) { (void)app; });
    struct HoldsApp {
      App app;
      std::shared_ptr<int> sentinel;
    };
    ASSERT_TRUE(app.manage(std::make_shared<HoldsApp>(HoldsApp{app, sentinel})));
    // The three owners are the local pointer, the listener's capture and the managed object; the
    // temporary HoldsApp is already gone.
    EXPECT_EQ(sentinel.use_count(), 3);
  }
  EXPECT_EQ(sentinel.use_count(), 1) << "no cycle through the application handle keeps them alive";
}

}  // namespace
}  // namespace parlino::shell
