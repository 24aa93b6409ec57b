/*
 * Gives each test a history store under its own temporary data root, with the store's outside
 * calls replaced by recorders. The fixture's constructor sets the root and installs the recorders
 * before a test can open a store, and its destructor uninstalls them. Helpers report errors as
 * test failures.
 */
#include "support/history_fixture.h"

#include "history/settings.h"
#include "platform/paths.h"

namespace parlino::test {

history::external::Services fake_history_services(CleanupContextCalls* calls) {
  history::external::Services s;
  if (calls != nullptr) {
    // Keeps the bare pointer, so the record must outlive the installed services.
    s.configure_cleanup_context = [calls](bool enabled) { calls->configured.push_back(enabled); };
    s.invalidate_cleanup_context_recordings = [calls](std::span<const std::string> ids) {
      calls->invalidated.emplace_back(ids.begin(), ids.end());
    };
  }
  return s;
}

HistoryTest::HistoryTest() {
  env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
  history::external::install(fake_history_services(&cleanup_calls));
}

// Runs before the members are destroyed, so no installed callback is left pointing at
// cleanup_calls.
HistoryTest::~HistoryTest() { history::external::install({}); }

std::filesystem::path HistoryTest::data_dir() const {
  auto dir = platform::paths::create_app_directory("parlino", platform::paths::AppDirectoryKind::Data);
  EXPECT_TRUE(dir.has_value()) << dir.error().report();
  return dir.value_or(std::filesystem::path());
}

history::HistoryStore HistoryTest::open_store() {
  auto store = history::HistoryStore::open("parlino");
  if (!store) {
    ADD_FAILURE() << store.error().report();
    // There is no store to return, so the whole test program ends here, after the reason is
    // recorded.
    std::abort();
  }
  return std::move(*store);
}

sqlite::Connection HistoryTest::connect(const history::HistoryStore& store) {
  auto connection = store.connect();
  if (!connection) {
    ADD_FAILURE() << connection.error().report();
    std::abort();
  }
  return std::move(*connection);
}

void HistoryTest::exec(const history::HistoryStore& store, std::string_view sql) {
  auto connection = connect(store);
  auto done = connection.execute(sql);
  // A failed ASSERT leaves only exec; the calling test goes on.
  ASSERT_TRUE(done.has_value()) << done.error().report() << "\n" << sql;
}

std::optional<std::string> HistoryTest::setting(const history::HistoryStore& store, std::string_view key) {
  auto connection = connect(store);
  auto value = history::get_setting(connection, key);
  EXPECT_TRUE(value.has_value()) << value.error().report();
  // None stands for a missing setting and for a failed read, but the latter has already failed the
  // test.
  return value.value_or(std::nullopt);
}

}  // namespace parlino::test
