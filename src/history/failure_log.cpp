/*
 * Turns an error's chain into a fixed set of diagnostic fields and emits them as one warning under
 * the history log target.
 */
#include "history/failure_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/io_error.h"
#include "core/sqlite.h"
#include "failure/diagnostics.h"
#include "history/settings.h"

namespace parlino::history {

void warn_failure(std::string message, const Error& error, std::initializer_list<log::Field> fields) {
  constexpr std::size_t kChainLabels = 6;
  const auto* io = error.find<IoError>();
  const auto* sqlite_error = error.find<sqlite::SqliteError>();
  // The caller's fields come first, then the derived ones.
  std::vector<log::Field> all(fields);
  // SQLite takes precedence: a chain holding both kinds is classed "sqlite", yet io_error_kind
  // below still names its errno.
  all.push_back({"error_class", sqlite_error ? "sqlite" : (io ? "io" : "other")});
  all.push_back({"sqlite_error_code", sqlite_error ? sqlite_error->extended_code : 0});
  all.push_back({"io_error_kind", io ? io_error_kind(io->os_error) : std::string_view("none")});
  all.push_back(
      {"error_chain_types", fmt::format("{}", fmt::join(failure::error_chain_labels(error, kChainLabels), "."))});
  log::emit(log::Level::Warn, kLogTarget, std::move(message), std::move(all));
}

}  // namespace parlino::history
