// The History list: validation, the opaque paging cursor, the entry queries and the row record.
//
// The entry query pages in the order of `idx_history_created` (created_at, then kind, then the id as
// text; history/indexes) and finds an account's rows through `history_summary_rows.account`, the
// same visibility rule that `account_visible_predicate` writes, kept by triggers. Searches match with LIKE, which
// folds ASCII letters only, over the candidates of history/search_index once it is whole.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

inline constexpr std::uint32_t kHistoryListMaxLimit = 100;
inline constexpr std::size_t kHistoryQueryMaxScalars = 500;
inline constexpr std::size_t kHistoryCursorMaxLength = 2048;
inline constexpr std::size_t kHistoryCursorIdMaxScalars = 128;
// Saved answers merged into one page of category "all".
inline constexpr std::int64_t kMergedAnswers = 500;

// Totals of the list's queries that the summaries do not keep (searches, and every query while the
// summaries are incomplete), and the ids an account's category lists, each for the list revision
// it was read at; the few most recent.
// One per store, shared by its clones.
class ListTotals {
 public:
  // A set of entry ids as a bitmap over their span.
  struct Ids {
    std::int64_t first = 0;
    std::vector<std::uint64_t> words;
    bool contains(std::int64_t id) const {
      if (id < first) return false;
      const auto bit = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first);
      return bit / 64 < words.size() && (words[bit / 64] >> (bit % 64) & 1) != 0;
    }
  };
  struct Entry {
    std::int64_t total = 0;
    // The matched ids as a JSON array, for a set small enough to page from.
    std::optional<std::string> matched;
    // Every matched id, where the query keeps them.
    std::shared_ptr<const Ids> ids;
  };
  std::optional<Entry> find(const std::string& key, std::int64_t revision);
  void keep(std::string key, std::int64_t revision, Entry entry);

 private:
  struct Kept {
    std::string key;
    std::int64_t revision;
    Entry entry;
  };
  static constexpr std::size_t kKept = 16;
  std::mutex mutex_;
  std::deque<Kept> kept_;  // most recent first
};

// Where the next page starts: the texts as received.
struct HistoryCursor {
  std::string created_at;
  std::string id;
  std::string kind;
};
// The cursor's text: {"created_at":...,"id":...,"kind":...}.
std::string history_cursor_text(const HistoryCursor& cursor);
// Checks a cursor text; the messages of the list's validation.
[[nodiscard]] Result<HistoryCursor> parse_history_cursor(std::string_view text);

// One listed dictation or transform entry.
struct HistoryListRow {
  std::string id;
  std::string created_at;
  std::string kind;
  std::string title;
  std::string display_text;
  std::string text_source;
  std::string status;
  std::string target_app;
  std::int64_t duration_ms = 0;
  bool has_audio = false;
  std::optional<std::string> cleanup_mode;
  std::string processing_stage;
  std::string error_message;
  std::string error_code;
  std::string delivery_method;
  std::string source;
  std::int64_t total = 0;

  nlohmann::json to_value() const;
};

// A row of the page query, columns in this order: id, created_at, kind, title, clean_text,
// raw_text, retry_raw_text, status, target_app, duration_ms, has_audio, cleanup_strength,
// processing_stage, error_message, error_code, delivery_method, total, source.
[[nodiscard]] Result<HistoryListRow> history_list_row(const sqlite::Statement& row);

// The entry filter's common table expressions `classified` and `filtered`; parameters ?1 query
// (a LIKE pattern; '' for none), ?2 account, ?3 category.
std::string history_filtered_sql();
// The filter followed by " SELECT COUNT(*) FROM filtered".
std::string history_count_sql();
// `text` as a LIKE pattern with "\" as its escape: "%text%".
std::string history_like_pattern(std::string_view text);

}  // namespace parlino::history
