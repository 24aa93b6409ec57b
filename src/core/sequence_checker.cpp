/*
 * Captures where a coroutine runs as a predicate, which SequenceChecker::check() later evaluates
 * on the calling thread, ending in fatal() with the call site on a mismatch.
 */
#include "core/sequence_checker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <thread>

#include <fmt/format.h>

#include "core/error.h"

namespace parlino::rt {

namespace asio = boost::asio;

Task<Sequence> current_sequence() {
  auto executor = co_await asio::this_coro::executor;
  // The predicate holds its own copy of the strand, so it stays true when the task resumes on
  // another worker thread.
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    co_return Sequence([strand = *strand] { return strand.running_in_this_thread(); });
  co_return Sequence([thread = std::this_thread::get_id()] { return std::this_thread::get_id() == thread; });
}

void SequenceChecker::check(std::source_location where) const {
  if (!called_on_valid_sequence())
    fatal(fmt::format("{} ({}:{}) called off its owner's sequence", where.function_name(), where.file_name(),
                      where.line()));
}

}  // namespace parlino::rt
