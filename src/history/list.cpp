#include "history/list.h"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strict_json.h"
#include "core/time.h"
#include "core/utf8.h"
#include "history/decoration.h"
#include "history/entries.h"
#include "history/output_versions.h"
#include "history/search_index.h"
#include "history/store.h"
#include "history/summaries.h"

namespace parlino::history {
namespace {

using nlohmann::json;

constexpr std::string_view kCategories[] = {"all", "voice", "transform", "assistant", "translation"};
constexpr std::string_view kCleanupModes[] = {"raw", "raw_translate", "smart_cleanup", "cleanup_translate"};

// Matched sets up to this size are paged from their ids; larger ones in index order, which stops
// at the page's end.
constexpr std::size_t kMatchedSetPaging = 2000;

constexpr std::string_view kKind = "(CASE WHEN h.source = 'text_transform' THEN 'transform' ELSE 'voice' END)";

// The entry's filter category; `owner` is its recording's owner row.
constexpr std::string_view kCategory = R"sql((CASE WHEN h.source = 'text_transform' THEN 'transform'
  WHEN owner.entry_kind = 'translation_shortcut' THEN 'translation'
  WHEN coalesce(
    (SELECT v.output_mode FROM history_view_state AS view JOIN history_output_versions AS v
       ON v.id = view.selected_version_id AND v.history_id = h.id WHERE view.history_id = h.id),
    (SELECT v.output_mode FROM history_output_versions AS v WHERE v.history_id = h.id ORDER BY v.rowid DESC LIMIT 1),
    owner.output_mode,
    CASE WHEN h.cleanup_strength = 'raw' THEN 'raw' ELSE 'smart_cleanup' END) IN ('raw_translate', 'cleanup_translate')
  THEN 'translation' ELSE 'voice' END))sql";

