// The real executable started and ended many times in a row without a display: the headless shell
// runs the whole set-up and the application ends. Every start must end cleanly; a thread left
// running into the process's exit shows as a crash or an abnormal end sooner or later.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace parlino {
namespace {

namespace fs = std::filesystem;

constexpr int kStarts = 100;

TEST(RestartTest, AHundredHeadlessStartsEachEndCleanly) {
  const fs::path root = fs::temp_directory_path() / ("parlino-restart-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data");
  fs::create_directories(root / "runtime");
  ::chmod((root / "data").c_str(), 0700);
  ::chmod((root / "runtime").c_str(), 0700);
  std::ofstream(root / "config.toml") << testing::app_config("http://127.0.0.1:9");

  testing::ProcessOptions options;
  options.environment = {{"PARLINO_CONFIG", (root / "config.toml").string()},
                         {"PARLINO_BRANDING", std::nullopt},
                         {"PARLINO_BRANDING_CONFIG", std::nullopt},
                         {"PARLINO_TEST_DATA_ROOT", (root / "data").string()},
                         {"HOME", (root / "home").string()},
                         {"XDG_CONFIG_HOME", (root / "config-home").string()},
                         {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                         {"PULSE_SERVER", "unix:" + (root / "runtime" / "no-pulse").string()}};
  options.timeout_seconds = 60;
  for (int i = 0; i < kStarts; ++i) {
    const auto run = testing::run_process(testing::parlino_executable(), {}, options);
    ASSERT_EQ(run.exit_status, 0) << "start " << i + 1 << " did not end cleanly:\n" << run.standard_error;
  }
  // The next start finds that every earlier run ended normally.
  bool abnormal = false;
  for (const auto& e : fs::directory_iterator(root / "data" / "parlino" / "logs")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      abnormal |= line.find(R"("previous_exit_abnormal":true)") != std::string::npos;
  }
  EXPECT_FALSE(abnormal) << "a run ended without its exit marker";
  fs::remove_all(root);
}

}  // namespace
}  // namespace parlino
