// The log installed into the process's log facade: run in a fresh child process each, since the
// diagnostic layer and the global state are set once per process.
#include <cstdlib>
#include <set>

#include "log_fixture.h"

namespace parlino::development_log::test {
namespace {

constexpr std::string_view kRecording = "5a1b2c3d-0000-4000-8000-00000000abcd";

// In the child: the log under a test data root, events emitted through the facade, then shutdown.
[[noreturn]] void run_child(const fs::path& root) {
  ::setenv("PARLINO_TEST_DATA_ROOT", root.c_str(), 1);
  ::setenv("PARLINO_DIAGNOSTICS_FILTER", "warn", 1);
  auto folder = init(test_config(), "parlino");
  if (!folder) std::_Exit(2);
  log::info("parlino_client::asr::x", "secret message one", {{"status", "ok"}});
  log::info("parlino_client::history", "secret message two", {{"status", "ok"}});
  log::info("parlino_client::history", "secret message three", {{"recording_id", std::string(kRecording)}});
  log::debug("parlino_client::asr::x", "secret message four", {{"status", "ok"}});
  log::warn("parlino_client::history", "secret message five", {{"free_text", "secret value"}});
  if (status().enabled != true) std::_Exit(3);
  auto second = log::install_diagnostic_layer({[](const log::Metadata&) { return true; }, [](const log::Event&) {}});
  if (!second) std::_Exit(4);
  auto again = init(test_config(), "parlino");
  if (again || again.error().message() != "failed to initialize diagnostic logging: " + *second) std::_Exit(5);
  shutdown();
  std::_Exit(0);
}

TEST(FacadeTest, TheInstalledLayerAdmitsVoicePathEventsAndDropsEveryMessage) {
  parlino::test::TempDir dir;
  const ChildFolder root(dir.path());
  EXPECT_EXIT(run_child(root.path), ::testing::ExitedWithCode(0), "");

  const auto logs = root.path / "parlino" / "logs";
  std::vector<nlohmann::json> traces;
  for (auto kind : {"normal", "error"}) {
    for (const auto& line : raw_lines(logs, kind)) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    for (auto& r : with_kind(records(logs, kind), "trace")) traces.push_back(r);
  }
  for (auto& r : with_kind(records(logs, "error"), "unclassified_error")) traces.push_back(r);
  ASSERT_EQ(traces.size(), 3u) << nlohmann::json(traces).dump();
  std::set<std::string> seen;
  for (const auto& r : traces) {
    seen.insert(r["component"].get<std::string>() + " " + r["fields"].dump());
    EXPECT_GT(r["source_line"].get<int>(), 0);
  }
  EXPECT_TRUE(seen.contains(R"(parlino_client::asr::x {"status":"ok"})"));
  EXPECT_TRUE(seen.contains(fmt::format(R"(parlino_client::history {{"recording_id":"{}"}})", kRecording)));
  EXPECT_TRUE(seen.contains("parlino_client::history {}"));
  // The shutdown removed the marker of the first run; the second init's marker stays.
  EXPECT_EQ(names(logs, "run-").size(), 1u);
}

}  // namespace
}  // namespace parlino::development_log::test
