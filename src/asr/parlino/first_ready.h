// Waiting on several sources of one task with a fixed priority: every source runs until one
// completes, the others are cancelled, and each slot keeps the value of a source that completed
// (several may complete together), so the caller tests the slots in its own order.
//
//   auto [cancelled, left, connected] = co_await first_ready(cancellation.wait(), budget.expired(), connect());
//   if (cancelled) ...; else if (left) ...; else if (connected) ...;
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task.h"
#include "core/wake_signal.h"

namespace parlino::asr::parlino {

template <class T>
using ReadyValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
template <class T>
using Ready = std::optional<ReadyValue<T>>;

namespace detail {

template <class T>
rt::Task<Ready<T>> as_ready(rt::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class... T, class Results, std::size_t... I>
std::tuple<Ready<T>...> unpack(Results& results, std::index_sequence<I...>) {
  const std::size_t winner = std::get<0>(results)[0];
  ((I == winner && std::get<1 + 2 * I>(results) ? std::rethrow_exception(std::get<1 + 2 * I>(results)) : void()), ...);
  return std::tuple<Ready<T>...>{(std::get<1 + 2 * I>(results) ? Ready<T>() : std::move(std::get<2 + 2 * I>(results)))...};
}

}  // namespace detail

template <class... T>
rt::Task<std::tuple<Ready<T>...>> first_ready(rt::Task<T>... tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  namespace x = boost::asio::experimental;
  auto results =
      co_await x::make_parallel_group(boost::asio::co_spawn(ex, detail::as_ready(std::move(tasks)), boost::asio::deferred)...)
          .async_wait(x::wait_for_one(), boost::asio::use_awaitable);
  co_return detail::unpack<T...>(results, std::index_sequence_for<T...>{});
}

// A source that never completes (until cancelled), for a branch that is switched off.
inline rt::Task<void> never() {
  rt::WakeSignal signal;
  co_await signal.wait();
}

}  // namespace parlino::asr::parlino