// ?1 is the LIKE pattern.
constexpr std::string_view kSearch = R"sql((h.raw_text LIKE ?1 ESCAPE '\' OR h.clean_text LIKE ?1 ESCAPE '\'
  OR coalesce(h.retry_raw_text, '') LIKE ?1 ESCAPE '\' OR h.target_app LIKE ?1 ESCAPE '\'
  OR EXISTS (SELECT 1 FROM history_text_transforms AS t WHERE t.history_id = h.id AND t.transform_name LIKE ?1 ESCAPE '\')
  OR EXISTS (SELECT 1 FROM history_output_versions AS v WHERE v.history_id = h.id
             AND (v.text LIKE ?1 ESCAPE '\' OR v.raw_text LIKE ?1 ESCAPE '\'))))sql";

constexpr std::string_view kPageColumns = R"sql(CAST(h.id AS TEXT), h.created_at, {kind},
  substr(CASE WHEN trim(h.clean_text) <> '' THEN h.clean_text WHEN trim(h.raw_text) <> '' THEN h.raw_text
         ELSE coalesce(h.retry_raw_text, '') END, 1, 200),
  h.clean_text, h.raw_text, h.retry_raw_text, h.status, h.target_app, h.duration_ms,
  CASE WHEN h.audio_path IS NOT NULL AND h.audio_path <> '' THEN 1 ELSE 0 END, h.cleanup_strength,
  h.processing_stage, h.error_message, h.error_code, h.delivery_method, 0, h.source)sql";

// The rows of the account ?2 in category ?3 matching the LIKE pattern ?1; from the summary rows `s`
// when they are complete, else from the entries themselves with `owner`, the recording's owner row.
std::string filter_conditions(std::string_view category, bool search, bool complete) {
  std::string where = complete ? "s.account = ?2" : account_visible_predicate("h", "?2", "AND owner.discarded = 0");
  where += " AND h.source <> 'assistant_draft'";
  if (category == "transform")
    where += " AND h.source = 'text_transform'";
  else if (category != "all")
    where += complete ? std::string(" AND s.category = ?3") : fmt::format(" AND {} = ?3", kCategory);
  if (search) where += fmt::format(" AND {}", kSearch);
  return where;
}

std::string_view entry_joins(bool complete) {
  return complete ? " JOIN history_summary_rows AS s ON s.history_id = h.id"
                  : " LEFT JOIN recording_owners AS owner ON owner.session_id = h.session_id";
}
// The same with `history` kept as the outer loop, walking the index.
std::string_view indexed_joins(bool complete) {
  return complete ? " CROSS JOIN history_summary_rows AS s ON s.history_id = h.id"
                  : " LEFT JOIN recording_owners AS owner ON owner.session_id = h.session_id";
}

// ?4 created_at, ?5 kind, ?6 id of the cursor.
std::string cursor_condition() {
  return fmt::format(" AND h.created_at <= ?4 AND (h.created_at < ?4 OR {0} < ?5 OR ({0} = ?5 AND CAST(h.id AS TEXT) < ?6))",
                     kKind);
}

std::string order_and_limit() {
  return fmt::format(" ORDER BY h.created_at DESC, {} DESC, CAST(h.id AS TEXT) DESC LIMIT ?7", kKind);
}

std::string columns() { return fmt::format(fmt::runtime(kPageColumns), fmt::arg("kind", kKind)); }

// The page in index order, filtering as it goes.
std::string indexed_page_sql(std::string_view category, bool search, bool cursor, bool complete) {
  return fmt::format("SELECT {} FROM history AS h INDEXED BY idx_history_created{} WHERE {}{}{}", columns(),
                     indexed_joins(complete), filter_conditions(category, search, complete),
                     cursor ? cursor_condition() : "", order_and_limit());
}

// The page of a matched set given as the JSON array ?8 of ids.
std::string matched_page_sql(bool cursor) {
  return fmt::format("SELECT {} FROM history AS h WHERE h.id IN (SELECT value FROM json_each(?8)){}{}", columns(),
                     cursor ? cursor_condition() : "", order_and_limit());
}

struct Query {
  std::string like;  // empty: no text filter
  std::string_view index;  // the search index's table that gives the candidates
  std::string match;       // the candidates' MATCH expression (?9); empty: every entry is a candidate
  bool exact = false;  // the candidates are the matches
  std::optional<std::string> account;
  std::string category;
};

// Binds the parameters a statement names.
Result<void> bind_named(sqlite::Statement& stmt, std::string_view sql, const Query& q, const HistoryCursor* cursor,
                        std::int64_t rows, const std::string* matched) {
  auto uses = [&](std::string_view p) {
    for (std::size_t at = sql.find(p); at != std::string_view::npos; at = sql.find(p, at + 1)) {
      const std::size_t end = at + p.size();
      if (end >= sql.size() || sql[end] < '0' || sql[end] > '9') return true;
    }
    return false;
  };
  if (uses("?1")) PARLINO_TRY(stmt.bind(1, q.like));
  if (uses("?2")) PARLINO_TRY(stmt.bind(2, q.account));
  if (uses("?3")) PARLINO_TRY(stmt.bind(3, q.category));
  if (cursor && uses("?4")) {
    PARLINO_TRY(stmt.bind(4, cursor->created_at));
    PARLINO_TRY(stmt.bind(5, cursor->kind));
    PARLINO_TRY(stmt.bind(6, cursor->id));
  }
  if (uses("?7")) PARLINO_TRY(stmt.bind(7, rows));
  if (matched && uses("?8")) PARLINO_TRY(stmt.bind(8, *matched));
  if (uses("?9")) PARLINO_TRY(stmt.bind(9, q.match));
  return {};
}

bool has_regular_audio(const HistoryStore& store, const HistoryListRow& row) {
  const auto id = parse_entry_id(row.id);
  if (!id) return false;
  auto path = store.audio_path(*id);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*path, ec);
}

Result<void> validate(std::string_view category, std::uint32_t limit, std::string_view query) {
  if (std::find(std::begin(kCategories), std::end(kCategories), category) == std::end(kCategories))
    return fail("history category is invalid");
  if (limit < 1 || limit > kHistoryListMaxLimit) return fail("history list limit is out of range");
  if (utf8::scalar_count(query) > kHistoryQueryMaxScalars) return fail("history search query is too long");
  return {};
}

// Entries of the page, one more than `limit` when a further page exists, and the total.
struct EntryPage {
  std::vector<HistoryListRow> rows;
  std::int64_t total = 0;
};

// A matched set as it is read: its total and, while it is small enough to page from, its ids.
class MatchedIds {
 public:
  void add(std::int64_t id) {
    ++total_;
    if (list_.size() <= kMatchedSetPaging) list_.push_back(id);
  }
  ListTotals::Entry entry() const {
    ListTotals::Entry entry{total_, std::nullopt, nullptr};
    if (list_.size() <= kMatchedSetPaging) entry.matched = list_.dump();
    return entry;
  }

 private:
  json list_ = json::array();
  std::int64_t total_ = 0;
};

// The ids that `sql` selects; ?8 is `given` when there is one.
Result<ListTotals::Entry> matched_set(sqlite::Connection& connection, const std::string& sql, const Query& q,
                                      const std::string* given = nullptr) {
  auto ids = PARLINO_TRY(connection.prepare(sql));
  PARLINO_TRY(bind_named(ids, sql, q, nullptr, 0, given));
  MatchedIds matched;
  while (PARLINO_TRY(ids.step())) matched.add(PARLINO_TRY(ids.int64(0)));
  return matched.entry();
}

std::string listed_key(const Query& q) {
  return fmt::format("listed\n{}\n{}", q.account ? "=" + *q.account : "", q.category);
}

// The summary rows `s` that the account lists in the category.
std::string_view listed_where(const Query& q) {
  return q.category == "all" ? "s.account = ?2" : "s.account = ?2 AND s.category = ?3";
}

// Matches up to a 32nd of the listed entries of a span are looked up one by one (about a fifth of
// the time that reading the span's listed ids takes, at most); more read the listed ids, which the
// next searches of the revision reuse once every span has read its own.
constexpr std::size_t kLookedUpShare = 32;

// A search the index answers exactly is counted over spans of entry ids, up to `kSpans` of them at
// once, each on a connection of its own; a span holds at least `kSpanIds` ids.
constexpr std::int64_t kSpanIds = 16'384;
constexpr unsigned kSpans = 8;

struct Span {
  std::int64_t first = 0;
  std::int64_t last = 0;
  // About how many of the listed entries fall in the span.
  std::int64_t listed = 0;
};

// The matches found in one span.
struct SpanMatches {
  std::vector<std::int64_t> ids;
  // Its part of the listed ids was written into the new bitmap.
  bool read_listed = false;
  // Read at the revision of the answer.
  bool current = false;
};

// The index's matches in `span` whose entries the account lists in the category, in one read
// transaction. `kept` is the bitmap of a search before at the same revision; otherwise, where the
// matches are many, the span's listed ids are written into `fresh`, whose words of other spans
// the other spans write.
Result<SpanMatches> span_matches(sqlite::Connection& connection, const Query& q, std::int64_t revision,
                                 const Span& span, const ListTotals::Ids* kept, ListTotals::Ids* fresh) {
  auto read = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  SpanMatches out;
  out.current = PARLINO_TRY(summaries::list_revision(connection)) == revision;
  std::vector<std::int64_t> found;
  {
    auto stmt = PARLINO_TRY(connection.prepare(
        fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?9 AND rowid BETWEEN ?10 AND ?11", q.index)));
    PARLINO_TRY(stmt.bind(9, q.match));
    PARLINO_TRY(stmt.bind(10, span.first));
    PARLINO_TRY(stmt.bind(11, span.last));
    while (PARLINO_TRY(stmt.step())) {
      const auto id = PARLINO_TRY(stmt.int64(0));
      if (!kept)
        found.push_back(id);
      else if (kept->contains(id))
        out.ids.push_back(id);
    }
  }
  if (kept) {
    PARLINO_TRY(read.commit());
    return out;
  }
  if (fresh && found.size() * kLookedUpShare > static_cast<std::uint64_t>(span.listed)) {
    const std::string sql = fmt::format(
        "SELECT s.history_id FROM history_summary_rows AS s WHERE {} AND s.history_id BETWEEN ?10 AND ?11",
        listed_where(q));
    auto all = PARLINO_TRY(connection.prepare(sql));
    PARLINO_TRY(bind_named(all, sql, q, nullptr, 0, nullptr));
    PARLINO_TRY(all.bind(10, span.first));
    PARLINO_TRY(all.bind(11, span.last));
    while (PARLINO_TRY(all.step())) {
      const auto bit = static_cast<std::uint64_t>(PARLINO_TRY(all.int64(0))) - static_cast<std::uint64_t>(fresh->first);
      fresh->words[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    out.read_listed = true;
    for (const auto id : found)
      if (fresh->contains(id)) out.ids.push_back(id);
  } else if (!found.empty()) {
    const std::string given = json(found).dump();
    const std::string sql = fmt::format(
        "SELECT s.history_id FROM json_each(?8) AS given CROSS JOIN history_summary_rows AS s "
        "ON s.history_id = given.value WHERE {}",
        listed_where(q));
    auto stmt = PARLINO_TRY(connection.prepare(sql));
    PARLINO_TRY(bind_named(stmt, sql, q, nullptr, 0, &given));
    while (PARLINO_TRY(stmt.step())) out.ids.push_back(PARLINO_TRY(stmt.int64(0)));
  }
  PARLINO_TRY(read.commit());
  return out;
}

// The spans of the entry ids `first` to `last`, each but the first starting a multiple of 64 ids
// after `first` (so that no two write the same word of a bitmap starting at `first`), with their
// share of the `listed` entries.
std::vector<Span> spans_of(std::int64_t first, std::int64_t last, std::int64_t listed) {
  // The ids past `first`, which a count of ids could not hold for every pair of ids.
  const auto past = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
  const unsigned threads = std::max(1u, std::min(kSpans, std::thread::hardware_concurrency()));
  const auto count = std::clamp<std::uint64_t>(past / kSpanIds, 1, threads);
  const auto step = count == 1 ? 0 : (past / count + 64) / 64 * 64;
  auto at = [&](std::uint64_t offset) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + offset); };
  std::vector<Span> spans;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t from = i * step, to = i + 1 == count ? past : (i + 1) * step - 1;
    spans.push_back({at(from), at(to),
                     static_cast<std::int64_t>(static_cast<long double>(listed) * (to - from + 1.0L) / (past + 1.0L))});
  }
  return spans;
}

struct ExactMatch {
  ListTotals::Entry entry;
  // Every span read at the answer's revision: the entry may be kept for it.
  bool current = true;
};

// The matches of a search that the index answers exactly: the index's documents whose entries the
// account lists in the category. No entry is read. The first span is read on `connection`, the
// others each on a thread and a connection of the store's own.
Result<ExactMatch> exact_match(const HistoryStore& store, sqlite::Connection& connection, ListTotals& totals,
                               const Query& q, std::int64_t revision) {
  auto bounds = PARLINO_TRY(connection.prepare("SELECT (SELECT min(id) FROM history), (SELECT max(id) FROM history)"));
  if (!PARLINO_TRY(bounds.step())) return fail("history list bounds query returned no row");
  const auto first = PARLINO_TRY(bounds.optional_int64(0));
  const auto last = PARLINO_TRY(bounds.optional_int64(1));
  PARLINO_TRY(bounds.reset());
  if (!first || !last) return ExactMatch{};
  const auto entries = PARLINO_TRY(summaries::listed_total(connection, q.account, q.category));
  std::shared_ptr<const ListTotals::Ids> kept;
  if (auto found = totals.find(listed_key(q), revision)) kept = found->ids;
  // A bitmap of at most 8 bytes per listed entry.
  std::shared_ptr<ListTotals::Ids> fresh;
  const auto words = (static_cast<std::uint64_t>(*last) - static_cast<std::uint64_t>(*first)) / 64 + 1;
  if (!kept && words <= static_cast<std::uint64_t>(entries)) {
    fresh = std::make_shared<ListTotals::Ids>();
    fresh->first = *first;
    fresh->words.assign(words, 0);
  }
  const auto spans = spans_of(*first, *last, entries);
  std::vector<Result<SpanMatches>> parts(spans.size(), Result<SpanMatches>(fail("history list span was not read")));
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < spans.size(); ++i)
      threads.emplace_back([&, i] {
        pthread_setname_np(pthread_self(), "history-search");
        parts[i] = [&]() -> Result<SpanMatches> {
          auto own = PARLINO_TRY(store.connect());
          return span_matches(own, q, revision, spans[i], kept.get(), fresh.get());
        }();
      });
    parts[0] = span_matches(connection, q, revision, spans[0], kept.get(), fresh.get());
  }
  ExactMatch match;
  MatchedIds matched;
  bool whole_bitmap = fresh != nullptr;
  for (auto& part : parts) {
    if (!part) return std::unexpected(std::move(part).error());
    for (const auto id : part->ids) matched.add(id);
    match.current = match.current && part->current;
    whole_bitmap = whole_bitmap && part->read_listed;
  }
  match.entry = matched.entry();
  if (whole_bitmap && match.current) totals.keep(listed_key(q), revision, ListTotals::Entry{entries, std::nullopt, fresh});
  return match;
}

