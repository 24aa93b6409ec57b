// The History list: validation, paging, search, the answer merge and the differential test of the
// indexed entry query against the filter written out as plain SQL.
#include <fstream>
#include <functional>
#include <random>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/assistant_history.h"
#include "history/entries.h"
#include "history/list.h"
#include "history/search_index.h"
#include "history/store.h"
#include "history/summaries.h"
#include "support/history_fixture.h"

namespace parlino::history {
namespace {

using nlohmann::json;

// The filter, page and final select written as the plain statement: every row classified, the
// visibility rule as a correlated subquery, a window count for the total.
std::string literal_page_sql() {
  // The parameters are ?1 query, ?2 account, ?3 category, ?4 to ?6 the cursor's time, kind and id,
  // and ?7 the page limit; the braces take the visibility rule. `total` is counted in `listed`,
  // before the cursor applies, so it is the same on each page. `filtered` casts the id to text, so
  // order and cursor compare ids as text: "9" comes before "10" in the descending order. A saved
  // selection counts only if that version belongs to the entry; otherwise the version with the
  // highest rowid decides the category.
  return fmt::format(R"sql(
WITH classified AS (
  SELECT h.*,
    CASE WHEN h.source = 'text_transform' THEN 'transform' ELSE 'voice' END AS kind,
    CASE WHEN h.source = 'text_transform' THEN 'transform'
         WHEN owner.entry_kind = 'translation_shortcut' THEN 'translation'
         WHEN coalesce(selected.output_mode, owner.output_mode,
                       CASE WHEN h.cleanup_strength = 'raw' THEN 'raw' ELSE 'smart_cleanup' END)
              IN ('raw_translate', 'cleanup_translate') THEN 'translation'
         ELSE 'voice' END AS history_category
  FROM history AS h
  LEFT JOIN history_view_state AS view ON view.history_id = h.id
  LEFT JOIN recording_owners AS owner ON owner.session_id = h.session_id
  LEFT JOIN history_output_versions AS saved ON saved.id = view.selected_version_id AND saved.history_id = h.id
  LEFT JOIN history_output_versions AS selected ON selected.id = coalesce(saved.id,
      (SELECT id FROM history_output_versions WHERE history_id = h.id ORDER BY rowid DESC LIMIT 1))
    AND selected.history_id = h.id
),
filtered AS (
  SELECT CAST(classified.id AS TEXT) AS id, created_at, kind,
    substr(CASE WHEN trim(clean_text) <> '' THEN clean_text WHEN trim(raw_text) <> '' THEN raw_text
                ELSE coalesce(retry_raw_text, '') END, 1, 200) AS title,
    status, target_app, duration_ms,
    CASE WHEN audio_path IS NOT NULL AND audio_path <> '' THEN 1 ELSE 0 END AS has_audio,
    cleanup_strength, processing_stage, error_message, error_code, delivery_method
  FROM classified
  WHERE {} AND classified.source <> 'assistant_draft' AND (?3 = 'all' OR history_category = ?3)
    AND (?1 = '' OR instr(lower(raw_text), lower(?1)) > 0 OR instr(lower(clean_text), lower(?1)) > 0
         OR instr(lower(coalesce(retry_raw_text, '')), lower(?1)) > 0 OR instr(lower(target_app), lower(?1)) > 0
         OR EXISTS (SELECT 1 FROM history_text_transforms AS t WHERE t.history_id = classified.id
                    AND instr(lower(t.transform_name), lower(?1)) > 0)
         OR EXISTS (SELECT 1 FROM history_output_versions AS v WHERE v.history_id = classified.id
                    AND (instr(lower(v.text), lower(?1)) > 0 OR instr(lower(v.raw_text), lower(?1)) > 0)))
),
listed AS (SELECT *, COUNT(*) OVER () AS total FROM filtered),
page AS (
  SELECT * FROM listed
  WHERE ?4 IS NULL OR created_at < ?4 OR (created_at = ?4 AND (kind < ?5 OR (kind = ?5 AND id < ?6)))
  ORDER BY created_at DESC, kind DESC, id DESC LIMIT ?7
)
SELECT page.id, page.created_at, page.kind, page.title, h.clean_text, h.raw_text, h.retry_raw_text, page.status,
  page.target_app, page.duration_ms, page.has_audio, page.cleanup_strength, page.processing_stage,
  page.error_message, page.error_code, page.delivery_method, page.total, h.source
FROM page JOIN history AS h ON h.id = CAST(page.id AS INTEGER)
ORDER BY page.created_at DESC, page.kind DESC, page.id DESC)sql",
                     account_visible_predicate("classified", "?2", "AND owner.discarded=0"));
}

// The helpers write rows with plain SQL, which lets a test choose ids, times and accounts, and
// read them back through the store's own list call. One comparison helper then holds that call
// against the statement above.
class HistoryListTest : public test::HistoryTest {
 protected:
  // The base class is constructed before the members, so its constructor has run when open_store()
  // is called. gtest builds a new fixture object for each test, so no test inherits another's
  // store object.
  HistoryListTest() : store(open_store()) {}

  json list(std::optional<std::string_view> account, std::string_view category, std::string_view query,
            std::optional<std::string_view> cursor, std::uint32_t limit) {
    auto page = store.history_list_for_account(account, category, query, cursor, limit);
    // EXPECT does not leave the function, so after a failure the caller gets a null json instead
    // of a page. page.error() is evaluated only when the expectation fails, so a page that has a
    // value never reaches it.
    EXPECT_TRUE(page.has_value()) << page.error().report();
    return page.value_or(json());
  }
  std::string list_error(std::string_view category, std::string_view query, std::optional<std::string_view> cursor,
                         std::uint32_t limit) {
    // Success becomes "ok", so that one string comparison covers a refusal and an accepted request
    // alike. The account is fixed because the cases vary only the other four arguments.
    auto page = store.history_list_for_account("A", category, query, cursor, limit);
    return page ? std::string("ok") : page.error().message();
  }
  static std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["id"].get<std::string>());
    return out;
  }
  // A voice entry of `account` made by recording `session`.
  void voice(std::int64_t id, std::string_view created_at, std::string_view text, std::string_view account = "A") {
    // {0} gives both the id and the session 's<id>', which ties the entry to its owner row, and
    // {2} fills raw_text and clean_text with the same text. The text goes into the SQL literal as
    // it stands, so it must not hold a single quote. The owner row is separate from the entry:
    // tests that write an id a second time delete the old owner row first.
    exec(store, fmt::format("INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, "
                            "session_id, status, duration_ms) VALUES ({0}, '{1}', '{2}', '{2}', 'Notes', 'clipboard', "
                            "'s{0}', 'completed', 10); INSERT INTO recording_owners (session_id, account) VALUES "
                            "('s{0}', '{3}')",
                            id, created_at, text, account));
  }
  void transform(std::int64_t id, std::string_view created_at, std::string_view account = "A") {
    // A transform has no session and no owner row; its account stands in history_text_transforms.
    // Its texts are 'in' and 'out', so a search for part of 'Polish' can find it only through the
    // transform's name.
    exec(store, fmt::format("INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, "
                            "status, duration_ms, source) VALUES ({0}, '{1}', 'in', 'out', 'Notes', 'clipboard', "
                            "'completed', 0, 'text_transform'); INSERT INTO history_text_transforms VALUES "
                            "({0}, '{2}', 'r{0}', 'builtin:polish', 'Polish', 'fp')",
                            id, created_at, account));
  }
  void answer(std::string_view id, std::string_view created_at, std::string_view question, std::string_view account = "A") {
    // Ids are text here, unlike those of entries, and the answer's text is always 'answer', so a
    // search in these tests must tell the rows apart by their question.
    exec(store, fmt::format("INSERT INTO assistant_history (id, account, created_at, question, answer, status) VALUES "
                            "('{}', '{}', '{}', '{}', 'answer', 'completed')",
                            id, account, created_at, question));
  }

  // Pages through every account, category and query and compares the ids and the total with the
  // plain statement; the number of combinations that had rows.
  int compare_with_the_plain_statement(const std::vector<std::string>& queries, std::uint32_t limit,
                                       const std::string& when) {
    // The plain statement reads the history table and knows nothing of assistant answers, while
    // the category "all" merges them in. A test that calls this must therefore not add answers, or
    // the ids and totals would differ for that reason alone.
    auto connection = connect(store);
    const std::string literal = literal_page_sql();
    auto expected_rows = [&](std::string_view account, std::string_view category, std::string_view query) {
      auto stmt = connection.prepare(literal);
      EXPECT_TRUE(stmt.has_value()) << stmt.error().report();
      // A null cursor makes the page condition true for each row, and the limit of 100000 is far
      // above what the tests insert, so a single run returns the whole expected list. The values
      // bind in the order ?1 to ?7: query before account before category.
      EXPECT_TRUE(stmt->bind_all(query, account, category, nullptr, nullptr, nullptr, std::int64_t{100000}).has_value());
      std::pair<std::vector<std::string>, std::int64_t> out{{}, 0};
      while (stmt->step().value_or(false)) {
        out.first.push_back(stmt->text(0).value_or("?"));
        // Column 16, counted from zero, is page.total. The window count repeats it on each row, so
        // the last assignment is as good as the first; with no rows it stays 0.
        out.second = stmt->int64(16).value_or(-1);
      }
      return out;
    };
    int compared = 0;
    for (const std::string account : {"A", "B"}) {
      for (const std::string category : {"all", "voice", "transform", "translation"}) {
        for (const auto& query : queries) {
          const auto [expected, expected_total] = expected_rows(account, category, query);
          std::vector<std::string> got;
          std::optional<std::string> cursor;
          std::int64_t total = -1;
          // The bound ends the loop if a cursor ever fails to advance. The largest set compared
          // here, 3600 entries at 100 a page, needs at most 36 pages, so a correct list ends
          // through the null cursor long before 200.
          for (int pages = 0; pages < 200; ++pages) {
            auto page = list(account, category, query, cursor, limit);
            // The pages are joined in the order they came, so an entry repeated or skipped at a
            // page boundary makes `got` differ from `expected`, even when each page looks right by
            // itself.
            for (const auto& item : page["items"]) got.push_back(item["id"].get<std::string>());
            total = page["total"].get<std::int64_t>();
            if (page["next_cursor"].is_null()) break;
            cursor = page["next_cursor"].get<std::string>();
          }
          const auto where = fmt::format("{}: {} {} '{}'", when, account, category, query);
          EXPECT_EQ(got, expected) << where;
          // The statement has no row to carry a total when nothing matches, so the empty case
          // compares the total with itself here. The next line covers it, by requiring the total
          // to equal the number of expected rows, which is 0 then.
          EXPECT_EQ(total, expected.empty() ? total : expected_total) << where;
          EXPECT_EQ(total, static_cast<std::int64_t>(expected.size())) << where;
          // Two empty lists agree trivially. Counting the combinations that had rows lets a caller
          // require a minimum, which shows that its data exercised the filter.
          compared += expected.empty() ? 0 : 1;
        }
      }
    }
    return compared;
  }

  HistoryStore store;
};

