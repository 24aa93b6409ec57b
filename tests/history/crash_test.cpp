// A writer killed with SIGKILL at random moments loses no write that it had seen return, and leaves
// a database that passes SQLite's integrity check and opens again.
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "history/store.h"
#include "support/history_fixture.h"
#include "support/process.h"

namespace parlino::history {
namespace {

constexpr int kRounds = 100;

// Runs the writer from `first`, lets it acknowledge `acks` writes, waits `extra` and kills it.
// Returns the acknowledged numbers.
std::vector<long> run_and_kill(const std::filesystem::path& root, long first, int acks, std::chrono::microseconds extra) {
  testing::KillableChild writer(PARLINO_TEST_BINARY_DIR "/tests/history_crash_writer",
                                {root.string(), std::to_string(first)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<long> acked;
  while (static_cast<int>(acked.size()) < acks) {
    auto line = writer.read_line(deadline);
    if (!line) break;  // the writer failed: the checks below report what is missing
    acked.push_back(std::stol(*line));
  }
  std::this_thread::sleep_for(extra);
  writer.kill();
  // Acknowledgements that arrived before the kill count as well.
  for (const auto& line : writer.rest()) acked.push_back(std::stol(line));
  return acked;
}

class CrashTest : public test::HistoryTest {};

TEST_F(CrashTest, KilledWriterKeepsAcknowledgedWritesAndASoundFile) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> acks(0, 3);
  std::uniform_int_distribution<int> extra_us(0, 3000);
  std::set<long> acknowledged;
  long next = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Round 0 and every acks == 0 round may kill the writer inside its bootstrap or its first write.
    auto acked = run_and_kill(root.path(), next, round == 0 ? 0 : acks(random), std::chrono::microseconds(extra_us(random)));
    acknowledged.insert(acked.begin(), acked.end());
    next += 1000;

    auto db = sqlite::Connection::open(data_dir() / "history.db");
    ASSERT_TRUE(db.has_value()) << db.error().report();
    EXPECT_EQ(db->pragma_text("integrity_check").value_or("?"), "ok") << "round " << round;
    if (acked.empty()) continue;  // possibly killed inside the bootstrap: nothing to look up
    auto present = db->prepare("SELECT COUNT(*) FROM settings WHERE key = 'crash_' || ?1");
    ASSERT_TRUE(present.has_value()) << present.error().report();
    for (long n : acked) {
      ASSERT_TRUE(present->reset().has_value());
      ASSERT_TRUE(present->bind(1, static_cast<std::int64_t>(n)).has_value());
      ASSERT_TRUE(present->step().value_or(false));
      EXPECT_EQ(present->int64(0).value_or(0), 1) << "acknowledged write " << n << " lost in round " << round;
    }
  }
  EXPECT_FALSE(acknowledged.empty());
  auto store = HistoryStore::open("parlino");
  ASSERT_TRUE(store.has_value()) << store.error().report();
}

}  // namespace
}  // namespace parlino::history
