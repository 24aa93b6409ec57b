// The application as a person starts it on a display: the real executable under a private Xvfb,
// isolated in test data roots, ended by signals.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x11_client.h"
#include "support/xvfb.h"

namespace parlino::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kStartBound = 90s;  // a cold WebKit start under a loaded machine

// One launch of the executable with its standard error in a file.
struct Launch : testing::BackgroundProcess {
  Launch(const fs::path& log, std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env)
      : BackgroundProcess(testing::parlino_executable(), std::move(args), env, log) {}
};

class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = parlino::test::Xvfb::start(why_not_);
    if (!xvfb_) GTEST_SKIP() << "no X server: " << why_not_;
    for (const char* dir : {"home", "runtime", "xdg-data", "xdg-config", "xdg-cache"}) {
      fs::create_directories(dir_ / dir);
      ::chmod((dir_ / dir).c_str(), 0700);
    }
  }
  std::map<std::string, std::optional<std::string>> environment(const std::string& data_root) {
    fs::create_directories(dir_ / data_root);
    ::chmod((dir_ / data_root).c_str(), 0700);
    return {{"DISPLAY", xvfb_->display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string()},
            {"PARLINO_BRANDING", std::nullopt},
            {"PARLINO_BRANDING_CONFIG", std::nullopt},
            {"PARLINO_TEST_DATA_ROOT", (dir_ / data_root).string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "xdg-config").string()},
            {"XDG_CACHE_HOME", (dir_ / "xdg-cache").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            // No session bus: no secret service, no notifications; each answers at once.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
            {"PARLINO_DIAGNOSTICS_FILTER", "info"}};
  }
  // Every file under a data root the user's alone (0600) and every folder (0700): the store, the
  // log, the web views' own files in their store, whatever a run wrote.
  void expect_private_data(const std::string& data_root) {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / data_root)) {
      const auto status = entry.symlink_status();
      const auto mode = status.permissions();
      if (fs::is_directory(status)) { EXPECT_EQ(mode, fs::perms::owner_all) << entry.path(); }
      if (!fs::is_regular_file(status)) continue;
      ++files;
      EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << entry.path();
    }
    EXPECT_GT(files, 0u);
  }
  // Nothing of the application outside the test data roots.
  void expect_nothing_outside_the_roots() {
    for (const auto& path : {dir_ / "xdg-config/autostart", dir_ / "xdg-config/mimeapps.list",
                             dir_ / "xdg-data/applications", dir_ / "runtime/parlino.instance", dir_ / "home/Library"})
      EXPECT_FALSE(fs::exists(path)) << path;
  }

  parlino::test::TempDir dir_;
  std::unique_ptr<parlino::test::Xvfb> xvfb_;
  std::string why_not_;
};

// A signal ends the application through the save handshake with the pages that listen for it: a
// fresh start whose page has not loaded yet asks none and never waits for the save limit; a loaded
// page is asked and answers.
TEST_F(DesktopProcessTest, SignalsEndTheRunningApplicationCleanly) {
  struct Case {
    int number;
    const char* signal_after;  // the log line the signal waits for
  };
  for (const Case& c : {Case{SIGTERM, "setup_session_ready"}, Case{SIGINT, "page_load_finished"}}) {
    SCOPED_TRACE(strsignal(c.number));
    Launch app(dir_ / "app.log", {}, environment("root"));
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.wait_for_log(c.signal_after, kStartBound)) << app.log();
    const auto signalled = Clock::now();
    app.signal(c.number);
    const auto status = app.wait(30s);
    ASSERT_TRUE(status) << "the application did not end\n" << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    const auto log = app.log();
    for (const char* line : {"macOS termination requested", "macOS renderer saves completed", "macOS termination approved"})
      EXPECT_NE(log.find(line), std::string::npos) << line << '\n' << log;
    EXPECT_EQ(log.find("macOS renderer save acknowledgment timed out"), std::string::npos) << log;
    // A page that was asked answered.
    if (log.find("macOS renderer save requested") != std::string::npos) {
      EXPECT_NE(log.find("macOS renderer save acknowledged"), std::string::npos) << log;
    }
    std::cout << strsignal(c.number) << " after " << c.signal_after << " ended the application in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count() << " ms\n";
  }
  expect_private_data("root");
}

TEST_F(DesktopProcessTest, TestDataRootsIsolateInstancesAndADeepLinkBringsTheMainWindowForward) {
  Launch first(dir_ / "first.log", {}, environment("one"));
  Launch second(dir_ / "second.log", {}, environment("two"));
  ASSERT_TRUE(first.started() && second.started());
  ASSERT_TRUE(first.wait_for_log("setup_session_ready", kStartBound)) << first.log();
  ASSERT_TRUE(second.wait_for_log("setup_session_ready", kStartBound)) << second.log();
  EXPECT_FALSE(first.exited()) << first.log();
  EXPECT_FALSE(second.exited()) << second.log();
  EXPECT_TRUE(fs::exists(dir_ / "one/parlino/state/instance"));
  EXPECT_TRUE(fs::exists(dir_ / "two/parlino/state/instance"));
  EXPECT_TRUE(fs::exists(dir_ / "one/parlino/data/applications/parlino.desktop"));
  EXPECT_TRUE(fs::exists(dir_ / "one/parlino/config/mimeapps.list"));

  // The window manager's close button keeps the application running with its window (minimised, as
  // there is no menu-bar item to hide it in).
  ASSERT_TRUE(parlino::test::request_window_close(xvfb_->display(), "Parlino"));
  const auto close_deadline = Clock::now() + 30s;
  auto minimised = [&] { return (first.log() + second.log()).find("tray.minimize") != std::string::npos; };
  while (!minimised() && Clock::now() < close_deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(minimised()) << first.log() << second.log();
  EXPECT_FALSE(first.exited()) << first.log();
  EXPECT_FALSE(second.exited()) << second.log();

  // A sign-in link opened while the first runs: handed over, and the first's main window takes the focus.
  Launch link(dir_ / "link.log", {"parlino://auth/callback?code=x"}, environment("one"));
  ASSERT_TRUE(link.started());
  const auto status = link.wait(60s);
  ASSERT_TRUE(status) << link.log();
  EXPECT_EQ(*status, 0) << link.log();
  EXPECT_NE(link.log().find("launch handed to the running instance"), std::string::npos) << link.log();
  const auto deadline = Clock::now() + 30s;
  while (parlino::test::focused_window_title(xvfb_->display()) != "Parlino" && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(parlino::test::focused_window_title(xvfb_->display()), "Parlino");
  EXPECT_EQ(first.log().find("code=x"), std::string::npos) << "the code is never logged";

  for (Launch* app : {&first, &second}) {
    app->signal(SIGTERM);
    const auto ended = app->wait(30s);
    ASSERT_TRUE(ended) << app->log();
    EXPECT_EQ(*ended, 0) << app->log();
  }
  expect_nothing_outside_the_roots();
}

}  // namespace
}  // namespace parlino::app