TEST_F(HistoryListTest, ValidationFailsInOrderWithItsMessage) {
  // 501 characters with a blank at the end: the query is refused although it would fit once
  // trimmed, so the length is measured before the trimming. The 500 letters alone are accepted
  // further down.
  const std::string long_query = std::string(500, 'a') + " ";
  const std::string long_cursor(2049, 'x');
  std::string wide_cursor;
  for (int i = 0; i < 1100; ++i) wide_cursor += "é";
  // The id consists of digits and its cursor carries a valid time, so the length is the only thing
  // that can be refused.
  const std::string long_id(129, '7');
  const std::string ok_time = "2026-01-01T00:00:00Z";
  auto cursor = [](std::string_view body) { return std::string(body); };
  // Each case holds category, query, cursor, limit and the expected message. A cursor must have
  // exactly the three keys, each once and each a string: an extra "x", a second "id" and a numeric
  // id all give the general message. "translation" is refused as a kind because it is a category;
  // the entries in it have the kind voice. An empty time or id has a message of its own, apart
  // from that of a malformed one.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>, std::uint32_t, std::string>> cases{
      {"translations", "", std::nullopt, 50, "history category is invalid"},
      {"all", "", std::nullopt, 0, "history list limit is out of range"},
      {"all", "", std::nullopt, 101, "history list limit is out of range"},
      {"all", long_query, std::nullopt, 50, "history search query is too long"},
      {"all", "", long_cursor, 50, "history cursor is too long"},
      // Counted in characters: 1,100 of them in 2,200 bytes are within the bound.
      {"all", "", wide_cursor, 50, "history cursor is invalid"},
      {"all", "", cursor(R"({"created_at":"2026-01-01T00:00:00Z","id":"1","kind":"voice","x":"y"})"), 50,
       "history cursor is invalid"},
      {"all", "", cursor(R"({"created_at":"2026-01-01T00:00:00Z","id":"1","id":"2","kind":"voice"})"), 50,
       "history cursor is invalid"},
      {"all", "", cursor(R"({"created_at":"2026-01-01T00:00:00Z","id":1,"kind":"voice"})"), 50,
       "history cursor is invalid"},
      {"all", "", cursor(R"({"created_at":"2026-01-01T00:00:00Z","id":"1","kind":"translation"})"), 50,
       "history cursor kind is invalid"},
      {"all", "", cursor(R"({"created_at":"","id":"1","kind":"voice"})"), 50, "history cursor timestamp is empty"},
      {"all", "", cursor(R"({"created_at":"2026-01-01T00:00:00Z","id":"","kind":"voice"})"), 50,
       "history cursor id is empty"},
      {"all", "", cursor(R"({"created_at":"2026-01-01","id":"1","kind":"voice"})"), 50,
       "history cursor timestamp is invalid"},
      {"all", "", fmt::format(R"({{"created_at":"{}","id":"{}","kind":"voice"}})", ok_time, long_id), 50,
       "history cursor id is too long"},
  };
  for (const auto& [category, query, cursor_text, limit, message] : cases) {
    // The tuples own their strings and the call takes views of them, which is fine because `cases`
    // outlives the loop.
    EXPECT_EQ(list_error(category, query, cursor_text, limit), message) << category << " " << limit << " "
                                                                         << cursor_text.value_or("-");
  }
  // The upper bounds are inclusive: 500 characters and a limit of 100 pass where 501 and 101
  // failed.
  EXPECT_EQ(list_error("all", std::string(500, 'a'), std::nullopt, 100), "ok");
  // Several liberties of the cursor at once: the keys may come in another order, the time may
  // carry an offset instead of Z, and a voice cursor is accepted in the assistant category. The
  // limit of 1 is the lowest accepted.
  EXPECT_EQ(list_error("assistant", "", std::string(R"({"kind":"voice","id":"1","created_at":"2026-01-01T00:00:00+02:00"})"), 1), "ok");
}

// Within one second the order is kind, then id, both descending and both as text. "voice" sorts
// above "transform", so 9 and 10 precede 11 although 11 is the highest id, and "9" precedes "10"
// because the first characters decide.
TEST_F(HistoryListTest, SameSecondEntriesOrderAndPageByKindAndIdAsText) {
  const std::string t = "2026-01-01T10:00:00Z";
  voice(9, t, "nine");
  voice(10, t, "ten");
  transform(11, t);
  voice(3, "2026-01-01T09:00:00Z", "earlier");
  auto all = list("A", "all", "", std::nullopt, 50);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"9", "10", "11", "3"}));
  EXPECT_EQ(all["total"], 4);
  EXPECT_TRUE(all["next_cursor"].is_null());

  // Exactly `limit` rows: no cursor; one more: a cursor naming the limit-th.
  EXPECT_TRUE(list("A", "voice", "", std::nullopt, 3)["next_cursor"].is_null());
  auto first = list("A", "all", "", std::nullopt, 3);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"9", "10", "11"}));
  // The cursor is itself a JSON text inside the page, so it is compared as a string, key order
  // included. It names the last item handed out, and the next page starts strictly after that
  // item.
  EXPECT_EQ(first["next_cursor"], R"({"created_at":"2026-01-01T10:00:00Z","id":"11","kind":"transform"})");
  auto second = list("A", "all", "", first["next_cursor"].get<std::string>(), 3);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"3"}));
  // One item is on this page, but the total still counts all four matches, because the cursor
  // narrows the page and not the count.
  EXPECT_EQ(second["total"], 4);
  // Past the end: no items, the same total.
  auto past = list("A", "all", "", std::string(R"({"created_at":"2000-01-01T00:00:00Z","id":"1","kind":"voice"})"), 3);
  EXPECT_TRUE(past["items"].empty());
  EXPECT_EQ(past["total"], 4);
}

// Answers and entries come from different tables and are merged by time. At 10:00 the entry "1"
// comes before the answer "a-1". The total of 3 is one entry and two answers; "a-3" belongs to B
// and is missing from both the list and the count.
TEST_F(HistoryListTest, AnswersMergeAfterSameSecondEntriesAndPageByCreatedAtAndId) {
  voice(1, "2026-01-01T10:00:00Z", "dictation");
  answer("a-1", "2026-01-01T10:00:00Z", "same second");
  answer("a-2", "2026-01-01T11:00:00Z", "newer");
  answer("a-3", "2026-01-01T09:00:00Z", "older", "B");
  auto all = list("A", "all", "", std::nullopt, 50);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"a-2", "1", "a-1"}));
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["items"][0]["kind"], "assistant");

  const std::string t = "2026-02-01T00:00:00Z";
  answer("b-1", t, "q");
  answer("b-2", t, "q");
  answer("b-3", t, "q");
  // None of the earlier answers has a "q" in its question or answer, so only the three new ones
  // match. They share a second, which leaves the id to decide: b-3 and b-2 on the first page, b-1
  // on the second. A cursor that held only the time would lose b-1.
  auto first = list("A", "assistant", "q", std::nullopt, 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"b-3", "b-2"}));
  auto second = list("A", "assistant", "q", first["next_cursor"].get<std::string>(), 2);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"b-1"}));
  EXPECT_TRUE(second["next_cursor"].is_null());
  EXPECT_EQ(second["total"], 3);
  // Without an account only answers stored without one are listed.
  EXPECT_TRUE(list(std::nullopt, "all", "", std::nullopt, 50)["items"].empty());
}