// The total and matched set of the query. Without a search they are kept in the summaries; a
// search counts its matches once per list revision.
Result<ListTotals::Entry> entry_match(const HistoryStore& store, sqlite::Connection& connection, ListTotals& totals,
                                      const Query& q, bool complete) {
  const bool search = !q.like.empty();
  if (complete && !search) {
    const auto total = PARLINO_TRY(summaries::listed_total(connection, q.account, q.category));
    if (q.category == "all" || total > static_cast<std::int64_t>(kMatchedSetPaging)) return ListTotals::Entry{total, {}};
    return matched_set(connection,
                       "SELECT history_id FROM history_summary_rows WHERE account = ?2 AND category = ?3", q);
  }
  const auto revision = PARLINO_TRY(summaries::list_revision(connection));
  std::string key = fmt::format("{}\n{}\n{}\n{}", q.account ? "=" + *q.account : "", q.category, q.like, complete);
  if (auto kept = totals.find(key, revision)) return std::move(*kept);
  if (complete && q.exact) {
    auto match = PARLINO_TRY(exact_match(store, connection, totals, q, revision));
    if (match.current) totals.keep(std::move(key), revision, match.entry);
    return std::move(match.entry);
  }
  // The index's candidates drive the loop; the filter decides on each.
  const std::string sql = q.match.empty()
                              ? fmt::format("SELECT h.id FROM history AS h{} WHERE {}", entry_joins(complete),
                                            filter_conditions(q.category, search, complete))
                              : fmt::format(
                                    "SELECT h.id FROM {0} CROSS JOIN history AS h ON h.id = {0}.rowid{1} "
                                    "WHERE {0} MATCH ?9 AND {2}",
                                    q.index, entry_joins(complete), filter_conditions(q.category, search, complete));
  auto entry = PARLINO_TRY(matched_set(connection, sql, q));
  totals.keep(std::move(key), revision, entry);
  return entry;
}

