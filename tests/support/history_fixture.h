// A history store in a fresh private test data root, with stand-ins for the actions of subsystems
// that the store calls out to (see history/external.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "history/external.h"
#include "history/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::test {

// Cleanup-context calls are recorded in `cleanup_calls` when given.
struct CleanupContextCalls {
  std::vector<bool> configured;
  std::vector<std::vector<std::string>> invalidated;
};
history::external::Services fake_history_services(CleanupContextCalls* cleanup_calls = nullptr);

// Points PARLINO_TEST_DATA_ROOT at a fresh temporary root for the fixture's lifetime.
class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest();
  ~HistoryTest() override;

  // The data directory that `HistoryStore::open("parlino")` uses.
  std::filesystem::path data_dir() const;
  history::HistoryStore open_store();
  sqlite::Connection connect(const history::HistoryStore& store);
  void exec(const history::HistoryStore& store, std::string_view sql);
  std::optional<std::string> setting(const history::HistoryStore& store, std::string_view key);

  CleanupContextCalls cleanup_calls;
  TempDir root;
  ScopedEnv env;
};

}  // namespace parlino::test