TEST_F(HistoryListTest, SearchFoldsAsciiOnlyAndMatchesWildcardsLiterally) {
  // Each entry is a second newer than the one before it, so the expected lists, newest first, run
  // from high ids to low.
  voice(1, "2026-01-01T10:00:00Z", "budget review");
  voice(2, "2026-01-01T10:00:01Z", "café");
  voice(3, "2026-01-01T10:00:02Z", "50% done");
  voice(4, "2026-01-01T10:00:03Z", "a_b");
  // This row has an "x" where the two rows above have "%" and "_". It must stay out of the results
  // for those two characters, as it would not if they kept their meaning as wildcards.
  voice(5, "2026-01-01T10:00:04Z", "axb 50x done");
  voice(6, "2026-01-01T10:00:05Z", "会议记录");
  // A word only in an unselected version is found.
  exec(store, "INSERT INTO history_output_versions VALUES ('v1', 5, 't1', 'smart_cleanup', NULL, 'old', 'hidden word', "
              "'x'), ('v2', 5, 't2', 'smart_cleanup', NULL, 'new', 'axb 50x done', 'y'); "
              "INSERT INTO history_view_state (history_id, selected_version_id) VALUES (5, 'v2')");
  // "CAFé" is found because C, A and F fold to lower case and é is given as stored; "CAFÉ" is not,
  // since É and é stay different. Blanks around a query are dropped, so "  budget  " finds the
  // entry and a query of blanks alone lists all six.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"BUDGET", {"1"}}, {"  budget  ", {"1"}}, {"CAFÉ", {}}, {"CAFé", {"2"}}, {"%", {"3"}},
      {"_", {"4"}},      {"hidden", {"5"}},     {"会议", {"6"}}, {"   ", {"6", "5", "4", "3", "2", "1"}},
  };
  for (const auto& [query, expected] : cases) {
    auto page = list("A", "all", query, std::nullopt, 50);
    EXPECT_EQ(ids(page), expected) << query;
    EXPECT_EQ(page["total"], expected.size()) << query;
  }
}

TEST_F(HistoryListTest, ItemsCarryVersionsDecorationAndFileBasedAudio) {
  voice(1, "2026-01-01T10:00:00Z", "with audio");
  voice(2, "2026-01-01T10:00:01Z", "file gone");
  // A draft with an owner in account A, newer than both other entries. It would be the first item
  // if the list did not leave out the source 'assistant_draft'.
  exec(store, "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, "
              "status, duration_ms, source) VALUES (3, '2026-01-01T10:00:02Z', 'd', 'd', 'Notes', 'assistant_draft', "
              "'s3', 'completed', 0, 'assistant_draft'); INSERT INTO recording_owners (session_id, account) VALUES ('s3', 'A')");
  const auto wav = store.recordings_dir() / "s1.wav";
  { std::ofstream(wav) << "RIFF"; }
  // Both entries have a path, but only the first path has a file behind it. The plain statement
  // would set has_audio for both, since it looks at the column alone; the comparison helper does
  // not see this difference, as it compares ids and totals only.
  exec(store, fmt::format("UPDATE history SET audio_path = '{}' WHERE id = 1; UPDATE history SET audio_path = '{}' "
                          "WHERE id = 2",
                          wav.string(), (store.recordings_dir() / "gone.wav").string()));
  auto page = list("A", "all", "", std::nullopt, 50);
  // The items are read by position below, so the test stops here if the list is not what it
  // expects. Newest first, position 0 is entry 2 and position 1 is entry 1.
  ASSERT_EQ(ids(page), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(page["items"][0]["has_audio"], false);
  EXPECT_EQ(page["items"][1]["has_audio"], true);
  EXPECT_EQ(page["items"][1]["capabilities"], json({{"audio", true}, {"reprocess", true}, {"versions", true}}));
  // An entry without versions carries an empty array rather than null or a missing key.
  EXPECT_EQ(page["items"][1]["output_versions"], json::array());
  EXPECT_EQ(page["items"][1]["history_category"], "voice");
  EXPECT_EQ(page["items"][1]["text_source"], "clean");
}

// A seeded mix of everything the filter distinguishes, compared with the plain statement for every
// category and a set of queries, paging with a small limit.
TEST_F(HistoryListTest, IndexedQueryMatchesThePlainStatement) {
  // The fixed seed makes each run of one build produce the same rows, so a failure can be
  // repeated. pick(n) returns 0 to n - 1.
  std::mt19937 rng(44);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The twelve texts are drawn with pick(12), so the number there must follow the length of this
  // list. They cover ASCII in both cases, accented letters in both cases, LIKE's wildcards and
  // escape character, CJK, and a blank text. None may hold a single quote, since they are pasted
  // into SQL literals.
  const std::vector<std::string> texts{"Budget plan", "budget", "50% off", "a_b c", "É grand", "été", "会议记录",
                                       "中文", "  ", "plain words", "back\\slash", "x"};
  // Repeating "speech" is a weight: on average three entries in five are recordings, one is a
  // transform and one a draft that the list must leave out.
  const std::vector<std::string> sources{"speech", "speech", "speech", "text_transform", "assistant_draft"};
  const std::vector<std::string> modes{"raw", "raw_translate", "smart_cleanup", "cleanup_translate"};
  std::string sql;
  for (int id = 1; id <= 240; ++id) {
    const auto& source = sources[pick(5)];
    // 240 entries share twelve possible seconds, about twenty to each. With pages of seven, most
    // page boundaries fall inside a second, where kind and id must carry the order.
    const std::string created = fmt::format("2026-01-01T10:00:{:02}Z", pick(12));
    // Some entries have no session; one has an empty one.
    const std::string session = id == 5 ? "''" : pick(10) == 0 ? "NULL" : fmt::format("'s{}'", id);
    // `session`, the retry text and the cleanup strength bring their own quotes or are the word
    // NULL, so their placeholders stand without quotes in the statement.
    sql += fmt::format("INSERT INTO history (id, created_at, raw_text, clean_text, retry_raw_text, target_app, "
                       "delivery_method, session_id, status, duration_ms, cleanup_strength, source) VALUES ({}, '{}', "
                       "'{}', '{}', {}, '{}', 'clipboard', {}, 'completed', 1, {}, '{}');\n",
                       id, created, texts[pick(12)], texts[pick(12)], pick(3) == 0 ? "NULL" : "'retry " + texts[pick(12)] + "'",
                       pick(4) == 0 ? "Budget App" : "Notes", session, pick(3) == 0 ? "'raw'" : "NULL", source);
    if (source == "text_transform") {
      // About one transform in six gets no row in history_text_transforms, and further down about
      // one recording in eight gets no owner row. The comparison thus includes entries with no
      // account recorded beside them.
      if (pick(6) != 0)
        sql += fmt::format("INSERT INTO history_text_transforms VALUES ({}, '{}', 'r{}', 'tid', '{}', 'fp');\n", id,
                           pick(4) == 0 ? "B" : "A", id, pick(2) == 0 ? "Polish 50%" : "Shorten");
    } else if (session != "''" && session != "NULL" && pick(8) != 0) {
      // Two things vary here that change the result: `discarded`, which the visibility rule looks
      // at, and the pair of entry_kind and output_mode, from which the category is derived when no
      // version overrides the mode.
      sql += fmt::format("INSERT INTO recording_owners (session_id, account, discarded, entry_kind, output_mode) "
                         "VALUES ({}, '{}', {}, '{}', '{}');\n",
                         session, pick(4) == 0 ? "B" : "A", pick(6) == 0 ? 1 : 0,
                         pick(5) == 0 ? "translation_shortcut" : "voice", modes[pick(4)]);
    }
    const int versions = pick(3);
    for (int v = 0; v < versions; ++v)
      sql += fmt::format("INSERT INTO history_output_versions VALUES ('v{0}-{1}', {0}, 't{1}', '{2}', {3}, "
                         "'{4}', '{5}', 'x');\n",
                         id, v, modes[pick(4)], "NULL", texts[pick(12)], texts[pick(12)]);
    // 1 selects the entry's first version, which with two versions is not the one taken by
    // default. 2 selects a version of another entry, which must be ignored in favour of the
    // entry's own latest. 0 and 3 leave no selection. The INSERT ... SELECT adds nothing when no
    // earlier entry has a version yet.
    const int choice = pick(4);
    if (choice == 1 && versions > 0)
      sql += fmt::format("INSERT INTO history_view_state (history_id, selected_version_id) VALUES ({0}, 'v{0}-0');\n", id);
    else if (choice == 2 && id > 3)  // a stale selection: another entry's version, when it exists
      sql += fmt::format("INSERT INTO history_view_state (history_id, selected_version_id) SELECT {0}, id FROM "
                         "history_output_versions WHERE history_id < {0} LIMIT 1;\n",
                         id);
  }
  // The statements run in the order they were appended, entry by entry. The stale selections
  // depend on that: they look for a version among entries with lower ids, which must be written by
  // then.
  exec(store, sql);

  // Some queries aim at one column: "polish" at the transform's name, "retry" at the retry text,
  // "app" at the target app. Sixteen queries, two accounts and four categories make 128
  // combinations, of which more than 60 must have rows.
  const std::vector<std::string> queries{"", "budget", "BUDGET", "%", "_", "50%", "a_b", "É", "é", "会议", "中",
                                         "\\", "polish", "retry", "app", "nothing at all"};
  EXPECT_GT(compare_with_the_plain_statement(queries, 7, "mixed entries"), 60);  // most combinations have rows
}

// A history whose summaries an upgrade left stale: the list answers from the entries themselves
// while the summaries are filled in batches, and entries written meanwhile show at every step.
TEST_F(HistoryListTest, ListAndTotalAreWholeWhileTheSummariesRebuild) {
  // The moduli overlap on purpose of coverage: each 11th entry is a transform without a session,
  // each 4th recording belongs to B, each 13th is discarded, and each 9th or 5th counts as a
  // translation. The entries lie ten minutes apart. The last statement raises the stored version,
  // so it no longer matches the one the summaries were built under.
  exec(store,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2600) "
       "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
       "duration_ms, source) SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 600, 'unixepoch'), "
       "CASE WHEN i % 7 = 0 THEN 'budget review' ELSE 'notes ' || i END, 'text ' || i, 'Notes', 'paste', "
       "CASE WHEN i % 11 = 0 THEN NULL ELSE 's' || i END, 'completed', 1, "
       "CASE WHEN i % 11 = 0 THEN 'text_transform' ELSE 'speech' END FROM n;"
       "INSERT INTO recording_owners (session_id, account, discarded, entry_kind, output_mode) "
       "SELECT session_id, CASE WHEN id % 4 = 0 THEN 'B' ELSE 'A' END, id % 13 = 0, "
       "CASE WHEN id % 9 = 0 THEN 'translation_shortcut' ELSE 'voice' END, "
       "CASE WHEN id % 5 = 0 THEN 'cleanup_translate' ELSE 'smart_cleanup' END FROM history WHERE session_id IS NOT NULL;"
       "INSERT INTO history_text_transforms SELECT id, 'A', 'r' || id, 'tid', 'Polish', 'fp' FROM history "
       "WHERE source = 'text_transform';"
       "UPDATE history_summary_meta SET version = version + 1;");
  // A second open meets the changed version and the summaries left stale by it. The test goes on
  // through `store`, opened before that, and keeps `reopened` alive beside it.
  auto reopened = HistoryStore::open("parlino");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().report();
  const std::vector<std::string> queries{"", "budget"};
  // The count of combinations is not needed here; the expectations inside the call do the
  // checking.
  compare_with_the_plain_statement(queries, 100, "after the reopen");
  // The changes touch both ends of the id range: 5000 and up is new, 10, 13, 16 and so on go to
  // account B, and 2590, 2585 and so on are deleted. The step also serves as the second of the new
  // entry's time, so it must stay below 60.
  for (int step = 0;; ++step) {
    // Entries and changes meanwhile: new rows, old rows moved to the other account or removed.
    exec(store, fmt::format("INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, "
                            "session_id, status, duration_ms) VALUES ({0}, '2026-01-01T00:00:{1:02}Z', 'budget new', "
                            "'new', 'Notes', 'paste', 'n{0}', 'completed', 1);"
                            "INSERT INTO recording_owners (session_id, account) VALUES ('n{0}', 'A');"
                            "UPDATE recording_owners SET account = 'B' WHERE session_id = 's{2}';"
                            "DELETE FROM history WHERE id = {3};",
                            5000 + step, step, 10 + step * 3, 2590 - step * 5));
    // The comparison comes before the batch, so step 0 sees the state right after the reopen and
    // each later step sees the summaries partly filled, with the newest changes already in.
    compare_with_the_plain_statement(queries, 100, fmt::format("step {}", step));
    auto extended = store.extend_summaries();
    ASSERT_TRUE(extended.has_value()) << extended.error().report();
    if (*extended != summaries::Backfill::Progressed) {
      EXPECT_EQ(*extended, summaries::Backfill::Finished);
      // At least two batches are required. If one were enough, no comparison would ever have run
      // on half-filled summaries and the test would not show what it claims.
      EXPECT_GE(step, 1);
      break;
    }
  }
  compare_with_the_plain_statement(queries, 100, "complete");
}

