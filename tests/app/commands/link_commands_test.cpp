// The page's document and help links: the command hands an http(s) address to the URL opener and
// answers the catalogue's error when it cannot.
#include <gtest/gtest.h>

#include "app/desktop_fixture.h"
#include "platform/sim/url_opener.h"

namespace parlino::app {
namespace {

class LinkCommandsTest : public test::DesktopTest {
 protected:
  // The simulated opener is a member with an initializer, so it exists before this body runs, and
  // it is installed before SetUp starts the desktop. The destructor takes it out again, so a later
  // test does not meet this one's opener.
  LinkCommandsTest() { platform::install_url_opener(opener); }
  ~LinkCommandsTest() override { platform::install_url_opener(nullptr); }
  void SetUp() override { start(); }

  shell::Answer open(std::string url) { return invoke("assistant_open_source", {{"url", std::move(url)}}); }

  std::shared_ptr<platform::sim::SimUrlOpener> opener = std::make_shared<platform::sim::SimUrlOpener>();
};

TEST_F(LinkCommandsTest, AnHttpsAddressReachesTheOpener) {
  auto answer = open("https://parlino.example/legal/privacy");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  using Opened = platform::sim::SimUrlOpener::Opened;
  // The whole list is compared, so opening the address twice would fail here as well.
  EXPECT_EQ(opener->opened(), (std::vector<Opened>{{"https://parlino.example/legal/privacy", false}}));
}

TEST_F(LinkCommandsTest, RefusedAddressesAndAFailingOpenerAnswerTheCatalogueError) {
  // Two wrong schemes, an https address with no host, one with a space inside and an empty string.
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "https://", "https://a.example/ b", ""}) {
    auto answer = open(url);
    EXPECT_FALSE(answer.ok) << url;
    EXPECT_EQ(answer.value["id"], "native.assistant.action_failed") << url;
  }
  // The opener has not been told to fail yet, so an empty list shows that the refusals came before
  // it.
  EXPECT_TRUE(opener->opened().empty());

  // This address has an accepted form, so the error now comes from the opener, and the failed
  // attempt leaves no entry.
  opener->fail_with("no handler for https");
  auto failed = open("https://parlino.example/help");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["id"], "native.assistant.action_failed");
  EXPECT_TRUE(opener->opened().empty());
}

}  // namespace
}  // namespace parlino::app
