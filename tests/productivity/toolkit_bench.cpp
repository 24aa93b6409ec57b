// The writing toolkit's two costs on the dictation path, each against raw work in the same run:
// freezing the toolkit at a recording's start (500 snippets, 100 transforms, 10 queued operations
// of 50 mutations) against one raw immediate transaction that reads the same rows and parses their
// JSON; expanding 20,000 characters with 500 rules against a plain byte comparison of every
// trigger at every position. Counters: ours and raw median and p99 in ms, ratio of the medians.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "history/store.h"
#include "productivity/expand.h"
#include "productivity/snapshot.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::productivity {
namespace {

using Clock = std::chrono::steady_clock;
// The same string is bound as the account when the rows are planted, given to the store's read and
// used in the raw query, so both sides select the same rows.
constexpr std::string_view kAccount = "https://api.example:bench";
constexpr int kRounds = 200;

// The number is zero-padded to twelve digits, so uuid(7) ends in 000000000007. Callers keep their
// ranges apart: snippets use 0 to 499, transforms 1000 to 1099 and operations 5000 to 5009.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value because nth_element reorders them. The index is cut down to a whole
// number: for 200 samples the median is index 99 and the p99 index 197, the third largest. There
// must be at least one sample, as size() - 1 wraps round on an empty vector.
double quantile(std::vector<double> v, double q) {
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& raw) {
  state.counters["ours_median_ms"] = quantile(ours, 0.5);
  state.counters["ours_p99_ms"] = quantile(ours, 0.99);
  state.counters["raw_median_ms"] = quantile(raw, 0.5);
  state.counters["raw_p99_ms"] = quantile(raw, 0.99);
  // Above 1 means our path is slower than the raw work.
  state.counters["ratio"] = quantile(ours, 0.5) / quantile(raw, 0.5);
}

// Every snippet is stored at version 1, the version that queued_edits expects, and under the same
// ids, so the edits land on existing snippets.
CloudSnapshot full_toolkit() {
  CloudSnapshot s;
  s.revision = 7;
  for (int i = 0; i < 500; ++i)
    s.snippets.push_back(Snippet{uuid(i), fmt::format("Snippet {}", i), fmt::format("trigger {}", i),
                                 fmt::format("The replacement text of snippet number {}.", i), true, 1,
                                 "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"});
  for (int i = 0; i < 100; ++i)
    s.transforms.push_back(Transform{uuid(1000 + i), fmt::format("Transform {}", i), "Rewrite the text briefly.", i, 1,
                                     "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"});
  return s;
}

// Ten operations of fifty edits that together touch every snippet once.
std::vector<SyncRequest> queued_edits() {
  std::vector<SyncRequest> out;
  for (int op = 0; op < 10; ++op) {
    SyncRequest r{uuid(5000 + op), {}};
    // Operation 3 covers snippets 150 to 199; the ten ranges meet without overlapping.
    for (int i = op * 50; i < op * 50 + 50; ++i)
      r.mutations.push_back(Mutation{SnippetMutation{
          uuid(i), 1, false, SnippetValue{"", fmt::format("trigger {}", i), fmt::format("Edited text {}.", i), true}}});
    out.push_back(std::move(r));
  }
  return out;
}

void BM_FreezeAtRecordingStart(benchmark::State& state) {
  test::TempDir root;
  test::ScopedEnv env;
  env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
  auto store = history::HistoryStore::open("parlino");
  if (!store) return state.SkipWithError(store.error().report().c_str());
  {
    // The inner block closes this connection and its statements before any timing begins.
    auto c = store->connect().value();
    auto cache =
        c.prepare("INSERT INTO productivity_cache(account,snapshot_json,last_synced_at) VALUES(?1,?2,'t')").value();
    (void)cache.bind_all(kAccount, write_snapshot(full_toolkit()));
    (void)cache.run();
    // The status column is not named here, so it takes the table's default; the raw query below
    // reads just the pending and conflict rows.
    for (const auto& r : queued_edits()) {
      auto op = c.prepare(
                     "INSERT INTO productivity_operations(account,operation_id,payload_json,payload_hash,created_at) "
                     "VALUES(?1,?2,?3,'h','t')")
                    .value();
      (void)op.bind_all(kAccount, r.operation_id, write_request(r));
      (void)op.run();
    }
  }
  sqlite3* raw = nullptr;
  sqlite3_open((store->recordings_dir().parent_path() / "history.db").c_str(), &raw);
  // Waits up to five seconds for a lock held by another connection instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 5000);
  auto raw_freeze = [&] {
    // IMMEDIATE takes the write lock up front although the transaction only reads, so the baseline
    // pays for that lock as well.
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    // Both halves of the union use ?1, so the single bind below fills both.
    sqlite3_prepare_v2(raw,
                       "SELECT snapshot_json FROM productivity_cache WHERE account=?1 UNION ALL SELECT payload_json "
                       "FROM productivity_operations WHERE account=?1 AND status IN ('pending','conflict')",
                       -1, &s, nullptr);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because kAccount
    // lives as long as the program.
    sqlite3_bind_text(s, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
    std::size_t members = 0;
    // The column text is valid only until the next step, so each row is parsed before moving on.
    // Summing the sizes gives DoNotOptimize a result that depends on every parse.
    while (sqlite3_step(s) == SQLITE_ROW)
      members += nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))).size();
    sqlite3_finalize(s);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(members);
  };
  std::vector<double> ours, base;
  for (auto _ : state) {
    // The two sides alternate within each round, so a slow spell of the machine falls on both.
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      auto frozen = store->productivity_snapshot(kAccount);
      ours.push_back(millis_since(start));
      // Checked after the sample is taken, so the check is not timed. The count stays at 500
      // because the queued edits change snippets and add none.
      if (!frozen || frozen->snippets.size() != 500) return state.SkipWithError("the freeze failed");
      start = Clock::now();
      raw_freeze();
      base.push_back(millis_since(start));
    }
  }
  sqlite3_close(raw);
  report(state, ours, base);
}
// One iteration is enough, since the body runs its own 200 rounds and keeps a sample of each.
BENCHMARK(BM_FreezeAtRecordingStart)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ExpandTwentyThousandCharacters(benchmark::State& state) {
  std::vector<SnippetRule> rules;
  for (int i = 0; i < 500; ++i)
    rules.push_back(SnippetRule{uuid(i), fmt::format("code{:03}", i), fmt::format("CODE{:03}", i)});
  std::string text;
  // Every seventh word is a trigger: i = 7 gives 259, i = 14 gives 518 % 500 = 18, hence code018.
  for (int i = 0; text.size() < 19'990; ++i) text += i % 7 == 0 ? fmt::format("code{:03} ", (i * 37) % 500) : "words ";
  // The loop stops at exactly 19,990 bytes: 454 groups of 44, then 8 and 6 more. The resize
  // therefore adds ten dots and never cuts a trigger.
  text.resize(20'000, '.');
  // The same scan without case folding, word boundaries or Unicode: every trigger at every byte.
  auto raw_scan = [&] {
    std::string out;
    out.reserve(text.size());
    // The header has no step because the body advances by a whole trigger or by one byte.
    // Replacement text goes to out and is never scanned again.
    for (std::size_t at = 0; at < text.size();) {
      const SnippetRule* hit = nullptr;
      // The first matching rule wins. All triggers are seven bytes long and distinct, so at most
      // one can match at a position.
      for (const auto& rule : rules)
        if (text.size() - at >= rule.trigger.size() &&
            std::memcmp(text.data() + at, rule.trigger.data(), rule.trigger.size()) == 0) {
          hit = &rule;
          break;
        }
      if (hit) {
        out += hit->replacement;
        at += hit->trigger.size();
      } else {
        out += text[at++];
      }
    }
    return out;
  };
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      auto expanded = expand_snippets(text, "unrelated words", rules);
      ours.push_back(millis_since(start));
      if (!expanded) return state.SkipWithError("the expansion failed");
      start = Clock::now();
      auto scanned = raw_scan();
      base.push_back(millis_since(start));
      // The results can be compared byte for byte because the text holds its triggers in lower
      // case with spaces around them, where case folding and word boundaries change nothing.
      if (scanned != *expanded) return state.SkipWithError("the raw scan differs");
    }
  }
  report(state, ours, base);
}
BENCHMARK(BM_ExpandTwentyThousandCharacters)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::productivity