Result<EntryPage> entry_page(const HistoryStore& store, sqlite::Connection& connection, ListTotals& totals, const Query& q,
                             const HistoryCursor* cursor, std::uint32_t limit) {
  const bool search = !q.like.empty();
  const bool complete = PARLINO_TRY(summaries::rows_complete(connection));
  auto matched = PARLINO_TRY(entry_match(store, connection, totals, q, complete));
  EntryPage page;
  page.total = matched.total;
  if (page.total == 0) return page;
  const std::string sql = matched.matched ? matched_page_sql(cursor != nullptr)
                                          : indexed_page_sql(q.category, search, cursor != nullptr, complete);
  auto stmt = PARLINO_TRY(connection.prepare(sql));
  PARLINO_TRY(bind_named(stmt, sql, q, cursor, static_cast<std::int64_t>(limit) + 1,
                         matched.matched ? &*matched.matched : nullptr));
  while (PARLINO_TRY(stmt.step())) {
    auto row = PARLINO_TRY(history_list_row(stmt));
    row.total = page.total;
    page.rows.push_back(std::move(row));
  }
  return page;
}

void stable_sort_by_created_at(std::vector<json>& items) {
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    auto at = a.find("created_at");
    auto bt = b.find("created_at");
    const bool a_text = at != a.end() && at->is_string();
    const bool b_text = bt != b.end() && bt->is_string();
    if (a_text != b_text) return a_text;
    if (!a_text) return false;
    return at->get_ref<const std::string&>() > bt->get_ref<const std::string&>();
  });
}

}  // namespace

