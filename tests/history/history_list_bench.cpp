// The History at 100,000 entries (90% one account; versions, translations, transforms and 2,000
// saved answers). The list: per case (the first and a deep page of each tab, of a one-word and a
// one-letter search), the list call, the view's load (the list and the first entry's detail) and a
// raw SELECT of the same rows by id on the same file in the same run; counters list_ms, load_ms,
// raw_ms (medians), ratio = list_ms / raw_ms. The refresh after 40 pages. The deletions: clearing
// an account, deleting 1,000 entries and lowering the retention to 50, each on a copy of the file,
// beside the plain DELETE statements of the same rows, with a writer of another connection, and
// the search index's steps left for later.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/list.h"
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

Result<void> fill(const HistoryStore& store, int rows = kRows) {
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
  for (int i = 1; i <= rows; ++i) {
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
    {"all", "all", "", false},
    {"all_deep", "all", "", true},
    {"voice", "voice", "", false},
    {"voice_deep", "voice", "", true},
    {"transform", "transform", "", false},
    {"transform_deep", "transform", "", true},
    {"assistant", "assistant", "", false},
    {"assistant_deep", "assistant", "", true},
    {"translation", "translation", "", false},
    {"translation_deep", "translation", "", true},
    {"one_word", "all", "meeting", false},
    {"one_word_deep", "all", "meeting", true},
    {"one_letter", "all", "a", false},
    {"one_letter_deep", "all", "a", true},
    {"miss", "all", "zzqxj", false},
    {"cjk_two_chars", "all", "会议", false},
};

// One filled file for every case.
struct Fixture {
  explicit Fixture(int rows = kRows) {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    auto opened = HistoryStore::open("parlino");
    if (!opened || !fill(*opened, rows)) return;
    // The merges a start runs in the background.
    for (;;) {
      auto merged = opened->compact_search_index();
      if (!merged) return;
      if (*merged != summaries::Backfill::Progressed) break;
    }
    store.emplace(std::move(*opened));
  }
  test::TempDir root;
  test::ScopedEnv env;
  std::optional<HistoryStore> store;
};

Fixture& shared_fixture() {
  static Fixture fixture;
  return fixture;
}

// The file of a million entries.
HistoryStore* million_store() {
  static const auto fixture = std::make_unique<Fixture>(1'000'000);
  return fixture->store ? &*fixture->store : nullptr;
}

void HistoryListAt100kEntries(benchmark::State& state) {
  auto& fixture = shared_fixture();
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
BENCHMARK(HistoryListAt100kEntries)->DenseRange(0, std::size(kCases) - 1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first and a deep page of "All" and of the Dictations tab, and searches of three characters
// and more (the trigram index's candidates) and of two (the grams), at 1,000,000 entries; each
// beside the raw SELECT of the same rows. Counters as above, and first_ms: the first call, which
// counts a search's matches (later calls of the same revision reuse the count).
void HistoryListAt1MEntries(benchmark::State& state) {
  static const Case kMillionCases[] = {
      {"all", "all", "", false},          {"all_deep", "all", "", true},        {"voice", "voice", "", false},
      {"voice_deep", "voice", "", true},  {"one_word", "all", "meeting", false}, {"rare_word", "all", "会议", false},
      {"miss", "all", "zzqxj", false},    {"two_chars", "all", "an", false},
  };
  auto* store = million_store();
  if (!store) return state.SkipWithError("cannot build the history");
  const Case& c = kMillionCases[state.range(0)];
  state.SetLabel(c.name);
  std::optional<std::string> cursor;
  if (c.deep) {
    auto at = cursor_at(*store, 500'000);
    if (!at) return state.SkipWithError(at.error().report().c_str());
    cursor = *at;
  }
  std::vector<double> list_ms, raw_ms;
  for (auto _ : state) {
    for (int i = 0; i < 7; ++i) {
      auto started = Clock::now();
      auto page = store->history_list_for_account("A", c.category, c.query, cursor, 50);
      list_ms.push_back(millis_since(started));
      if (!page) return state.SkipWithError(page.error().report().c_str());
      std::vector<std::int64_t> ids;
      for (const auto& item : (*page)["items"])
        if (item["kind"] != "assistant") ids.push_back(std::stoll(item["id"].get<std::string>()));
      auto connection = store->connect();
      if (!connection) return state.SkipWithError(connection.error().report().c_str());
      started = Clock::now();
      if (auto raw = raw_select(*connection, ids); !raw) return state.SkipWithError(raw.error().report().c_str());
      raw_ms.push_back(millis_since(started));
    }
  }
  const double l = median(list_ms), r = median(raw_ms);
  state.counters["list_ms"] = l;
  state.counters["first_ms"] = list_ms.front();
  state.counters["raw_ms"] = r;
  state.counters["ratio"] = r > 0 ? l / r : 0;
}
BENCHMARK(HistoryListAt1MEntries)->DenseRange(0, 7)->Iterations(1)->Unit(benchmark::kMillisecond);

// The entry filter written out as one statement over every entry, counting its matches.
Result<std::int64_t> scan_count(const HistoryStore& store, std::string_view category, std::string_view query) {
  auto connection = PARLINO_TRY(store.connect());
  auto stmt = PARLINO_TRY(connection.prepare(history_count_sql()));
  PARLINO_TRY(stmt.bind_all(history_like_pattern(query), "A", category));
  if (!PARLINO_TRY(stmt.step())) return fail("the count returned no row");
  return stmt.int64(0);
}

// Moves the list's revision, as a new entry does, so that nothing counted before is reused.
Result<void> move_revision(const HistoryStore& store) {
  auto connection = PARLINO_TRY(store.connect());
  return connection.execute("UPDATE history SET duration_ms = duration_ms + 1 WHERE id = 1");
}

// Searches the list counts and keeps in place of a query counted before (misses, which cost next to
// nothing), so that the query's next call is counted again at the same revision, as a keystroke's
// new query is; the ids the account lists stay kept, as every search reads them.
Result<void> forget_counted(const HistoryStore& store, std::string_view category) {
  for (int i = 0; i < 16; ++i)
    PARLINO_TRY(store.history_list_for_account("A", category, fmt::format("zq{}x", i), std::nullopt, 50));
  return {};
}

// A search as a person types it: each call a query not counted before. Counters: keystroke_ms
// (median of 5 calls at the same revision), changed_ms (the first call after the list's revision
// moved, which also reads which entries the account lists), scan_ms (the entry filter written out
// as one statement counting its matches over every entry, median of 3), ratio = keystroke_ms /
// scan_ms, changed_ratio = changed_ms / scan_ms, matches (every call's total checked against the
// scan's count), and load: the one-minute load average after the calls (the count runs on several
// threads, which a loaded machine slows).
void search_as_typed(benchmark::State& state, HistoryStore* store, const char* const* queries) {
  if (!store) return state.SkipWithError("cannot build the history");
  const std::string query = queries[state.range(0)];
  state.SetLabel(query);
  std::vector<double> keystroke_ms, scan_ms;
  std::vector<std::int64_t> totals;
  double changed_ms = 0;
  for (auto _ : state) {
    if (auto moved = move_revision(*store); !moved) return state.SkipWithError(moved.error().report().c_str());
    for (int call = 0; call < 6; ++call) {
      if (call > 0)
        if (auto forgot = forget_counted(*store, "voice"); !forgot)
          return state.SkipWithError(forgot.error().report().c_str());
      const auto started = Clock::now();
      auto page = store->history_list_for_account("A", "voice", query, std::nullopt, 50);
      (call == 0 ? changed_ms : keystroke_ms.emplace_back()) = millis_since(started);
      if (!page) return state.SkipWithError(page.error().report().c_str());
      totals.push_back((*page)["total"].get<std::int64_t>());
    }
    for (int i = 0; i < 3; ++i) {
      const auto started = Clock::now();
      auto counted = scan_count(*store, "voice", query);
      scan_ms.push_back(millis_since(started));
      if (!counted) return state.SkipWithError(counted.error().report().c_str());
      for (const auto total : totals)
        if (total != *counted) return state.SkipWithError("the list's total differs from the scan's count");
    }
  }
  const double k = median(keystroke_ms), s = median(scan_ms);
  state.counters["keystroke_ms"] = k;
  state.counters["changed_ms"] = changed_ms;
  state.counters["scan_ms"] = s;
  state.counters["ratio"] = s > 0 ? k / s : 0;
  state.counters["changed_ratio"] = s > 0 ? changed_ms / s : 0;
  state.counters["matches"] = static_cast<double>(totals.empty() ? 0 : totals.front());
  if (double load = 0; getloadavg(&load, 1) == 1) state.counters["load"] = load;
}

// Searches of one and two characters (CJK and Latin: the grams), and of three and more (the
// trigram index). "会议" is in about one entry of 30, "我们" in most.
constexpr const char* kTypedQueries[] = {"会",  "会议",          "我们",          "a",           "an",    "meeting",
                                         "mee", "meeting notes", "thanks budget", "明天 thanks", "zzqxj", "app1"};

void HistorySearchAt100kEntries(benchmark::State& state) {
  auto& fixture = shared_fixture();
  search_as_typed(state, fixture.store ? &*fixture.store : nullptr, kTypedQueries);
}
BENCHMARK(HistorySearchAt100kEntries)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

void HistorySearchAt1MEntries(benchmark::State& state) { search_as_typed(state, million_store(), kTypedQueries); }
BENCHMARK(HistorySearchAt1MEntries)
    ->DenseRange(0, std::size(kTypedQueries) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The home view (the first page of "All" and of the Dictations tab) and a search at 1,000,000
// entries without and with the planner statistics that ANALYZE writes (which a person's SQLite
// tools may add), dropped again afterwards. Counters: plain_ms, analyzed_ms (medians of 5 calls,
// each search counted anew), ratio = analyzed_ms / plain_ms.
void HistoryListWithStatisticsAt1MEntries(benchmark::State& state) {
  struct View {
    const char* name;
    const char* category;
    const char* query;
  };
  static const View kViews[] = {{"all", "all", ""}, {"voice", "voice", ""}, {"search", "all", "meeting"},
                                {"search_voice", "voice", "notes"}};
  auto* store = million_store();
  if (!store) return state.SkipWithError("cannot build the history");
  const View& view = kViews[state.range(0)];
  state.SetLabel(view.name);
  auto measure = [&]() -> Result<double> {
    PARLINO_TRY(move_revision(*store));
    // The first call after the change reads what the account lists; the calls measured come after it.
    PARLINO_TRY(store->history_list_for_account("A", view.category, "zzqxj", std::nullopt, 50));
    std::vector<double> ms;
    for (int call = 0; call < 5; ++call) {
      PARLINO_TRY(forget_counted(*store, view.category));
      const auto started = Clock::now();
      PARLINO_TRY(store->history_list_for_account("A", view.category, view.query, std::nullopt, 50));
      ms.push_back(millis_since(started));
    }
    return median(ms);
  };
  double plain = 0, analyzed = 0;
  for (auto _ : state) {
    auto before = measure();
    if (!before) return state.SkipWithError(before.error().report().c_str());
    plain = *before;
    auto connection = store->connect();
    if (!connection || !connection->execute("ANALYZE")) return state.SkipWithError("cannot analyze the file");
    auto after = measure();
    if (!after) return state.SkipWithError(after.error().report().c_str());
    analyzed = *after;
    if (!connection->execute("DROP TABLE IF EXISTS sqlite_stat1; DROP TABLE IF EXISTS sqlite_stat4"))
      return state.SkipWithError("cannot drop the statistics");
  }
  state.counters["plain_ms"] = plain;
  state.counters["analyzed_ms"] = analyzed;
  state.counters["ratio"] = plain > 0 ? analyzed / plain : 0;
}
BENCHMARK(HistoryListWithStatisticsAt1MEntries)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

// The History view's refresh on the Dictations tab after 40 pages were loaded: the first page and,
// only when its revision moved, the shown pages again. Counters: page_ms (the first page, median),
// refresh_ms (nothing changed, median), changed_refresh_ms (after one new entry), ratio =
// refresh_ms / page_ms.
void HistoryRefreshAfter40Pages(benchmark::State& state) {
  auto& fixture = shared_fixture();
  auto& store = fixture.store;
  if (!store) return state.SkipWithError("cannot build the history");
  auto page = [&](const std::optional<std::string>& cursor) -> Result<nlohmann::json> {
    return store->history_list_for_account("A", "voice", "", cursor, 50);
  };
  // The pages as the view holds them, and their revision.
  auto load = [&](int pages) -> Result<std::int64_t> {
    std::optional<std::string> cursor;
    std::int64_t revision = -1;
    for (int i = 0; i < pages; ++i) {
      auto answer = PARLINO_TRY(page(cursor));
      revision = answer["revision"].get<std::int64_t>();
      if (answer["next_cursor"].is_null()) break;
      cursor = answer["next_cursor"].get<std::string>();
    }
    return revision;
  };
  auto refresh = [&](std::int64_t held) -> Result<std::int64_t> {
    auto first = PARLINO_TRY(page(std::nullopt));
    const auto revision = first["revision"].get<std::int64_t>();
    if (revision == held) return revision;
    return load(40);
  };
  std::vector<double> page_ms, refresh_ms;
  double changed_ms = 0;
  for (auto _ : state) {
    auto held = load(40);
    if (!held) return state.SkipWithError(held.error().report().c_str());
    for (int i = 0; i < 7; ++i) {
      auto started = Clock::now();
      if (auto first = page(std::nullopt); !first) return state.SkipWithError(first.error().report().c_str());
      page_ms.push_back(millis_since(started));
      started = Clock::now();
      if (auto again = refresh(*held); !again) return state.SkipWithError(again.error().report().c_str());
      refresh_ms.push_back(millis_since(started));
    }
    auto connection = store->connect();
    if (!connection || !connection->execute(
                           "INSERT INTO recording_owners (session_id, account) VALUES ('s-new', 'A');"
                           "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                           "session_id, status, duration_ms, source) VALUES (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), "
                           "'new', 'new', 'Notes', 'paste', 's-new', 'completed', 1, 'speech')"))
      return state.SkipWithError("cannot add an entry");
    const auto started = Clock::now();
    if (auto again = refresh(*held); !again) return state.SkipWithError(again.error().report().c_str());
    changed_ms = millis_since(started);
  }
  const double p = median(page_ms), r = median(refresh_ms);
  state.counters["page_ms"] = p;
  state.counters["refresh_ms"] = r;
  state.counters["changed_refresh_ms"] = changed_ms;
  state.counters["ratio"] = p > 0 ? r / p : 0;
}
BENCHMARK(HistoryRefreshAfter40Pages)->Iterations(1)->Unit(benchmark::kMillisecond);

// A copy of the filled file for the deletions to work on copies of.
struct Template {
  Template() {
    auto& fixture = shared_fixture();
    if (!fixture.store) return;
    auto connection = fixture.store->connect();
    const auto path = root.path() / "template.db";
    if (!connection || !connection->execute(fmt::format("VACUUM INTO '{}'", path.string()))) return;
    file = path;
  }
  test::TempDir root;
  std::filesystem::path file;
};

// A store on a fresh copy of the template.
struct Copy {
  explicit Copy(const Template& from) {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    auto first = HistoryStore::open("parlino");
    if (!first) return;
    first->close_connections();
    std::error_code ec;
    std::filesystem::copy_file(from.file, first->database_path(), std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return;
    auto opened = HistoryStore::open("parlino");
    if (opened) store.emplace(std::move(*opened));
  }
  ~Copy() {
    if (store) store->close_connections();
  }
  test::TempDir root;
  test::ScopedEnv env;
  std::optional<HistoryStore> store;
};

// Writes of another connection while `work` runs, one every 20 ms, each its own immediate
// transaction under the store's busy timeout: how many failed and the longest wait.
struct Writer {
  explicit Writer(const HistoryStore& store)
      : thread([this, &store] {
          for (int i = 0; !stop; ++i) {
            const auto started = Clock::now();
            auto written = [&]() -> Result<void> {
              auto connection = PARLINO_TRY(store.connect());
              auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
              auto set = PARLINO_TRY(connection.prepare(
                  "INSERT INTO settings (key, value) VALUES ('bench_probe', ?1) "
                  "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
              PARLINO_TRY(set.bind_all(std::to_string(i)));
              PARLINO_TRY(set.run());
              return transaction.commit();
            }();
            longest = std::max(longest.load(), millis_since(started));
            if (!written) ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Writer() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::atomic<double> longest = 0;
  std::thread thread;
};

Result<void> run_sql(sqlite::Connection& connection, std::string_view sql) {
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  PARLINO_TRY(connection.execute(sql));
  return transaction.commit();
}

// The ids of `count` of account A's entries spread over the whole history.
std::vector<std::int64_t> spread_ids(int count) {
  std::vector<std::int64_t> ids;
  for (int i = 1; static_cast<int>(ids.size()) < count; i += kRows / count)
    if (i % 10 != 0) ids.push_back(i);
  return ids;
}

enum class Deletion { ClearAccount, DeleteThousand, RetentionFifty };
constexpr const char* kDeletionNames[] = {"clear_account", "delete_1000", "retention_50"};

Result<void> ours(const HistoryStore& store, Deletion what) {
  switch (what) {
    case Deletion::ClearAccount: return store.clear_history_for_account("A");
    case Deletion::DeleteThousand:
      for (auto id : spread_ids(1000)) PARLINO_TRY(store.delete_entry(id));
      return {};
    case Deletion::RetentionFifty: {
      auto impact = PARLINO_TRY(store.history_retention_impact(50));
      PARLINO_TRY(store.update_ui_settings(
          nlohmann::json{{"retention", 50}, {"retention_expected_signature", impact["signature"]}}));
      return {};
    }
  }
  return {};
}

// The plain statements that delete the same rows.
Result<void> raw(const HistoryStore& store, Deletion what) {
  auto connection = PARLINO_TRY(store.connect());
  switch (what) {
    case Deletion::ClearAccount:
      return run_sql(connection,
                     "DELETE FROM history WHERE id IN (SELECT history_id FROM history_text_transforms WHERE account = 'A') "
                     "OR session_id IN (SELECT session_id FROM recording_owners WHERE account = 'A')");
    case Deletion::DeleteThousand:
      for (auto id : spread_ids(1000)) PARLINO_TRY(run_sql(connection, fmt::format("DELETE FROM history WHERE id = {}", id)));
      return {};
    case Deletion::RetentionFifty:
      return run_sql(connection, "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT 50)");
  }
  return {};
}

// Each deletion on its own copy, ours and the raw statements, with a writer of another connection
// meeting ours. Counters: ours_ms, raw_ms, ratio, writer_failures, writer_wait_ms (longest),
// index_ms (the search index's steps the deletion left for later, run after it).
void HistoryDeletionAt100kEntries(benchmark::State& state) {
  static Template from;
  if (from.file.empty()) return state.SkipWithError("cannot build the history");
  const auto what = static_cast<Deletion>(state.range(0));
  state.SetLabel(kDeletionNames[state.range(0)]);
  double ours_ms = 0, raw_ms = 0, wait_ms = 0, index_ms = 0;
  int failures = 0;
  for (auto _ : state) {
    {
      Copy copy(from);
      if (!copy.store) return state.SkipWithError("cannot copy the history");
      Writer writer(*copy.store);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto started = Clock::now();
      if (auto done = ours(*copy.store, what); !done) return state.SkipWithError(done.error().report().c_str());
      ours_ms = millis_since(started);
      writer.finish();
      failures = writer.failures;
      wait_ms = writer.longest;
      // What the deletion left to the search index's background steps.
      const auto settling = Clock::now();
      for (;;) {
        auto step = copy.store->extend_search_index();
        if (!step) return state.SkipWithError(step.error().report().c_str());
        if (*step != summaries::Backfill::Progressed) break;
      }
      index_ms = millis_since(settling);
    }
    Copy copy(from);
    if (!copy.store) return state.SkipWithError("cannot copy the history");
    const auto started = Clock::now();
    if (auto done = raw(*copy.store, what); !done) return state.SkipWithError(done.error().report().c_str());
    raw_ms = millis_since(started);
  }
  state.counters["ours_ms"] = ours_ms;
  state.counters["raw_ms"] = raw_ms;
  state.counters["ratio"] = raw_ms > 0 ? ours_ms / raw_ms : 0;
  state.counters["writer_failures"] = failures;
  state.counters["writer_wait_ms"] = wait_ms;
  state.counters["index_ms"] = index_ms;
}
BENCHMARK(HistoryDeletionAt100kEntries)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The writes of 300 dictations, each its own immediate transaction as a dictation's are (the entry,
// its owner, the output version with its texts, a second version with a new text, and a changed
// target application), on a copy of the file at 100,000 entries with the search index's triggers,
// beside the same writes on a copy without them: what keeping the index costs a dictation.
// Counters: ours_ms, raw_ms (medians of the per-dictation times), ratio, and the sizes of the
// index's tables at the end (trigram_mb, grams_mb: their data blocks).
void HistoryEntryWritesAt100kEntries(benchmark::State& state) {
  static Template from;
  if (from.file.empty()) return state.SkipWithError("cannot build the history");
  auto writes = [](const HistoryStore& store, std::vector<double>& ms) -> Result<void> {
    auto connection = PARLINO_TRY(store.connect());
    for (int i = 0; i < 300; ++i) {
      const auto started = Clock::now();
      auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
      PARLINO_TRY(connection.execute(fmt::format(
          "INSERT INTO recording_owners (session_id, account) VALUES ('w{0}', 'A');"
          "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
          "duration_ms, source) VALUES (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'please send the budget review {0} "
          "to Anna tomorrow morning 我们明天见', 'Please send the budget review {0} to Anna tomorrow morning. "
          "我们明天见。', "
          "'Mail', 'paste', 'w{0}', 'completed', 4200, 'speech');"
          "INSERT INTO history_output_versions SELECT 'wv{0}', h.id, h.session_id, 'smart_cleanup', NULL, h.raw_text, "
          "h.clean_text, h.created_at FROM history AS h WHERE h.session_id = 'w{0}';"
          "INSERT INTO history_output_versions SELECT 'wt{0}', h.id, 't' || h.session_id, 'cleanup_translate', 'de', "
          "h.raw_text, 'Bitte sende den Bericht {0} morgen früh an Anna.', h.created_at FROM history AS h "
          "WHERE h.session_id = 'w{0}';"
          "UPDATE history SET target_app = 'Notes' WHERE session_id = 'w{0}';",
          i)));
      PARLINO_TRY(transaction.commit());
      ms.push_back(millis_since(started));
    }
    return {};
  };
  std::vector<double> ours_ms, raw_ms;
  double trigram_mb = 0, grams_mb = 0;
  for (auto _ : state) {
    {
      Copy copy(from);
      if (!copy.store) return state.SkipWithError("cannot copy the history");
      if (auto done = writes(*copy.store, ours_ms); !done) return state.SkipWithError(done.error().report().c_str());
      auto connection = copy.store->connect();
      if (!connection) return state.SkipWithError(connection.error().report().c_str());
      auto size_of = [&](std::string_view table) -> double {
        auto blocks =
            connection->prepare(fmt::format("SELECT coalesce(sum(length(block)), 0) FROM {} WHERE EXISTS (SELECT 1 "
                                            "FROM sqlite_schema WHERE name = '{}')",
                                            table, table));
        if (!blocks || !blocks->step().value_or(false)) return -1;
        return static_cast<double>(blocks->int64(0).value_or(-1)) / 1e6;
      };
      trigram_mb = size_of("history_search_data");
      grams_mb = size_of("history_search_grams_data");
    }
    Copy copy(from);
    if (!copy.store) return state.SkipWithError("cannot copy the history");
    auto connection = copy.store->connect();
    if (!connection) return state.SkipWithError(connection.error().report().c_str());
    std::vector<std::string> triggers;
    {
      auto names =
          connection->prepare("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'history_search_%'");
      if (!names) return state.SkipWithError(names.error().report().c_str());
      while (names->step().value_or(false)) triggers.push_back(names->text(0).value_or(""));
    }
    for (const auto& name : triggers)
      if (!connection->execute(fmt::format("DROP TRIGGER {}", name)))
        return state.SkipWithError("cannot drop a trigger");
    if (auto done = writes(*copy.store, raw_ms); !done) return state.SkipWithError(done.error().report().c_str());
  }
  const double o = median(ours_ms), r = median(raw_ms);
  state.counters["ours_ms"] = o;
  state.counters["raw_ms"] = r;
  state.counters["ratio"] = r > 0 ? o / r : 0;
  state.counters["trigram_mb"] = trigram_mb;
  state.counters["grams_mb"] = grams_mb;
}
BENCHMARK(HistoryEntryWritesAt100kEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

// An index of the older layout (no grams) at 100,000 entries, as an upgrade finds it: the open
// that retires it and creates the new one, then every step that empties the old one and fills the
// new one, each its own transaction. Counters: open_ms, longest_step_ms (the longest write lock a
// step holds), steps, total_s; the baseline is the open of the same file with its index current
// (open_ms_current).
void HistorySearchIndexUpgradeAt100kEntries(benchmark::State& state) {
  static Template from;
  if (from.file.empty()) return state.SkipWithError("cannot build the history");
  double open_ms = 0, current_ms = 0, longest_ms = 0, total_ms = 0;
  int steps = 0;
  for (auto _ : state) {
    Copy copy(from);
    if (!copy.store) return state.SkipWithError("cannot copy the history");
    copy.store->close_connections();
    auto started = Clock::now();
    if (auto current = HistoryStore::open("parlino"); !current)
      return state.SkipWithError("cannot open the copy");
    else
      current->close_connections();
    current_ms = millis_since(started);
    {
      auto connection = copy.store->connect();
      // The older layout had no grams and its own triggers, which the new ones replace.
      std::vector<std::string> triggers;
      if (connection) {
        auto names = connection->prepare(
            "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'history_search_%'");
        while (names && names->step().value_or(false)) triggers.push_back(names->text(0).value_or(""));
      }
      std::string sql = "DROP TABLE history_search_grams; UPDATE history_search_meta SET version = 3;";
      for (const auto& name : triggers) sql += fmt::format("DROP TRIGGER {};", name);
      if (!connection || !connection->execute(sql)) return state.SkipWithError("cannot age the index");
    }
    copy.store->close_connections();
    started = Clock::now();
    auto opened = HistoryStore::open("parlino");
    open_ms = millis_since(started);
    if (!opened) return state.SkipWithError(opened.error().report().c_str());
    for (;; ++steps) {
      started = Clock::now();
      auto step = opened->extend_search_index();
      const double ms = millis_since(started);
      if (!step) return state.SkipWithError(step.error().report().c_str());
      longest_ms = std::max(longest_ms, ms);
      total_ms += ms;
      if (*step != summaries::Backfill::Progressed) break;
    }
    opened->close_connections();
  }
  state.counters["open_ms"] = open_ms;
  state.counters["open_ms_current"] = current_ms;
  state.counters["longest_step_ms"] = longest_ms;
  state.counters["steps"] = steps;
  state.counters["total_s"] = total_ms / 1000;
}
BENCHMARK(HistorySearchIndexUpgradeAt100kEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::history
