#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::app {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessRun, WithoutADisplayStartsUpHeadlessAndExits) {
  parlino::test::TempDir root;
  for (const char* dir : {"data", "home", "runtime", "xdg-data", "xdg-config"}) {
    fs::create_directories(root.path() / dir);
    ::chmod((root.path() / dir).c_str(), 0700);
  }
  testing::ProcessOptions options;
  options.environment = {{"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string()},
                         {"PARLINO_BRANDING", std::nullopt},
                         {"PARLINO_BRANDING_CONFIG", std::nullopt},
                         {"PARLINO_TEST_DATA_ROOT", (root.path() / "data").string()},
                         {"HOME", (root.path() / "home").string()},
                         {"XDG_DATA_HOME", (root.path() / "xdg-data").string()},
                         {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()},
                         {"XDG_CONFIG_HOME", (root.path() / "xdg-config").string()},
                         {"PARLINO_DIAGNOSTICS_FILTER", "info"}};
  options.timeout_seconds = 60;
  const auto result = testing::run_process(testing::parlino_executable(), {}, options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_NE(result.standard_error.find("no display found"), std::string::npos) << result.standard_error;
  EXPECT_NE(result.standard_error.find("xvfb-run scripts/run"), std::string::npos) << result.standard_error;
  EXPECT_NE(result.standard_error.find("setup_session_ready"), std::string::npos) << "start-up completed";
  const auto builder = result.standard_error.find("builder_start");
  EXPECT_NE(builder, std::string::npos) << "the shell's assembly is a milestone";
  EXPECT_LT(builder, result.standard_error.find("setup_start"));
  // A new profile gets launch at login once; in a test data root its entry stays there.
  EXPECT_TRUE(fs::exists(root.path() / "data" / "parlino" / "config" / "autostart" / "parlino.desktop"));
  EXPECT_FALSE(fs::exists(root.path() / "xdg-config" / "autostart"));
}

}  // namespace
}  // namespace parlino::app