std::int64_t count_of(sqlite::Connection& connection, const std::string& sql) {
  auto stmt = connection.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().report();
  // -1 stands for a statement that failed, returned no row or returned null. No COUNT can give it,
  // so a failure is not mistaken for an empty table.
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->int64(0).value_or(-1);
}

// Takes the connection by value so that callers can pass a fresh connect(store) directly, while
// whole() gets a named object. An error counts as not whole, after it has been reported.
bool search_index_whole(sqlite::Connection connection) {
  auto whole = search_index::whole(connection);
  EXPECT_TRUE(whole.has_value()) << whole.error().report();
  return whole.value_or(false);
}

// Searches of three characters and more take the index's candidates; each answer is the one the
// filter gives over every entry: the candidates are a superset (Unicode case folding, lines of
// one document) that the filter narrows.
TEST_F(HistoryListTest, SearchesThroughTheIndexAnswerAsTheScan) {
  // While the index is not whole, searches go over the entries. Without this check the test could
  // pass without the index being used at all.
  ASSERT_TRUE(search_index_whole(connect(store)));
  voice(1, "2026-01-01T10:00:01Z", "Budget Review");
  voice(2, "2026-01-01T10:00:02Z", "café au lait");
  voice(3, "2026-01-01T10:00:03Z", "50% of a_b back\\slash");
  voice(4, "2026-01-01T10:00:04Z", "alpha");
  // The entry now has 'alpha' and 'beta' as separate values. The query "ha\nbe" below would match
  // only if a search could run across the border between the two, and it must find nothing.
  exec(store, "UPDATE history SET clean_text = 'beta' WHERE id = 4");
  // The query "kelvin" must not find this entry, though Unicode folding makes it a candidate: the
  // filter folds ASCII letters only and drops it again. Given with the sign itself, the word is
  // found.
  voice(5, "2026-01-01T10:00:05Z", "Straße \u212Aelvin");  // KELVIN SIGN, which folds to k
  voice(6, "2026-01-01T10:00:06Z", "plain");
  exec(store, "INSERT INTO history_output_versions VALUES ('v6', 6, 't6', 'smart_cleanup', NULL, 'raw', 'hidden gem', "
              "'x')");
  transform(7, "2026-01-01T10:00:07Z");
  voice(8, "2026-01-01T10:00:08Z", "first try");
  exec(store, "UPDATE history SET retry_raw_text = 'retried words', target_app = 'Scratchpad' WHERE id = 8");
  // Quotes, NEAR, OR and * mean something in the index's query language. The cases search for them
  // as ordinary text, so they must reach the index quoted.
  voice(9, "2026-01-01T10:00:09Z", "say \"quoted\" NEAR(x) OR *");
  // The same word in account B. It shares the index with A's entries, so "budget" for A must
  // return entry 1 alone and "of B" nothing.
  voice(10, "2026-01-01T10:00:10Z", "budget of B", "B");
  voice(11, "2026-01-01T10:00:11Z", "会议记录");
  // The queries match inside words and across blanks: "GET REV" lies in "Budget Review", "olis" in
  // "Polish", "ratchp" in "Scratchpad". "STRAßE" is found because ß is compared as it is, while
  // "strasse" is not. "ud", "会议" and the single quotation mark are shorter than three characters,
  // so they take the other path and must agree as well.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"budget", {"1"}},        {"GET REV", {"1"}},        {"ud", {"1"}},         {"CAFÉ", {}},
      {"CAFé", {"2"}},          {"50%", {"3"}},            {"0% o", {"3"}},       {"a%b", {}},
      {"a_b", {"3"}},           {"_b b", {"3"}},           {"k\\s", {"3"}},       {"ha\nbe", {}},
      {"alpha", {"4"}},         {"BETA", {"4"}},           {"STRAßE", {"5"}},     {"strasse", {}},
      {"kelvin", {}},           {"\u212Aelvin", {"5"}},    {"hidden gem", {"6"}}, {"olis", {"7"}},
      {"retried", {"8"}},       {"ratchp", {"8"}},         {"\"quoted\"", {"9"}}, {"NEAR(x) OR *", {"9"}},
      {"\"", {"9"}},            {"会议记", {"11"}},        {"会议", {"11"}},      {"of B", {}},
  };
  for (const auto& [query, expected] : cases) {
    auto page = list("A", "all", query, std::nullopt, 50);
    EXPECT_EQ(ids(page), expected) << query;
    EXPECT_EQ(page["total"], expected.size()) << query;
  }
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(c.first);
  // Two rows a page makes the queries with more matches continue from a cursor, in both accounts
  // and all four categories.
  compare_with_the_plain_statement(queries, 2, "indexed");

  // The triggers follow every change of a searched value.
  exec(store, "UPDATE history_output_versions SET text = 'moved gem' WHERE id = 'v6';"
              "UPDATE history_text_transforms SET transform_name = 'Shorten' WHERE history_id = 7;"
              "UPDATE history SET target_app = 'Mail' WHERE id = 8; DELETE FROM history WHERE id = 1;");
  // Each changed value is searched twice: the old text must be gone and the new one found.
  // "budget" is empty now because entry 1 is deleted and the other match belongs to B.
  const std::vector<std::pair<std::string, std::vector<std::string>>> changed{
      {"hidden gem", {}}, {"moved gem", {"6"}}, {"olis", {}}, {"horte", {"7"}},
      {"ratchp", {}},     {"mail", {"8"}},      {"budget", {}},
  };
  for (const auto& [query, expected] : changed) EXPECT_EQ(ids(list("A", "all", query, std::nullopt, 50)), expected) << query;
  auto connection = connect(store);
  // FTS5 runs this command as an insert into its own table and fails it when the index does not
  // agree with the stored documents. It finds a leftover or missing term that none of the queries
  // above happened to touch.
  EXPECT_TRUE(connection.execute("INSERT INTO history_search (history_search) VALUES ('integrity-check')").has_value());
}

