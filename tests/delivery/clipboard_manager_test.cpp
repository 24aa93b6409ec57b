// The X11 clipboard backend at its end: content it still owns goes to a running clipboard manager
// (ICCCM SAVE_TARGETS), and without one the loss is logged. Under a private Xvfb with a stand-in
// manager on a connection of its own.
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "delivery/clipboard_transaction.h"
#include "platform/linux/x11_clipboard.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Status, ...) must not reach the headers above.
#include "support/clipboard_manager_stand_in.h"

namespace parlino::delivery::test {
namespace {

using parlino::test::ClipboardManagerStandIn;

class ClipboardHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    xvfb_ = parlino::test::Xvfb::start(why_not);
    if (!xvfb_) GTEST_SKIP() << why_not;
    env_.set("DISPLAY", xvfb_->display());
  }
  void TearDown() override { platform::install_clipboard(nullptr); }

  // Copies `text` through the X11 backend, then lets the backend go as the application does at exit.
  void copy_and_exit(std::string_view text) {
    platform::install_clipboard(std::make_shared<platform::linux_desktop::X11Clipboard>());
    ASSERT_TRUE(copy_to_clipboard(text));
    platform::install_clipboard(nullptr);
  }

  std::unique_ptr<parlino::test::Xvfb> xvfb_;
  parlino::test::ScopedEnv env_;
};

TEST_F(ClipboardHandOverTest, ARunningManagerKeepsTheContentAfterTheBackendGoes) {
  ClipboardManagerStandIn manager(xvfb_->display());
  ASSERT_TRUE(manager.running());
  log::Capture logs("parlino_client::platform::clipboard=info");
  copy_and_exit("kept after exit");
  EXPECT_EQ(manager.saved(), "kept after exit");
  EXPECT_EQ(logs.with_message("clipboard content handed to the clipboard manager").size(), 1u);
}

TEST_F(ClipboardHandOverTest, WithoutAManagerTheLossIsLogged) {
  log::Capture logs("parlino_client::platform::clipboard=info");
  copy_and_exit("ends with the application");
  EXPECT_EQ(logs.with_message("no clipboard manager runs; the clipboard content ends with the application").size(), 1u);
}

}  // namespace
}  // namespace parlino::delivery::test
