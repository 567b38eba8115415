#pragma once
// The one way the package code runs a short blocking step: on the runtime's blocking pool, with an
// exception inside the job (allocation failure) answered as the job having failed. (The
// extraction, which lasts as long as its download, runs on threads of its own: package.hpp.) A
// caller that is killed while its job runs leaves the job running on, so a job owns everything it
// touches: shared state, owned buffers, copies of paths; never a reference into the caller's frame.
//
//   co_await on_blocking_pool<void, ZlmError>([held = std::move(placement)] { ... }, failure);

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <utility>

#include "common/sync/blocking.hpp"

namespace common::zlm {

// Runs `fn` (answering std::expected<T, E>) on the blocking pool; `on_exception` is answered when
// it throws.
template <typename T, typename E, typename F>
boost::asio::awaitable<std::expected<T, E>> on_blocking_pool(F fn, E on_exception) {
  auto guarded = [fn = std::move(fn),
                  on_exception = std::move(on_exception)]() mutable -> std::expected<T, E> {
    try {
      return fn();
    } catch (...) {
      return std::unexpected(std::move(on_exception));
    }
  };
  auto job = common::sync::blocking(std::move(guarded));
  co_return co_await std::move(job);
}

}  // namespace common::zlm
