// A history store in a private data root with the helpers the recording-durability tests share:
// accounts, recording ids, selections and one-value queries.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "audio/recovery.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "history/store.h"
#include "output_mode/output_selection.h"
#include "support/history_fixture.h"

namespace parlino::test {

inline constexpr std::string_view kAccountA = "https://api.example:acct-a";
inline constexpr std::string_view kAccountB = "https://api.example:acct-b";

inline output_mode::OutputSelection selection(output_mode::OutputMode mode = output_mode::OutputMode::SmartCleanup,
                                              std::optional<std::string> language = std::nullopt) {
  return output_mode::OutputSelection{.mode = mode, .target_language = std::move(language), .cleanup_profile = {}};
}

// A live capture writer on the spool; `stop` must run before it goes.
struct LiveWriter {
  explicit LiveWriter(const std::filesystem::path& path) {
    // The receiver is kept in the struct so that the channel still has its receiving end while the
    // writer sends.
    auto [tx, rx] = rt::channel<audio::AudioEvent>();
    receiver.emplace(std::move(rx));
    // The callback holds `this`, so the object must stay at its address until the callback has
    // run. It sets the flag under the mutex that `stop` waits with.
    auto started = audio::recovery::CaptureRecovery::start(
        path, std::nullopt, std::make_shared<audio::SharedPcm>(), std::move(tx),
        std::make_shared<std::atomic<bool>>(false), [this] {
          std::lock_guard lock(mutex);
          stopped = true;
          cv.notify_all();
        });
    // The error is read only if the expectation fails, as gtest evaluates the streamed part just
    // then.
    EXPECT_TRUE(started.has_value()) << started.error().report();
    if (started) writer.emplace(std::move(*started));
  }
  void stop() {
    // The writer goes before the lock is taken, because the callback needs that mutex. If it has
    // already run, the predicate sees `stopped` and the wait returns at once.
    writer.reset();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; }));
  }
  std::optional<audio::EventReceiver> receiver;
  // Declared before the mutex and the condition variable, so it would be destroyed after them;
  // `stop` empties it while the callback can still use both.
  std::optional<audio::recovery::CaptureRecovery> writer;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
};

class DurabilityTest : public HistoryTest {
 protected:
  DurabilityTest() : store(open_store()) {}

  static std::string new_id() { return Uuid::new_v4().to_string(); }

  // The first column of the first row, as text ("NULL" for NULL, "<none>" without a row).
  std::string value(std::string_view sql) {
    auto connection = connect(store);
    auto query = connection.prepare(sql);
    EXPECT_TRUE(query.has_value()) << query.error().report() << "\n" << sql;
    if (!query) return "<error>";
    auto row = query->step();
    EXPECT_TRUE(row.has_value()) << row.error().report();
    if (!row || !*row) return "<none>";
    switch (query->column_type(0)) {
      case sqlite::Type::Null: return "NULL";
      case sqlite::Type::Integer: return std::to_string(*query->int64(0));
      default: return query->text(0).value_or("<blob>");
    }
  }
  std::int64_t count(std::string_view sql) { return std::stoll(value(sql)); }

  void set_retention(std::string_view value_text) {
    // Replaces an earlier value, so a test can change the retention midway. The text goes in
    // unescaped and must not contain a single quote.
    exec(store, fmt::format("INSERT OR REPLACE INTO settings(key, value) VALUES ('history_retention', '{}')",
                            value_text));
  }

  std::filesystem::path spool(const std::string& id) const {
    return store.recordings_dir() / (".capture-" + id + ".pcm");
  }

  static void write_file(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Neighbouring bytes differ and the pattern repeats after 256, so a shifted or cut copy shows:
    // byte 37 is 259 mod 256 = 3.
    for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 7));
  }

  static unsigned mode_bits(const std::filesystem::path& path) {
    struct stat st {};
    // 0 also stands for a file that can't be examined, so compare with the exact bits expected,
    // such as 0600.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  history::HistoryStore store;
};

}  // namespace parlino::test