// Searches of one or two characters are one token of the grams, whose documents are exactly the
// entries the filter finds over every entry: ASCII letters in either case, other letters only in
// their own, CJK and characters of four bytes, LIKE's own characters, two characters of two values
// (no match) and of one, after values change, entries are deleted and an id is written again.
TEST_F(HistoryListTest, SearchesOfOneOrTwoCharactersAnswerAsTheScan) {
  ASSERT_TRUE(search_index_whole(connect(store)));
  voice(1, "2026-01-01T10:00:01Z", "Budget Review");
  voice(2, "2026-01-01T10:00:02Z", "会议记录");
  voice(3, "2026-01-01T10:00:03Z", "a");
  voice(4, "2026-01-01T10:00:04Z", "É");
  voice(5, "2026-01-01T10:00:05Z", "50% a_b back\\slash \"q\"");
  voice(6, "2026-01-01T10:00:06Z", "ox");
  // The values are now 'ox' and 'yak'. "xy" would be found only by joining the end of one to the
  // start of the other; "ox" and "ya" each lie within one value.
  exec(store, "UPDATE history SET clean_text = 'yak' WHERE id = 6");
  voice(7, "2026-01-01T10:00:07Z", "🙂👍");
  // A value of a single character has no pair in it, yet "会" must be found here as well as in the
  // longer text of entry 2.
  voice(8, "2026-01-01T10:00:08Z", "会");
  transform(9, "2026-01-01T10:00:09Z");
  voice(10, "2026-01-01T10:00:10Z", "plain");
  exec(store,
       "INSERT INTO history_output_versions VALUES ('v10', 10, 't10', 'smart_cleanup', NULL, 'raw', 'gem', 'x')");
  voice(11, "2026-01-01T10:00:11Z", "budget", "B");
  voice(12, "2026-01-01T10:00:12Z", "été \u212Aelvin");  // KELVIN SIGN, which folds to k in Unicode only
  // A version with the entry's own texts leaves its document as it was.
  voice(13, "2026-01-01T10:00:13Z", "qz");
  exec(store, "INSERT INTO history_output_versions VALUES ('v13', 13, 't13', 'smart_cleanup', NULL, 'qz', 'qz', 'x')");
  const std::vector<std::string> queries{"b",      "B",  "bu",   "BU", "a",        "A",  "会", "议", "会议",
                                         "议记",   "É",  "é",    "%",  "_",        "\\", "\"", "0%", "ox",
                                         "xy",     "ya", "🙂", "👍",  "🙂👍", "po", "PO", "ge", "k",
                                         "\u212A", "té", "TÉ",   "n",  "zz",       "q",  "qz"};
  // "a" finds "plain", "yak", "a_b back" and "a", newest first. "ge" finds entry 10 through its
  // version 'gem' and entry 1 through "Budget". "k" leaves out entry 12, whose Kelvin sign is
  // found only by the sign itself.
  std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"bu", {"1"}},      {"BU", {"1"}},       {"a", {"10", "6", "5", "3"}},
      {"会", {"8", "2"}}, {"会议", {"2"}},     {"É", {"4"}},
      {"é", {"12"}},      {"_", {"5"}},        {"\\", {"5"}},
      {"xy", {}},         {"ya", {"6"}},       {"🙂👍", {"7"}},
      {"PO", {"9"}},      {"ge", {"10", "1"}}, {"k", {"6", "5"}},
      {"\u212A", {"12"}}, {"qz", {"13"}},
  };
  // `cases` is captured by reference, so assigning it anew changes what the next call expects,
  // while `queries` stays the same throughout. An ASSERT in here leaves only the lambda; the test
  // itself goes on.
  auto check = [&](const std::string& when) {
    for (const auto& [query, expected] : cases) {
      auto page = list("A", "all", query, std::nullopt, 50);
      EXPECT_EQ(ids(page), expected) << when << ": " << query;
    }
    // The grams' own matches among the entries, beside the filter's over every entry.
    auto connection = connect(store);
    for (const auto& query : queries) {
      const auto narrowing = search_index::narrowing(query);
      ASSERT_TRUE(narrowing.has_value()) << query;
      EXPECT_EQ(narrowing->table, "history_search_grams") << query;
      // The join drops documents whose entry is deleted. These stay in the index until a later
      // step collects them, and would otherwise be counted as matches.
      auto grams = connection.prepare(
          "SELECT COUNT(*) FROM history_search_grams AS g JOIN history AS h ON h.id = g.rowid "
          "WHERE history_search_grams MATCH ?1");
      ASSERT_TRUE(grams.has_value() && grams->bind_all(narrowing->match).has_value() && grams->step().value_or(false));
      // The scan looks at raw, clean and retry text, target app, transform names and both texts of
      // each version, with no rule for account or source. Equal counts show that the index alone
      // is exact for these queries, with no filter after it to hide a surplus.
      auto every = connection.prepare(fmt::format(
          "SELECT COUNT(*) FROM history AS h WHERE h.raw_text LIKE ?1 ESCAPE '\\' OR h.clean_text LIKE ?1 ESCAPE '\\' "
          "OR coalesce(h.retry_raw_text, '') LIKE ?1 ESCAPE '\\' OR h.target_app LIKE ?1 ESCAPE '\\' "
          "OR EXISTS (SELECT 1 FROM history_text_transforms AS t WHERE t.history_id = h.id AND t.transform_name LIKE "
          "?1 ESCAPE '\\') OR EXISTS (SELECT 1 FROM history_output_versions AS v WHERE v.history_id = h.id AND "
          "(v.text LIKE ?1 ESCAPE '\\' OR v.raw_text LIKE ?1 ESCAPE '\\'))"));
      ASSERT_TRUE(every.has_value() && every->bind_all(history_like_pattern(query)).has_value() &&
                  every->step().value_or(false));
      // The two fallbacks differ, so that two unreadable results cannot pass as equal.
      EXPECT_EQ(grams->int64(0).value_or(-1), every->int64(0).value_or(-2)) << when << ": " << query;
    }
    EXPECT_TRUE(connection.execute("INSERT INTO history_search_grams (history_search_grams) VALUES ('integrity-check')")
                    .has_value());
    compare_with_the_plain_statement(queries, 2, when);
  };
  check("written");

  // Changed values, a removed version and transform name, deleted entries and an id written again.
  exec(store,
       "UPDATE history SET raw_text = 'b', clean_text = 'b' WHERE id = 3;"
       "UPDATE history SET clean_text = '议' WHERE id = 8;"
       "DELETE FROM history_output_versions WHERE id = 'v10';"
       "UPDATE history_text_transforms SET transform_name = 'Shorten' WHERE history_id = 9;"
       "DELETE FROM history WHERE id IN (1, 7); DELETE FROM recording_owners WHERE session_id = 's1';"
       "UPDATE history SET raw_text = 'w', clean_text = 'w' WHERE id = 13;"
       "DELETE FROM history_output_versions WHERE id = 'v13';");
  voice(1, "2026-01-01T10:00:14Z", "fresh");
  // Entry 3 is now 'b', so it leaves "a" and joins "b". Entry 8 keeps 会 in its raw text and has 议
  // in its clean text, so it is found under both. "ho" replaces "po" with the transform's new
  // name, and "fr" finds the entry written again under id 1, whose former text must no longer
  // answer "bu" or "ge".
  cases = {{"bu", {}},   {"a", {"10", "6", "5"}}, {"b", {"5", "3"}}, {"会", {"8", "2"}}, {"议", {"8", "2"}}, {"ge", {}},
           {"po", {}},   {"ho", {"9"}},           {"fr", {"1"}},     {"🙂", {}},       {"q", {"5"}},       {"qz", {}},
           {"w", {"13"}}};
  check("changed");
  // Collects the documents of the deleted entries. The same expectations are then checked once
  // more, since collecting must not change an answer.
  for (int step = 0; step < 10; ++step) {
    auto extended = store.extend_search_index();
    ASSERT_TRUE(extended.has_value()) << extended.error().report();
    if (*extended != summaries::Backfill::Progressed) break;
  }
  check("collected");
}

