// Dictionary failures as the pages' UiError, and the trace records of dictionary operations
// (operation names, phases, outcome codes, HTTP status and timings; never terms or error texts).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "locale/message.h"

namespace parlino::auth {
class SessionManager;
}

namespace parlino::dictionary {

using Answer = std::expected<nlohmann::json, locale::UiError>;

// A message carried by the chain wins; otherwise the service's text picks the message, and a
// backend HTTP error's code, status and diagnostic id are kept.
locale::UiError dictionary_error(const Error& error);

// One traced operation: its name, start instant and the task id of its start record (none when no
// account identity was bound at the revision).
struct TraceRun {
  std::string_view operation;
  rt::Clock::time_point started;
  std::optional<std::string> task_id;
};

TraceRun trace_dictionary_start(std::string_view operation, const auth::SessionManager& session,
                                std::optional<std::uint64_t> revision);
// The finishing record; `error` is null on success.
void trace_dictionary_result(const TraceRun& run, const Error* error);
template <class T>
void trace_dictionary_result(const TraceRun& run, const Result<T>& outcome) {
  trace_dictionary_result(run, outcome ? nullptr : &outcome.error());
}
void trace_dictionary_warning(const std::optional<std::string>& identity, std::string_view event,
                              std::string_view phase, std::string_view code);

// Whole milliseconds of `elapsed`, fractions dropped.
std::uint64_t elapsed_ms(rt::Clock::duration elapsed);

// The outcome for the page, traced.
template <class T>
std::expected<T, locale::UiError> finish_traced(const TraceRun& run, Result<T> outcome) {
  trace_dictionary_result(run, outcome);
  if (!outcome) return std::unexpected(dictionary_error(outcome.error()));
  return std::move(*outcome);
}

}  // namespace parlino::dictionary