std::optional<ListTotals::Entry> ListTotals::find(const std::string& key, std::int64_t revision) {
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->key != key) continue;
    if (it->revision != revision) {
      kept_.erase(it);
      return std::nullopt;
    }
    Kept found = std::move(*it);
    kept_.erase(it);
    kept_.push_front(std::move(found));
    return kept_.front().entry;
  }
  return std::nullopt;
}

void ListTotals::keep(std::string key, std::int64_t revision, Entry entry) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const Kept& k) { return k.key == key; });
  kept_.push_front({std::move(key), revision, std::move(entry)});
  if (kept_.size() > kKept) kept_.pop_back();
}

std::string history_cursor_text(const HistoryCursor& cursor) {
  nlohmann::ordered_json object;
  object["created_at"] = cursor.created_at;
  object["id"] = cursor.id;
  object["kind"] = cursor.kind;
  return object.dump();
}

Result<HistoryCursor> parse_history_cursor(std::string_view text) {
  auto read = [&]() -> Result<HistoryCursor> {
    auto root = PARLINO_TRY(strict_json::parse(text));
    auto fields = PARLINO_TRY(strict_json::Fields::exact(root, "history cursor", {"created_at", "id", "kind"}));
    HistoryCursor cursor;
    cursor.created_at = PARLINO_TRY(fields.text("created_at"));
    cursor.id = PARLINO_TRY(fields.text("id"));
    cursor.kind = PARLINO_TRY(fields.text("kind"));
    return cursor;
  };
  auto cursor = PARLINO_TRY(read().context("history cursor is invalid"));
  if (cursor.kind != "voice" && cursor.kind != "transform" && cursor.kind != "assistant")
    return fail("history cursor kind is invalid");
  if (cursor.created_at.empty()) return fail("history cursor timestamp is empty");
  if (cursor.id.empty()) return fail("history cursor id is empty");
  if (!parse_rfc3339(cursor.created_at))
    return fail(Error(fmt::format("not an RFC 3339 date-time: {}", cursor.created_at))
                    .context("history cursor timestamp is invalid"));
  if (utf8::scalar_count(cursor.id) > kHistoryCursorIdMaxScalars) return fail("history cursor id is too long");
  return cursor;
}

