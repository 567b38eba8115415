#pragma once
// `co_await blocking(fn)` runs a blocking call (file system, libbpf, archives, /proc) on the
// runtime's blocking pool and resumes the caller on its own executor with fn's value; an exception
// from fn is rethrown in the caller. The job runs to its end even if the caller is cancelled
// meanwhile; the caller then sees the cancellation at its next co_await.
//
// With g++ 12, a temporary that owns memory (a lambda with owning captures, a braced aggregate)
// written inside any `co_await` expression is destroyed twice. No signature here can prevent it, as
// the fault is in the caller's frame: name the job first, or capture only references.
//   auto read = [path] { return read_file(path); };
//   auto text = co_await blocking(read);

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <type_traits>

namespace common::sync {

namespace detail {
boost::asio::awaitable<void> run_blocking(std::move_only_function<void()> job);
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::run_blocking([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

}  // namespace common::sync