// A history whose index is of another layout: searches go over the entries while the index is
// filled in batches, with entries written, changed and removed meanwhile; once whole, it holds
// every entry as it is now.
TEST_F(HistoryListTest, SearchesAreWholeWhileTheIndexFills) {
  // 2600 entries are more than one batch, which the step count at the end of the loop confirms.
  // Raising the stored version makes the next open treat the index as one of another layout.
  exec(store,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2600) "
       "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
       "duration_ms, source) SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 600, 'unixepoch'), "
       "CASE WHEN i % 7 = 0 THEN 'Budget review ' || i ELSE 'notes ' || i END, 'text ' || i, 'Notes', 'paste', "
       "CASE WHEN i % 11 = 0 THEN NULL ELSE 's' || i END, 'completed', 1, "
       "CASE WHEN i % 11 = 0 THEN 'text_transform' ELSE 'speech' END FROM n;"
       "INSERT INTO recording_owners (session_id, account) SELECT session_id, CASE WHEN id % 4 = 0 THEN 'B' ELSE 'A' "
       "END FROM history WHERE session_id IS NOT NULL;"
       "INSERT INTO history_text_transforms SELECT id, 'A', 'r' || id, 'tid', 'Polish', 'fp' FROM history "
       "WHERE source = 'text_transform';"
       "UPDATE history_search_meta SET version = version + 1;");
  auto reopened = HistoryStore::open("parlino");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().report();
  // Without this, the loop below could compare answers from a finished index and never reach the
  // search over the entries.
  ASSERT_FALSE(search_index_whole(connect(store)));
  {
    // The index of the other layout waits to be emptied a batch at a time, not dropped at once.
    auto connection = connect(store);
    EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'history_search_retired'"), 1);
  }
  // "olis" is found through transform names, "changed" and "version" only through what the loop
  // writes, and "bu" and "7" are short enough to need the grams. "BUDGET REVIEW 7" also matches
  // longer numbers such as 70 and 77.
  const std::vector<std::string> queries{"budget", "BUDGET REVIEW 7", "olis", "changed", "version", "bu", "7"};
  for (int step = 0;; ++step) {
    // Below the filled part: a changed text, a new version, a removed entry; and a new entry.
    exec(store, fmt::format("UPDATE history SET raw_text = 'changed {0}' WHERE id = {1};"
                            "INSERT INTO history_output_versions VALUES ('v{0}', {2}, 't{0}', 'smart_cleanup', NULL, "
                            "'raw', 'version {0}', 'x');"
                            "DELETE FROM history WHERE id = {3};"
                            "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, "
                            "session_id, status, duration_ms) VALUES ({4}, '2026-01-01T00:00:{0:02}Z', 'budget new', "
                            "'new', 'Notes', 'paste', 'n{0}', 'completed', 1);"
                            "INSERT INTO recording_owners (session_id, account) VALUES ('n{0}', 'A');",
                            step, 10 + step * 3, 21 + step * 3, 700 - step * 7, 5000 + step));
    // Compared before each batch, so the index is at a different stage of filling each time, and
    // the edits of this step have not been followed by another batch yet.
    compare_with_the_plain_statement(queries, 100, fmt::format("step {}", step));
    auto extended = store.extend_search_index();
    ASSERT_TRUE(extended.has_value()) << extended.error().report();
    if (*extended != summaries::Backfill::Progressed) {
      EXPECT_EQ(*extended, summaries::Backfill::Finished);
      // Guarantees that at least one comparison ran between two batches.
      EXPECT_GE(step, 1);
      break;
    }
  }
  ASSERT_TRUE(search_index_whole(connect(store)));
  compare_with_the_plain_statement(queries, 100, "whole");
  auto connection = connect(store);
  // The pattern also covers the grams and the helper tables that FTS5 keeps beside each index, so
  // nothing of the retired one may remain in the schema.
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'history_search%retired%'"), 0);
  EXPECT_TRUE(connection.execute("INSERT INTO history_search (history_search) VALUES ('integrity-check')").has_value());
  EXPECT_TRUE(connection.execute("INSERT INTO history_search_grams (history_search_grams) VALUES ('integrity-check')")
                  .has_value());
}

// Matched sets too large to page from their ids are counted exactly, through the index and
// without it.
TEST_F(HistoryListTest, LargeMatchedSetsAreCountedExactly) {
  // 276 of the 3600 entries have "notes" as their text, which leaves 3324 with "Budget review"
  // before account, draft and discard rules take their share. That is far more than a page of 100,
  // so the total has to come from a count and not from the page.
  exec(store,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3600) "
       "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
       "duration_ms, source) SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 600, 'unixepoch'), "
       "CASE WHEN i % 13 = 0 THEN 'notes ' || i ELSE 'Budget review ' || i END, 'text', 'Notes', 'paste', 's' || i, "
       "'completed', 1, CASE WHEN i % 17 = 0 THEN 'assistant_draft' ELSE 'speech' END FROM n;"
       "INSERT INTO recording_owners (session_id, account, discarded, entry_kind) SELECT session_id, "
       "CASE WHEN id % 9 = 0 THEN 'B' ELSE 'A' END, id % 23 = 0, "
       "CASE WHEN id % 5 = 0 THEN 'translation_shortcut' ELSE 'voice' END FROM history;");
  ASSERT_TRUE(search_index_whole(connect(store)));
  EXPECT_GT(compare_with_the_plain_statement({"budget", "BUDGET REVIEW", "bu", "b", "1", ""}, 100, "large sets"), 0);
}

// A search the index answers exactly counts the index's matches among the entries the account
// lists in the category: after entries are deleted (their documents still in the index), moved to
// the other account, added below the lowest id, spread over ids far above the others (counted in
// several spans of ids at once, some reading the listed ids and some looking their few matches
// up), and with an id so far above the others that the listed ids are too sparse for a bitmap,
// every answer is still the filter's over every entry.
TEST_F(HistoryListTest, ExactSearchesCountOnlyWhatTheAccountListsAfterEveryChange) {
  // The times repeat after 700 entries, so three or four entries share each time and pages must
  // break ties by id. The texts put accented capitals, quotes, * and wildcards into searched
  // values, and the moduli spread drafts, discarded recordings, translations and accounts
  // independently of the text.
  exec(store,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2300) "
       "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
       "duration_ms, source) SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + (i % 700) * 600, 'unixepoch'), "
       "CASE WHEN i % 11 = 0 THEN 'ÉTÉ notes ' || i WHEN i % 13 = 0 THEN 'say \"quoted\" OR x* 50% a_b' "
       "ELSE 'Budget review ' || i END, CASE WHEN i % 3 = 0 THEN 'été' ELSE 'text' END, "
       "CASE WHEN i % 4 = 0 THEN 'Mail' ELSE 'Notes' END, 'paste', CASE WHEN i % 19 = 0 THEN NULL ELSE 's' || i END, "
       "'completed', 1, CASE WHEN i % 19 = 0 THEN 'text_transform' WHEN i % 17 = 0 THEN 'assistant_draft' "
       "ELSE 'speech' END FROM n;"
       "INSERT INTO recording_owners (session_id, account, discarded, entry_kind, output_mode) SELECT session_id, "
       "CASE WHEN id % 9 = 0 THEN 'B' ELSE 'A' END, id % 23 = 0, "
       "CASE WHEN id % 5 = 0 THEN 'translation_shortcut' ELSE 'voice' END, "
       "CASE WHEN id % 7 = 0 THEN 'cleanup_translate' ELSE 'smart_cleanup' END FROM history WHERE session_id IS NOT NULL;"
       "INSERT INTO history_text_transforms SELECT id, CASE WHEN id % 2 = 0 THEN 'B' ELSE 'A' END, 'r' || id, 'tid', "
       "'Polish', 'fp' FROM history WHERE source = 'text_transform';");
  ASSERT_TRUE(search_index_whole(connect(store)));
  // "Été" matches nothing: one value has two capitals and the other none, and accented letters are
  // not folded. "zzz" and "zq" match nothing at any stage, and "spread" starts to match only with
  // the later rows. Twenty queries in eight combinations make 160, and more than 40 must have
  // rows.
  const std::vector<std::string> queries{"budget", "BUDGET REVIEW", "review 1", "été", "ÉTÉ", "Été",
                                         "\"quoted\" OR", "x* 50", "% a_", "mail", "polish", "spread", "zzz",
                                         "bu", "É", "é", "%", "*", "1", "zq"};
  EXPECT_GT(compare_with_the_plain_statement(queries, 100, "filled"), 40);
  // What the list keeps of one search at most: asked again after the change, none of it is reused.
  compare_with_the_plain_statement({"budget"}, 100, "before the change");
  // Deleting each 6th id removes 383 entries. The new entry -5 has the same time as 700 and 1400,
  // and as text "-5" sorts below both, since the minus sign comes before the digits, so it is the
  // last of that second.
  exec(store, "DELETE FROM history WHERE id % 6 = 0;"
              "UPDATE recording_owners SET account = 'B' WHERE session_id IN ('s1', 's2', 's2299');"
              "UPDATE recording_owners SET discarded = 1 WHERE session_id = 's4';"
              "UPDATE history_text_transforms SET account = 'A' WHERE history_id = 38;"
              "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, "
              "status, duration_ms) VALUES (-5, '2023-11-14T22:13:20Z', 'budget below', 'x', 'Notes', 'paste', 'sn', "
              "'completed', 1); INSERT INTO recording_owners (session_id, account) VALUES ('sn', 'A');");
  {
    auto connection = connect(store);
    // The deletion must have left its documents waiting, or the comparisons below would not cover
    // matches that no longer have an entry. 383 were deleted, so more than 300 is expected.
    EXPECT_GT(count_of(connection, "SELECT COUNT(*) FROM history_search_gone"), 300);
  }
  // "budget" comes first and alone because it was also the last query before the change. A result
  // kept from then would be asked for again here and show up as a wrong list or total.
  compare_with_the_plain_statement({"budget"}, 100, "changed");
  compare_with_the_plain_statement(queries, 100, "changed");
  // The ids run from 20046 to 47005 with gaps of about 45, while the earlier ones lie close
  // together up to 2300. Only each 40th new entry, fifteen in all, has "budget", so that query has
  // few matches among many listed ids up there, and "spread" has many.
  exec(store,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
       "duration_ms) SELECT 20000 + i * 45 + i % 7, strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + (i % 300) * 600, "
       "'unixepoch'), CASE WHEN i % 40 = 0 THEN 'budget spread ' || i ELSE 'spread ' || i END, 'text', "
       "CASE WHEN i % 3 = 0 THEN 'Mail' ELSE 'Notes' END, 'paste', 'w' || i, 'completed', 1 FROM n;"
       "INSERT INTO recording_owners (session_id, account, entry_kind) SELECT session_id, "
       "CASE WHEN id % 5 = 0 THEN 'B' ELSE 'A' END, CASE WHEN id % 4 = 0 THEN 'translation_shortcut' ELSE 'voice' END "
       "FROM history WHERE session_id LIKE 'w%';");
  compare_with_the_plain_statement(queries, 100, "spread ids");
  // One entry at an id of a million million. A structure sized by the highest id would be enormous
  // for a few thousand entries, so the count has to work without one and still include this entry.
  exec(store, "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, "
              "status, duration_ms) VALUES (1000000000000, '2023-11-14T22:13:21Z', 'budget far', 'x', 'Notes', "
              "'paste', 'sf', 'completed', 1); INSERT INTO recording_owners (session_id, account) VALUES ('sf', 'A');");
  compare_with_the_plain_statement(queries, 100, "far id");
}