json HistoryListRow::to_value() const {
  return json{{"id", id},
              {"created_at", created_at},
              {"kind", kind},
              {"title", title},
              {"display_text", display_text},
              {"text_source", text_source},
              {"status", status},
              {"target_app", target_app},
              {"duration_ms", duration_ms},
              {"has_audio", has_audio},
              {"cleanup_mode", cleanup_mode ? json(*cleanup_mode) : json(nullptr)},
              {"processing_stage", processing_stage},
              {"error_message", error_message},
              {"error_code", error_code},
              {"delivery_method", delivery_method},
              {"source", source}};
}

Result<HistoryListRow> history_list_row(const sqlite::Statement& row) {
  HistoryListRow r;
  r.id = PARLINO_TRY(row.text(0));
  r.created_at = PARLINO_TRY(row.text(1));
  r.kind = PARLINO_TRY(row.text(2));
  r.title = PARLINO_TRY(row.text(3));
  const std::string clean_text = PARLINO_TRY(row.text(4));
  const std::string raw_text = PARLINO_TRY(row.text(5));
  const std::string retry_raw_text = PARLINO_TRY(row.optional_text(6)).value_or("");
  r.text_source = "none";
  for (auto [text, source] : {std::pair<const std::string&, std::string_view>{clean_text, "clean"},
                              {raw_text, "raw"}, {retry_raw_text, "retry_raw"}}) {
    if (!utf8::is_blank(text)) {
      r.display_text = text;
      r.text_source = source;
      break;
    }
  }
  r.status = PARLINO_TRY(row.text(7));
  r.target_app = PARLINO_TRY(row.text(8));
  r.duration_ms = PARLINO_TRY(row.int64(9));
  r.has_audio = PARLINO_TRY(row.int64(10)) != 0;
  if (auto mode = PARLINO_TRY(row.optional_text(11));
      mode && std::find(std::begin(kCleanupModes), std::end(kCleanupModes), *mode) != std::end(kCleanupModes))
    r.cleanup_mode = std::move(mode);
  r.processing_stage = PARLINO_TRY(row.optional_text(12)).value_or("");
  r.error_message = PARLINO_TRY(row.optional_text(13)).value_or("");
  r.error_code = PARLINO_TRY(row.optional_text(14)).value_or("");
  r.delivery_method = PARLINO_TRY(row.text(15));
  r.total = PARLINO_TRY(row.int64(16));
  r.source = PARLINO_TRY(row.text(17));
  return r;
}

