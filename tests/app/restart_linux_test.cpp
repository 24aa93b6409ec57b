// The real executable started and ended many times in a row on the Linux backends: a private Xvfb
// (GTK windows, the X11 keyboard tap and its session watch, the focus monitor), a private
// PulseAudio (the microphone's preparation and device watch) and a private session bus. Each run
// waits for the shortcut controller, then is asked to end with SIGTERM; every thread it started
// must be gone before its X connections, runtime and store close, so every run exits 0.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/private_bus.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace parlino {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A start with windows takes about 7 s on a loaded machine (100 took 738 s), against half a second
// headless: 25 keep the entry near two minutes on two cores, beside the hundred headless starts of
// the other restart test. PARLINO_RESTART_STARTS asks for another count (the hundred, by hand).
constexpr int kLinuxStarts = 25;

int linux_starts() {
  const char* asked = std::getenv("PARLINO_RESTART_STARTS");
  const int n = asked ? std::atoi(asked) : 0;
  return n > 0 ? n : kLinuxStarts;
}

TEST(RestartTest, StartsOnTheLinuxBackendsEachEndCleanly) {
  std::string why_not;
  auto xvfb = test::Xvfb::start(why_not);
  if (!xvfb) GTEST_SKIP() << "Xvfb is not available: " << why_not;
  auto pulse = test::PrivatePulse::start(why_not);
  if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why_not;
  auto bus = test::PrivateBus::start(why_not);
  if (!bus) GTEST_SKIP() << "no private session bus: " << why_not;

  test::TempDir dir;
  for (const char* sub : {"data", "home", "runtime", "config-home", "data-home", "cache-home"}) {
    fs::create_directories(dir / sub);
    ::chmod((dir / sub).c_str(), 0700);
  }
  std::ofstream(dir / "config.toml") << testing::app_config("http://127.0.0.1:9");
  const std::map<std::string, std::optional<std::string>> environment = {
      {"DISPLAY", xvfb->display()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"PARLINO_CONFIG", (dir / "config.toml").string()},
      {"PARLINO_BRANDING", std::nullopt},
      {"PARLINO_BRANDING_CONFIG", std::nullopt},
      {"PARLINO_TEST_DATA_ROOT", (dir / "data").string()},
      {"PARLINO_DIAGNOSTICS_FILTER", "info"},
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "config-home").string()},
      {"XDG_DATA_HOME", (dir / "data-home").string()},
      {"XDG_CACHE_HOME", (dir / "cache-home").string()},
      {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
      {"PULSE_SERVER", pulse->server()}};

  const int starts = linux_starts();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < starts; ++i) {
    const fs::path log = dir / "run.log";
    testing::BackgroundProcess app(testing::parlino_executable(), {}, environment, log);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.wait_for_log("voice shortcut session controller ready", 90s))
        << "start " << i + 1 << " never got ready:\n" << app.log();
    app.signal(SIGTERM);
    const auto status = app.wait(60s);
    ASSERT_EQ(status, 0) << "start " << i + 1 << " did not end cleanly:\n" << app.log();
  }
  std::cout << "[ INFO     ] " << starts << " starts on the Linux backends took "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
            << " s\n";
  // The next start finds that every earlier run ended normally.
  bool abnormal = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / "data"))
    if (e.path().parent_path().filename() == "logs") {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        abnormal |= line.find(R"("previous_exit_abnormal":true)") != std::string::npos;
    }
  EXPECT_FALSE(abnormal) << "a run ended without its exit marker";
}

}  // namespace
}  // namespace parlino
