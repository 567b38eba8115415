#pragma once
// `co_await select(a, b, ...)` runs several awaitables and answers with the first to finish, as a
// variant whose index names the branch (void branches give std::monostate). Branches are launched
// in a random order, so none has a fixed precedence when several are ready; `select_biased` keeps
// the order written. The others are then cancelled and awaited: nothing is left running. A branch
// that ends with an exception first rethrows it. Callable from any executor: off a strand, the
// branches run on a strand of their own, which keeps their cancellation race-free.
//
// A branch that loses takes nothing it waits for. A branch not yet launched when another finished
// is never started, and every awaitable of the kit that has been handed something (a permit, a
// wake-up, a message, a value, a finished task, a tick, socket readiness from io.hpp) but has not
// resumed when it loses gives it back. That covers the kit's own awaitables only: an Asio
// operation that moves data (async_read_some, async_accept, ...) may complete its transfer and then
// lose, and what it took is gone. Select on `readable()` or `read_some_ready()` from io.hpp
// instead, or on a channel fed by a reader task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common::sync {

namespace detail {

// Runs the branches together, cancels the rest when one finishes, waits for all, and answers the
// index of the first to finish (rethrowing its exception). `shuffle` randomises the launch order.
boost::asio::awaitable<std::size_t> first_of(std::vector<boost::asio::awaitable<void>> branches,
                                             bool shuffle);

template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
boost::asio::awaitable<void> store_into(std::optional<ValueOf<T>>& out,
                                        boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    out.emplace();
  } else {
    out.emplace(co_await std::move(work));
  }
}

// Runs `work` on `strand` and waits for it (see run_on).
boost::asio::awaitable<void> run_on_erased(boost::asio::strand<boost::asio::any_io_executor> strand,
                                           boost::asio::awaitable<void> work);

}  // namespace detail

// `co_await run_on(strand, work)` runs `work` on `strand` and answers what it answers. A caller
// that is cancelled meanwhile cancels the work on its strand, waits for it to end and is then
// dropped, as in any other wait of the kit. Use it rather than `co_await co_spawn(strand, work,
// use_awaitable)`: Asio's own forwarding there posts the caller's cancellation to the strand as a
// pointer into the caller's slot, which the caller frees as soon as the work's end resumes it, so
// a cancellation that races the end touches freed memory.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::strand<boost::asio::any_io_executor> strand,
                                 boost::asio::awaitable<T> work) {
  std::optional<detail::ValueOf<T>> out;
  co_await detail::run_on_erased(std::move(strand), detail::store_into<T>(out, std::move(work)));
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

namespace detail {

template <typename... T>
boost::asio::awaitable<std::variant<ValueOf<T>...>> select_of(
    bool shuffle, boost::asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 1, "select needs at least one branch");
  using Result = std::variant<ValueOf<T>...>;
  std::tuple<std::optional<ValueOf<T>>...> slots;
  std::vector<boost::asio::awaitable<void>> erased;
  erased.reserve(sizeof...(T));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (erased.push_back(store_into<T>(std::get<I>(slots), std::move(branches))), ...);
  }(std::index_sequence_for<T...>{});

  const std::size_t winner = co_await first_of(std::move(erased), shuffle);

  std::optional<Result> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((winner == I
                ? (result.emplace(std::in_place_index<I>, std::move(*std::get<I>(slots))), true)
                : false) ||
           ...);
  }(std::index_sequence_for<T...>{});
  co_return std::move(*result);
}

}  // namespace detail

template <typename... T>
boost::asio::awaitable<std::variant<detail::ValueOf<T>...>> select(
    boost::asio::awaitable<T>... branches) {
  return detail::select_of<T...>(true, std::move(branches)...);
}

// Like select, but the branches start in the order written, so the first one ready wins: a
// branch listed earlier takes precedence over a later one that is ready too ("drain the messages
// before the shutdown").
template <typename... T>
boost::asio::awaitable<std::variant<detail::ValueOf<T>...>> select_biased(
    boost::asio::awaitable<T>... branches) {
  return detail::select_of<T...>(false, std::move(branches)...);
}

}  // namespace common::sync