std::string history_like_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::string history_filtered_sql() {
  return fmt::format(
      "WITH filtered AS (SELECT h.id AS id FROM history AS h{} WHERE {} AND h.source <> 'assistant_draft' "
      "AND (?3 = 'all' OR {} = ?3) AND (?1 = '' OR {})) ",
      entry_joins(false), account_visible_predicate("h", "?2", "AND owner.discarded = 0"), kCategory, kSearch);
}

std::string history_count_sql() { return history_filtered_sql() + " SELECT COUNT(*) FROM filtered"; }

Result<json> HistoryStore::history_list_for_account(std::optional<std::string_view> account,
                                                    std::string_view category, std::string_view query,
                                                    std::optional<std::string_view> cursor_text,
                                                    std::uint32_t limit) const {
  PARLINO_TRY(validate(category, limit, query));
  std::optional<HistoryCursor> cursor;
  if (cursor_text) {
    if (utf8::scalar_count(*cursor_text) > kHistoryCursorMaxLength) return fail("history cursor is too long");
    cursor = PARLINO_TRY(parse_history_cursor(*cursor_text));
  }
  const std::string_view trimmed = utf8::trim_whitespace(query);
  auto connection = PARLINO_TRY(connect());
  // Read first: a change committed during the call moves it past this answer.
  const auto revision = PARLINO_TRY(summaries::list_revision(connection));
  const std::optional<std::string_view> before =
      cursor ? std::optional<std::string_view>(cursor->created_at) : std::nullopt;

  if (category == "assistant") {
    const std::optional<std::string_view> before_id =
        cursor ? std::optional<std::string_view>(cursor->id) : std::nullopt;
    auto answers = PARLINO_TRY(assistant_history_rows(connection, trimmed, account, before, before_id, std::nullopt,
                                                      static_cast<std::int64_t>(limit) + 1));
    const auto total = PARLINO_TRY(assistant_history_count(connection, account, trimmed));
    json next = nullptr;
    if (answers.size() > limit) {
      answers.resize(limit);
      const auto& last = answers.back();
      next = history_cursor_text({last.at("created_at").get<std::string>(), last.at("id").get<std::string>(), "assistant"});
    }
    return json{{"items", std::move(answers)}, {"next_cursor", std::move(next)}, {"revision", revision}, {"total", total}};
  }

  auto narrowing = search_index::narrowing(trimmed);
  if (narrowing && !PARLINO_TRY(search_index::whole(connection))) narrowing.reset();
  const Query q{trimmed.empty() ? std::string() : history_like_pattern(trimmed),
                narrowing ? narrowing->table : std::string_view(),
                narrowing ? std::move(narrowing->match) : std::string(),
                narrowing && narrowing->exact,
                account ? std::optional<std::string>(*account) : std::nullopt,
                std::string(category)};
  auto page = PARLINO_TRY(entry_page(*this, connection, *list_totals_, q, cursor ? &*cursor : nullptr, limit));
  const bool more = page.rows.size() > limit;
  if (more) page.rows.resize(limit);
  std::vector<json> items;
  items.reserve(page.rows.size());
  for (auto& row : page.rows) {
    if (row.has_audio) row.has_audio = has_regular_audio(*this, row);
    items.push_back(row.to_value());
  }
  PARLINO_TRY(output_versions::attach_batch(connection, items));
  PARLINO_TRY(decorate_history_entries(connection, items, account));
  std::int64_t total = page.total;

  if (category == "all") {
    const std::optional<std::string> lower_bound =
        more ? std::optional<std::string>(items.back().at("created_at").get<std::string>()) : std::nullopt;
    auto answers = PARLINO_TRY(assistant_history_rows(connection, trimmed, account, before, std::nullopt,
                                                      lower_bound, kMergedAnswers));
    total += PARLINO_TRY(assistant_history_count(connection, account, trimmed));
    for (auto& answer : answers) items.push_back(std::move(answer));
    stable_sort_by_created_at(items);
  }

  json next = nullptr;
  if (more) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if ((*it)["kind"] == "assistant") continue;
      next = history_cursor_text({(*it)["created_at"].get<std::string>(), (*it)["id"].get<std::string>(),
                                  (*it)["kind"].get<std::string>()});
      break;
    }
  }
  return json{{"items", std::move(items)}, {"next_cursor", std::move(next)}, {"revision", revision}, {"total", total}};
}

}  // namespace parlino::history
