// The History list at 100,000 entries (90% one account; versions, translations, transforms and
// 2,000 saved answers): per case, the list call, the view's load (the list and the first entry's
// detail) and a raw SELECT of the same rows by id on the same file in the same run. Counters:
// list_ms, load_ms, raw_ms (medians), ratio = list_ms / raw_ms.
#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::history {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 100'000;
constexpr int kAnswers = 2'000;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

Result<void> fill(const HistoryStore& store) {
  static const char* const kWords[] = {"please", "send", "the", "report", "to", "Anna", "tomorrow", "morning",
                                       "我们", "明天", "见", "meeting", "notes", "draft", "🙂", "thanks",
                                       "budget", "review", "call", "会议"};
  std::mt19937 random(44);
  auto connection = PARLINO_TRY(store.connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  auto row = PARLINO_TRY(connection.prepare(
      "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
      "duration_ms, source) VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ', ?2, 'unixepoch'), ?3, ?3, ?4, 'paste', ?5, "
      "'completed', ?6, ?7)"));
  auto owner = PARLINO_TRY(connection.prepare(
      "INSERT INTO recording_owners (session_id, account, entry_kind, output_mode) VALUES (?1, ?2, ?3, ?4)"));
  auto transform = PARLINO_TRY(connection.prepare(
      "INSERT INTO history_text_transforms VALUES (?1, ?2, ?3, 'builtin:polish', 'Polish', 'fp')"));
  const std::int64_t start = 1'640'995'200;  // 2022-01-01, a hundred entries a day
  for (int i = 1; i <= kRows; ++i) {
    std::string text;
    // "会议" is rare: once in about 400 words.
    for (int w = 0, n = 4 + static_cast<int>(random() % 20); w < n; ++w) {
      const auto pick = random() % 400 == 0 ? 19 : random() % 19;
      text += fmt::format("{} ", kWords[pick]);
    }
    const std::int64_t at = start + (i / 100) * 86400 + 7 * 3600 + static_cast<std::int64_t>(random() % (12 * 3600));
    const std::string account = i % 10 == 0 ? "B" : "A";
    const bool is_transform = i % 20 == 7;
    const std::string session = fmt::format("s{}", i);
    PARLINO_TRY(row.reset());
    PARLINO_TRY(row.bind_all(std::int64_t{i}, at, text, fmt::format("App{}", random() % 12),
                             is_transform ? std::optional<std::string>() : session, std::int64_t(random() % 60000),
                             is_transform ? "text_transform" : "speech"));
    PARLINO_TRY(row.run());
    if (is_transform) {
      PARLINO_TRY(transform.reset());
      PARLINO_TRY(transform.bind_all(std::int64_t{i}, account, fmt::format("r{}", i)));
      PARLINO_TRY(transform.run());
      continue;
    }
    PARLINO_TRY(owner.reset());
    PARLINO_TRY(owner.bind_all(session, account, i % 25 == 0 ? "translation_shortcut" : "voice",
                               i % 10 == 3 ? "cleanup_translate" : "smart_cleanup"));
    PARLINO_TRY(owner.run());
  }
  // Every dictation has the version its final result wrote, selected.
  PARLINO_TRY(connection.execute(
      "INSERT INTO history_output_versions SELECT 'v' || h.id, h.id, h.session_id, o.output_mode, "
      "CASE WHEN o.output_mode = 'cleanup_translate' THEN 'de' END, h.raw_text, h.clean_text, h.created_at "
      "FROM history AS h JOIN recording_owners AS o ON o.session_id = h.session_id;"
      "INSERT INTO history_view_state (history_id, selected_version_id) SELECT history_id, id FROM history_output_versions;"));
  auto answer = PARLINO_TRY(connection.prepare(
      "INSERT INTO assistant_history (id, account, created_at, question, answer, status) VALUES "
      "(?1, 'A', strftime('%Y-%m-%dT%H:%M:%SZ', ?2, 'unixepoch'), ?3, 'the answer', 'completed')"));
  for (int i = 0; i < kAnswers; ++i) {
    PARLINO_TRY(answer.reset());
    PARLINO_TRY(answer.bind_all(fmt::format("answer-{:05}", i), start + std::int64_t{i} * 43200,
                                fmt::format("question {} about the budget", i)));
    PARLINO_TRY(answer.run());
  }
  return transaction.commit();
}

// The created_at and id of the account's entry at `position`, newest first, as a cursor.
Result<std::string> cursor_at(const HistoryStore& store, int position) {
  auto connection = PARLINO_TRY(store.connect());
  auto stmt = PARLINO_TRY(connection.prepare(
      "SELECT h.created_at, h.id, CASE WHEN h.source = 'text_transform' THEN 'transform' ELSE 'voice' END "
      "FROM history AS h JOIN history_summary_rows AS s ON s.history_id = h.id WHERE s.account = 'A' "
      "ORDER BY h.created_at DESC LIMIT 1 OFFSET ?1"));
  PARLINO_TRY(stmt.bind_all(std::int64_t{position}));
  if (!PARLINO_TRY(stmt.step())) return fail("no entry at the position");
  return nlohmann::ordered_json{{"created_at", PARLINO_TRY(stmt.text(0))},
                                {"id", std::to_string(PARLINO_TRY(stmt.int64(1)))},
                                {"kind", PARLINO_TRY(stmt.text(2))}}
      .dump();
}

// The same rows read by id with a plain SELECT.
Result<void> raw_select(sqlite::Connection& connection, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  std::string list;
  for (auto id : ids) list += fmt::format("{}{}", list.empty() ? "" : ",", id);
  auto stmt = PARLINO_TRY(connection.prepare(fmt::format(
      "SELECT id, created_at, raw_text, clean_text, retry_raw_text, status, target_app, duration_ms, audio_path, "
      "cleanup_strength, processing_stage, error_message, error_code, delivery_method, source FROM history "
      "WHERE id IN ({}) ORDER BY created_at DESC, id DESC",
      list)));
  while (PARLINO_TRY(stmt.step())) benchmark::DoNotOptimize(stmt.column_count());
  return {};
}

struct Case {
  const char* name;
  const char* category;
  const char* query;
  bool deep;
};
constexpr Case kCases[] = {
    {"first_page", "all", "", false},      {"deep_cursor", "all", "", true},  {"translation", "translation", "", false},
    {"frequent_word", "all", "meeting", false}, {"miss", "all", "zzqxj", false}, {"cjk_two_chars", "all", "会议", false},
};

// One filled file for every case.
struct Fixture {
  Fixture() {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    auto opened = HistoryStore::open("parlino");
    if (!opened || !fill(*opened)) return;
    store.emplace(std::move(*opened));
  }
  test::TempDir root;
  test::ScopedEnv env;
  std::optional<HistoryStore> store;
};

void HistoryListAt100kEntries(benchmark::State& state) {
  static Fixture fixture;
  auto& store = fixture.store;
  if (!store) return state.SkipWithError("cannot build the history");
  const Case& c = kCases[state.range(0)];
  state.SetLabel(c.name);
  std::optional<std::string> cursor;
  if (c.deep) {
    auto at = cursor_at(*store, 50'000);
    if (!at) return state.SkipWithError(at.error().report().c_str());
    cursor = *at;
  }
  std::vector<double> list_ms, load_ms, raw_ms;
  for (auto _ : state) {
    for (int i = 0; i < 7; ++i) {
      auto started = Clock::now();
      auto page = store->history_list_for_account("A", c.category, c.query, cursor, 50);
      list_ms.push_back(millis_since(started));
      if (!page) return state.SkipWithError(page.error().report().c_str());
      std::vector<std::int64_t> ids;
      std::optional<std::string> first;
      for (const auto& item : (*page)["items"]) {
        if (item["kind"] == "assistant") continue;
        ids.push_back(std::stoll(item["id"].get<std::string>()));
        if (!first) first = item["id"].get<std::string>();
      }
      if (first) {
        auto detail = store->history_detail_for_account(*first, "A");
        if (!detail) return state.SkipWithError(detail.error().report().c_str());
      }
      load_ms.push_back(millis_since(started));
      auto connection = store->connect();
      if (!connection) return state.SkipWithError(connection.error().report().c_str());
      started = Clock::now();
      if (auto raw = raw_select(*connection, ids); !raw) return state.SkipWithError(raw.error().report().c_str());
      raw_ms.push_back(millis_since(started));
    }
  }
  const double l = median(list_ms), v = median(load_ms), r = median(raw_ms);
  state.counters["list_ms"] = l;
  state.counters["load_ms"] = v;
  state.counters["raw_ms"] = r;
  state.counters["ratio"] = r > 0 ? l / r : 0;
}
BENCHMARK(HistoryListAt100kEntries)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::history
