// Tables derived from the rest of the history file (the search index, the summaries), kept current
// by triggers, whose layout has a version: the one integer row of a table of their own. A file of
// another version, or whose tables their owner finds incomplete, has them rebuilt, empty, in one
// transaction; their owner then refills them a batch at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

class DerivedTables {
 public:
  using Check = std::function<Result<bool>(sqlite::Connection&)>;
  using Build = std::function<Result<void>(sqlite::Connection&)>;

  // `meta` is the version's table (`version INTEGER NOT NULL`); `triggers` the prefix of the names
  // of the triggers that keep the tables; `version` is raised whenever their layout or meaning
  // changes; `what` names them in errors.
  constexpr DerivedTables(std::string_view what, std::string_view meta, std::string_view triggers, std::int64_t version)
      : what_(what), meta_(meta), triggers_(triggers), version_(version) {}

  // Whether the version's table holds exactly one row, an integer equal to `version`. Another
  // type (a damaged or foreign file) reads as another version, never as an error.
  [[nodiscard]] Result<bool> at_version(sqlite::Connection& connection) const;
  // Inside the caller's transaction: drops the triggers and the version's table, lets `build` drop
  // the old tables and create them anew with their triggers, then stores `version`.
  [[nodiscard]] Result<void> rebuild(sqlite::Connection& connection, const Build& build) const;
  // Rebuilds when `stale` (the owner's reading of the tables, `at_version` among it) holds, asking
  // it again once the write lock is taken, as another connection may have rebuilt them meanwhile;
  // all in one transaction, so that a failure leaves the tables and their version as they were.
  // True when it rebuilt.
  [[nodiscard]] Result<bool> rebuild_if_stale(sqlite::Connection& connection, const Check& stale,
                                              const Build& build) const;

 private:
  std::string_view what_, meta_, triggers_;
  std::int64_t version_;
};

}  // namespace parlino::history
