// Our own XTest posts under a private Xvfb: the tap marks the events of the keys we posted, and
// never the same key posted through XTest by another client, even one that reaches the server
// while a post of ours of that key is on its way.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/linux/x11_keyboard.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace parlino::test {
namespace {

using Seen = std::tuple<std::uint32_t, bool, bool>;  // key code, down, marked

class X11OwnPostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = Xvfb::start(why);
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not available: " << why;
    display_.set("DISPLAY", xvfb_->display());
    keyboard_ = std::make_shared<platform::linux_desktop::X11Keyboard>();
    auto tap = keyboard_->create_tap([this](platform::TapEvent& e) {
      if (e.type == platform::TapEvent::Type::KeyDown || e.type == platform::TapEvent::Type::KeyUp)
        seen_.emplace_back(e.key_code, e.type == platform::TapEvent::Type::KeyDown, e.marked);
      return platform::TapVerdict::Pass;
    });
    ASSERT_TRUE(tap) << tap.error().report();
    tap_ = std::move(*tap);
    other_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    if (other_) XCloseDisplay(other_);
    tap_.reset();
  }

  // Another client's XTest key, as a typing tool sends it.
  void other_posts(unsigned key, bool down) {
    XTestFakeKeyEvent(other_, key, down ? True : False, CurrentTime);
    XSync(other_, False);
  }

  // Runs the tap until `count` key events were seen (at most 10 s) and hands them over.
  std::vector<Seen> take(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.size() < count && std::chrono::steady_clock::now() < end)
      tap_->run_slice(std::chrono::milliseconds(50));
    tap_->run_slice(std::chrono::milliseconds(50));  // nothing more arrives
    return std::exchange(seen_, {});
  }

  std::unique_ptr<Xvfb> xvfb_;
  ScopedEnv display_;
  std::shared_ptr<platform::linux_desktop::X11Keyboard> keyboard_;
  std::unique_ptr<platform::KeyboardTap> tap_;
  Display* other_ = nullptr;
  std::vector<Seen> seen_;
};

TEST_F(X11OwnPostsTest, OnlyTheKeysWePostedAreMarked) {
  const std::uint32_t a = *keyboard_->key_code(65);

  keyboard_->post_marked(a, true);
  keyboard_->post_marked(a, false);
  EXPECT_EQ(take(2), (std::vector<Seen>{{a, true, true}, {a, false, true}}));
  other_posts(a, true);
  other_posts(a, false);
  EXPECT_EQ(take(2), (std::vector<Seen>{{a, true, false}, {a, false, false}}));

  // Our press is on its way while another client's press of the same key goes first: the other
  // client holds the server, so ours waits until its key is through.
  XGrabServer(other_);
  XSync(other_, False);
  keyboard_->post_marked(a, true);
  other_posts(a, true);
  XUngrabServer(other_);
  XSync(other_, False);
  EXPECT_EQ(take(2), (std::vector<Seen>{{a, true, false}, {a, true, true}}));
  keyboard_->post_marked(a, false);
  EXPECT_EQ(take(1), (std::vector<Seen>{{a, false, true}}));
}

// With nothing to deliver the tap sleeps without a bound: a key of another client or a wake-up
// from another thread ends the sleep, and a wake-up made before it ends the next one at once.
TEST_F(X11OwnPostsTest, TheTapSleepsUntilAKeyOrAWakeUp) {
  using namespace std::chrono_literals;
  const std::uint32_t a = *keyboard_->key_code(65);
  auto sleep = [this] { return std::async(std::launch::async, [this] { tap_->wait_for_input(); }); };

  auto sleeper = sleep();
  EXPECT_EQ(sleeper.wait_for(300ms), std::future_status::timeout) << "nothing ends the sleep";
  tap_->wake();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready) << "a wake-up ends it";

  tap_->wake();
  EXPECT_EQ(sleep().wait_for(10s), std::future_status::ready) << "an earlier wake-up ends the next sleep";
  sleeper = sleep();
  EXPECT_EQ(sleeper.wait_for(300ms), std::future_status::timeout) << "each wake-up ends one sleep";

  other_posts(a, true);
  other_posts(a, false);
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready) << "a key ends it";
  EXPECT_EQ(take(2), (std::vector<Seen>{{a, true, false}, {a, false, false}}));
}

}  // namespace
}  // namespace parlino::test