// Entries written one transaction each leave the index in many segments; the merge steps bring
// them down to one per level, and searches answer as before.
TEST_F(HistoryListTest, MergeStepsLeaveTheIndexInFewSegments) {
  // Each voice() is a write of its own, which is what leaves the many small segments. One large
  // insert would leave little to merge.
  for (int i = 1; i <= 120; ++i)
    voice(i, fmt::format("2026-01-01T10:{:02}:{:02}Z", i / 60, i % 60), i % 3 == 0 ? "Budget review" : "notes");
  auto connection = connect(store);
  // history_search_idx is a table FTS5 keeps for itself, with the segment id on each row, so the
  // distinct ids show how many segments have rows there.
  const std::string segments = "SELECT COUNT(DISTINCT segid) FROM history_search_idx";
  const auto before = count_of(connection, segments);
  int steps = 0;
  for (;; ++steps) {
    // Bounds the loop in case the merge keeps reporting progress without coming to an end.
    ASSERT_LT(steps, 100);
    auto merged = store.compact_search_index();
    ASSERT_TRUE(merged.has_value()) << merged.error().report();
    if (*merged != summaries::Backfill::Progressed) {
      // The end of merging is reported as Complete, unlike the fills above, which end with
      // Finished.
      EXPECT_EQ(*merged, summaries::Backfill::Complete);
      break;
    }
  }
  // The step count goes up only after a call that reported Progressed, so this requires real merge
  // work, and not a first call that found nothing to do.
  EXPECT_GT(steps, 0);
  const auto after = count_of(connection, segments);
  EXPECT_LT(after, before);
  EXPECT_LE(after, 2) << "segments before: " << before;
  EXPECT_TRUE(connection.execute("INSERT INTO history_search (history_search) VALUES ('integrity-check')").has_value());
  EXPECT_LE(count_of(connection, "SELECT COUNT(DISTINCT segid) FROM history_search_grams_idx"), 2);
  compare_with_the_plain_statement({"budget", "NOTES", "review", "re", "N"}, 25, "merged");
}

// A deleted entry leaves its document, which matches no entry, until the next step collects it;
// an entry written later under its id has its own document.
TEST_F(HistoryListTest, DeletedEntriesLeaveDocumentsThatMatchNothingUntilCollected) {
  for (int id = 1; id <= 4; ++id) voice(id, fmt::format("2026-01-01T10:00:0{}Z", id), fmt::format("budget note {}", id));
  // The version's text 'gem' belongs to a deleted entry too, so the queries below cover values
  // kept outside the history table as well.
  exec(store, "INSERT INTO history_output_versions VALUES ('v2', 2, 't2', 'smart_cleanup', NULL, 'raw', 'gem', 'x');"
              "DELETE FROM history WHERE id IN (2, 3);");
  {
    auto connection = connect(store);
    // The documents are looked up by rowid, without a search, because a search would not show
    // them: they match no entry any more.
    EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM history_search WHERE rowid IN (2, 3)"), 2);
  }
  const std::vector<std::string> queries{"budget", "note 2", "gem", "fresh", "ge", "2", "fr"};
  compare_with_the_plain_statement(queries, 2, "after the deletion");
  // The owner row outlives the deleted entry, and voice() inserts a new one for the same session,
  // so the old one has to go first.
  exec(store, "DELETE FROM recording_owners WHERE session_id = 's3'");
  voice(3, "2026-01-01T10:00:09Z", "fresh words");
  // "note 3" was the text of the entry deleted under this id. Finding it now would mean that the
  // old document had been taken for the new entry's.
  EXPECT_EQ(ids(list("A", "all", "note 3", std::nullopt, 50)), std::vector<std::string>{});
  EXPECT_EQ(ids(list("A", "all", "fresh", std::nullopt, 50)), std::vector<std::string>{"3"});

  auto step = store.extend_search_index();
  ASSERT_TRUE(step.has_value()) << step.error().report();
  // Two deleted entries fit into a single step, so it reports the end at once and not Progressed.
  EXPECT_EQ(*step, summaries::Backfill::Finished);
  auto connection = connect(store);
  auto rows = connection.prepare("SELECT group_concat(rowid) FROM (SELECT rowid FROM history_search ORDER BY rowid)");
  ASSERT_TRUE(rows.has_value() && rows->step().value_or(false));
  // 2 is gone and 3 is present with the document of its new entry, so collecting must not remove a
  // rowid that is in use again.
  EXPECT_EQ(rows->text(0).value_or(""), "1,3,4");
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM history_search_gone"), 0);
  compare_with_the_plain_statement(queries, 2, "collected");
  EXPECT_TRUE(connection.execute("INSERT INTO history_search (history_search) VALUES ('integrity-check')").has_value());
}

// A single deletion and a dictation's prune take the deleted texts out of the index in their own
// transaction: what a person deleted does not wait in the file for the next start.
TEST_F(HistoryListTest, ASingleDeletionAndADictationsPruneTakeTheTextsOutOfTheIndexAtOnce) {
  for (int id = 1; id <= 3; ++id) voice(id, fmt::format("2026-01-01T10:00:0{}Z", id), fmt::format("private words {}", id));
  ASSERT_TRUE(search_index_whole(connect(store)));
  // The settings change needs the signature from the impact report for the same retention. Three
  // entries exist and three may stay, so the change itself removes nothing, and entry 2 is still
  // there for the deletion below.
  auto impact = store.history_retention_impact(3);
  ASSERT_TRUE(impact.has_value()) << impact.error().report();
  ASSERT_TRUE(store.update_ui_settings({{"retention", 3}, {"retention_expected_signature", (*impact)["signature"]}}));
  // Reads the table where FTS5 stores the document texts, not the result of a search. A search
  // could miss a deleted entry while its words were still in the file.
  const auto left_in_the_index = [&](std::string_view text) {
    auto connection = connect(store);
    return count_of(connection, fmt::format("SELECT COUNT(*) FROM history_search_content WHERE c0 LIKE '%{}%'", text));
  };
  ASSERT_EQ(left_in_the_index("private words 2"), 1);
  ASSERT_TRUE(store.delete_entry(2).has_value());
  EXPECT_EQ(left_in_the_index("private words 2"), 0);
  // Two dictations at a retention of three: the second prunes the oldest entry.
  for (const char* session : {"d1", "d2"}) {
    auto saved = store.finalize_session(session, "new words", "New words.", "Notes", "paste", "completed");
    ASSERT_TRUE(saved.has_value()) << saved.error().report();
  }
  // After the deletion 1 and 3 are left. The first dictation makes three, which is allowed; the
  // second makes four, so the oldest, entry 1, goes, leaving 3, 4 and 5.
  EXPECT_EQ(left_in_the_index("private words 1"), 0);
  EXPECT_EQ(left_in_the_index("private words 3"), 1);
  auto connection = connect(store);
  auto kept = connection.prepare("SELECT group_concat(id) FROM (SELECT id FROM history ORDER BY id)");
  ASSERT_TRUE(kept.has_value() && kept->step().value_or(false));
  EXPECT_EQ(kept->text(0).value_or(""), "3,4,5");
  // Nothing is noted for later collection, so both deletions did their part of the work themselves
  // and did not leave it to a later step.
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM history_search_gone"), 0);
  EXPECT_TRUE(connection.execute("INSERT INTO history_search (history_search) VALUES ('integrity-check')").has_value());
}

// A clear or a lowered retention settles the index before it returns: it holds the entries left,
// whole, whether it dropped the documents of a few entries or was created anew for most.
TEST_F(HistoryListTest, BulkDeletionsSettleTheIndex) {
  const std::vector<std::pair<std::string, std::function<Result<void>(const HistoryStore&)>>> deletions{
      {"clear of the account with most entries", [](const HistoryStore& s) { return s.clear_history_for_account("A"); }},
      {"clear of the account with few", [](const HistoryStore& s) { return s.clear_history_for_account("B"); }},
      {"retention of 3",
       [](const HistoryStore& s) -> Result<void> {
         // The lowered retention takes the signature of its own impact report, as above. It is the
         // last case in the list, and nothing in the loop undoes the setting, so a case added
         // after it would run with a retention of three.
         auto impact = PARLINO_TRY(s.history_retention_impact(3));
         PARLINO_TRY(s.update_ui_settings({{"retention", 3}, {"retention_expected_signature", impact["signature"]}}));
         return {};
       }},
  };
  for (const auto& [name, deletion] : deletions) {
    // Each round starts from an empty history. The owner rows go too, because the next round
    // writes the same sessions again.
    exec(store, "DELETE FROM history; DELETE FROM recording_owners;");
    for (int id = 1; id <= 300; ++id)
      voice(id, fmt::format("2026-01-01T10:{:02}:{:02}Z", id / 60, id % 60),
            fmt::format("{} entry {}", id % 3 == 0 ? "budget" : "notes", id), id % 10 == 0 ? "B" : "A");
    // Gives the index a step to deal with the documents of the rows just deleted before the
    // deletion under test. It only has to succeed; how far it got is not checked.
    ASSERT_TRUE(store.extend_search_index().has_value());
    ASSERT_TRUE(deletion(store).has_value()) << name;
    ASSERT_TRUE(search_index_whole(connect(store))) << name;
    auto connection = connect(store);
    EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM history_search"),
              count_of(connection, "SELECT COUNT(*) FROM history")) << name;
    // Together with the equal counts above, this shows one document for each entry and none
    // besides. Equal counts alone could hide a leftover document and a missing one that cancel
    // out.
    EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM history_search WHERE rowid NOT IN (SELECT id FROM history)"), 0)
        << name;
    EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'history_search%retired%'"), 0)
        << name;
    EXPECT_TRUE(connection.execute("INSERT INTO history_search (history_search) VALUES ('integrity-check')").has_value())
        << name;
    EXPECT_TRUE(connection.execute("INSERT INTO history_search_grams (history_search_grams) VALUES ('integrity-check')")
                    .has_value())
        << name;
    compare_with_the_plain_statement({"budget", "entry 30", "notes", "bu", "3"}, 50, name);
  }
}

