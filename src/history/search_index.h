// An index of every text the History search looks at, which narrows a search to candidate
// entries; the search's own conditions then decide on each.
//
// `history_search` (FTS5, case-sensitive trigram tokenizer) holds one document per entry, its row
// id the entry's id: the distinct values of the entry's texts, its application, its transform's
// name and its output versions' texts, one per line, with ASCII capitals in lower case as LIKE
// folds them. A phrase of three characters or more without a line break therefore matches exactly
// the documents of the entries that the search's LIKE matches; one with a line break may also
// match across two values, so its candidates are a superset. Beside it, `history_search_grams`
// (FTS5 without content or positions) holds the grams of each document: every character and every
// two adjacent ones within a line, each a token, so that a search of one or two characters
// (never a space or a line break, which trimming removes) is one token whose documents are
// exactly its matches. Triggers refresh an entry's document and grams whenever
// one of these values changes, so every writer of the file keeps them; the grams to remove are
// taken from the document. A deleted entry only notes its id in `history_search_gone`: its
// document matches no entry until `collect_step` removes it, a batch at a time, or, once the
// documents of deleted entries are as many as the entries, by creating the index anew (the old
// tables are retired and emptied a batch per step, as are those of another layout). The index is
// additive: when it is missing or of another layout, `ensure` creates it empty with its triggers,
// and `fill_step` adds the entries already in `history` a batch at a time, newest first. Until the
// last one is added the index is not `whole` and searches go over the entries themselves.
// Without FTS5 in the SQLite library nothing is created and searches always do so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"
#include "history/summaries.h"

namespace parlino::history::search_index {

// Creates the index unless it is current or being filled; takes the write lock only then.
[[nodiscard]] Result<void> ensure(sqlite::Connection& connection);
// Adds up to `rows` of the entries still missing, in one transaction of its own.
[[nodiscard]] Result<summaries::Backfill> fill_step(sqlite::Connection& connection, std::int64_t rows);
// Removes up to `rows` documents of deleted entries, or a batch of a retired index, in one
// transaction of its own.
[[nodiscard]] Result<summaries::Backfill> collect_step(sqlite::Connection& connection, std::int64_t rows);
// Removes at once, in the caller's transaction, the documents of the entries `ids` just deleted,
// so that a few deleted texts do not wait in the file for the next `collect_step`.
[[nodiscard]] Result<void> forget(sqlite::Connection& connection, std::span<const std::int64_t> ids);
// Merges up to `pages` pages of the segments of one level of the whole index into one, in one
// transaction of its own; the index is created to merge levels of two segments or more, so that a
// search reads few of them. Complete when no level has two.
[[nodiscard]] Result<summaries::Backfill> merge_step(sqlite::Connection& connection, std::int64_t pages);
// True when every entry has its document.
[[nodiscard]] Result<bool> whole(sqlite::Connection& connection);
// How the index narrows a search for `text`: the table whose MATCH `match` gives the candidates,
// and whether they are exactly the entries whose texts contain `text` as LIKE compares them.
struct Narrowing {
  std::string_view table;
  std::string match;
  bool exact = false;
};
// None for an empty text and for one of one or two characters that holds a space or an ASCII
// control character, at which the grams' tokenizer splits.
std::optional<Narrowing> narrowing(std::string_view text);

}  // namespace parlino::history::search_index