// An index that a restart retired and a crash left behind is emptied and dropped by the next
// steps, on connections that have never seen it, while the new one fills.
TEST_F(HistoryListTest, ARetiredIndexIsDroppedByTheNextSteps) {
  for (int id = 1; id <= 300; ++id) voice(id, fmt::format("2026-01-01T10:{:02}:{:02}Z", id / 60, id % 60), "budget");
  // Renaming leaves the file with a retired index and no current one, the state after a restart
  // that set the old index aside and went no further.
  exec(store, "ALTER TABLE history_search RENAME TO history_search_retired");
  // Closing here and again after the reopen means that the steps run through a store opened after
  // the rename, with no connection that knew the index by its old name.
  store.close_connections();
  auto reopened = HistoryStore::open("parlino");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().report();
  reopened->close_connections();
  auto fresh = HistoryStore::open("parlino");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().report();
  for (int step = 0; step < 100; ++step) {
    auto extended = fresh->extend_search_index();
    ASSERT_TRUE(extended.has_value()) << extended.error().report();
    if (*extended != summaries::Backfill::Progressed) break;
  }
  auto connection = connect(*fresh);
  EXPECT_TRUE(search_index_whole(connect(*fresh)));
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'history_search%retired%'"), 0);
  // One match for each of the 300 entries: the new index was filled completely, and nothing of the
  // retired one was added on top.
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM history_search WHERE history_search MATCH 'budget'"), 300);
}

// A write that leaves every searched value as it was does not rewrite the entry's document; one
// that changes a value does.
TEST_F(HistoryListTest, OnlyAChangedValueRewritesTheDocument) {
  voice(1, "2026-01-01T10:00:01Z", "budget");
  exec(store, "INSERT INTO history_output_versions VALUES ('v1', 1, 't1', 'smart_cleanup', NULL, 'raw', 'gem', 'x')");
  transform(2, "2026-01-01T10:00:02Z");
  // Each row holds an entry id, a write that keeps the searched values and one that changes a
  // value. The first kind still changes something, such as status, output_mode or the transform's
  // account, so it is a real write to the row and not an empty one.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> writes{
      {1, "UPDATE history SET raw_text = raw_text, clean_text = clean_text, target_app = target_app, status = 'failed' "
          "WHERE id = 1",
       "UPDATE history SET target_app = 'Mail' WHERE id = 1"},
      {1, "UPDATE history_output_versions SET history_id = 1, text = 'gem', raw_text = raw_text, output_mode = 'raw'",
       "UPDATE history_output_versions SET text = 'stone'"},
      {2, "UPDATE history_text_transforms SET history_id = 2, transform_name = 'Polish', account = 'B'",
       "UPDATE history_text_transforms SET transform_name = 'Shorten'"},
  };
  auto document = [&](std::int64_t id) {
    auto stmt = connect(store).prepare(fmt::format("SELECT texts FROM history_search WHERE rowid = {}", id));
    if (!stmt || !stmt->step().value_or(false)) return std::string("(none)");
    return stmt->text(0).value_or("(null)");
  };
  for (const auto& [id, same, change] : writes) {
    // The marker is written straight into the index, past the entry's own tables. If it is still
    // there after a write, the document was not rewritten; if it is gone, it was.
    exec(store, fmt::format("UPDATE history_search SET texts = 'marker' WHERE rowid = {}", id));
    exec(store, same);
    EXPECT_EQ(document(id), "marker") << same;
    exec(store, change);
    EXPECT_NE(document(id), "marker") << change;
  }
  // "mail" is still found after the second marker replaced the whole document of entry 1. The
  // change to 'stone' therefore rebuilt it from all the entry's values, not just from the one that
  // changed.
  EXPECT_EQ(ids(list("A", "all", "mail", std::nullopt, 50)), std::vector<std::string>{"1"});
  EXPECT_EQ(ids(list("A", "all", "stone", std::nullopt, 50)), std::vector<std::string>{"1"});
  EXPECT_EQ(ids(list("A", "all", "gem", std::nullopt, 50)), std::vector<std::string>{});
}

// The answers the History page test replays (web/tests/pages/history-answers.json) are what this
// store answers; PARLINO_UPDATE_PAGE_ANSWERS=1 writes them anew.
TEST_F(HistoryListTest, PageTestAnswersAreTheStoresOwn) {
  // The rows feed a stored answer file, so a change to a text, an id or a time here makes the
  // comparison at the end fail until the file is written anew.
  voice(1, "2026-03-02T08:15:00Z", "Send the quarterly budget review to Anna before Friday.");
  voice(2, "2026-03-02T09:40:00Z", "Notes for the design meeting: move the launch to March and ask Lena about the icons.");
  voice(3, "2026-03-02T10:05:00Z", "明天上午十点在三楼开会。");
  exec(store, "UPDATE recording_owners SET entry_kind = 'translation_shortcut', output_mode = 'cleanup_translate', "
              "target_language = 'en' WHERE session_id = 's3'; UPDATE history SET raw_text = '明天上午十点在三楼开会', "
              "clean_text = 'Meeting tomorrow at ten on the third floor.' WHERE id = 3");
  transform(4, "2026-03-02T11:20:00Z");
  exec(store, "UPDATE history SET raw_text = 'pls send me the file asap', clean_text = 'Could you please send me the "
              "file as soon as possible?' WHERE id = 4");
  answer("2b1f9c84-3a57-4d1e-9a51-6c0e8f1d2a7b", "2026-03-02T10:30:00Z", "What is the capital of Portugal?");
  exec(store, "UPDATE assistant_history SET answer = 'Lisbon is the capital of Portugal.'");
  json answers{{"list", list("A", "all", "", std::nullopt, 50)}, {"detail", json::object()}};
  // The revision is the file's own stamp (it starts at the time of the summaries' build).
  ASSERT_TRUE(answers["list"]["revision"].is_number_integer());
  // The revision differs from run to run, so it is checked for its type and then removed; left in,
  // the stored answers could never match.
  answers["list"].erase("revision");
  for (const auto& item : answers["list"]["items"]) {
    // Answers live in a table of their own and are not asked for here; details are collected only
    // for dictations and transforms.
    if (item["kind"] == "assistant") continue;
    const std::string id = item["id"].get<std::string>();
    auto detail = store.history_detail_for_account(id, "A");
    ASSERT_TRUE(detail.has_value()) << detail.error().report();
    answers["detail"][id] = *detail;
  }
  const auto path = std::filesystem::path(PARLINO_TEST_SOURCE_DIR) / "web" / "tests" / "pages" / "history-answers.json";
  // Writing comes before reading, so a run that updates the file also reads it back and checks it.
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // when it is opened below.
  if (std::getenv("PARLINO_UPDATE_PAGE_ANSWERS") != nullptr) std::ofstream(path) << answers.dump(2) << "\n";
  std::ifstream in(path);
  // With exceptions turned off, a missing or malformed file parses to a discarded value. That
  // equals no object, so the test fails with the hint on how to write the file instead of
  // throwing.
  EXPECT_EQ(json::parse(in, nullptr, false), answers) << "PARLINO_UPDATE_PAGE_ANSWERS=1 writes " << path;
}

TEST_F(HistoryListTest, AnOlderFileGainsOnlyTheAdditiveIndexes) {
  auto connection = connect(store);
  auto schema = [&] {
    // The names are sorted before they are joined, so indexes created again in another order still
    // give the same text.
    auto stmt = connection.prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema ORDER BY name)");
    EXPECT_TRUE(stmt.has_value());
    (void)stmt->step();
    return stmt->text(0).value_or("");
  };
  const std::string complete = schema();
  for (auto name : {"idx_history_created", "idx_history_view_state_selected", "idx_assistant_contexts_message_id",
                    "idx_assistant_history_account", "idx_recording_owners_account", "idx_productivity_settings"})
    ASSERT_TRUE(connection.execute(fmt::format("DROP INDEX {}", name)).has_value()) << name;
  // Confirms that dropping the indexes changed the list of names; otherwise the equality after the
  // reopen would prove nothing.
  ASSERT_NE(schema(), complete);
  auto reopened = open_store();
  // Equality works in both directions: the six indexes are back, and the reopen added nothing
  // else. This connection was opened before, so it also shows that the change reached the file.
  EXPECT_EQ(schema(), complete);
  // The schema version stays at 1, so the indexes come back without a version step.
  EXPECT_EQ(connection.pragma_int("user_version").value_or(-1), 1);
}

}  // namespace
}  // namespace parlino::history
