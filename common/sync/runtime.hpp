#pragma once
// The process's async runtime: one io_context run by one thread per CPU, plus a blocking pool
// (found by `blocking()` through the io_context). Mains and tests drive coroutines with `block_on`.
// Destroying the runtime aborts the tasks still running and waits for them, up to
// `shutdown_timeout`; that time bounds its whole end, blocking jobs still running included (they
// are left to end on their own threads).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

namespace common::sync {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: one per CPU the process may run on
  std::size_t blocking_threads = 0;  // 0: twice the worker threads, at least 4
  std::chrono::milliseconds shutdown_timeout{5000};
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::any_io_executor executor() const;
  std::size_t worker_threads() const;

  // Runs `work` on its own strand of the runtime and waits for it on the calling thread. Exceptions
  // from `work` are rethrown here. Called on a thread of any Runtime (where it could wait for
  // itself) it throws std::logic_error and `work` never runs.
  template <typename T>
  T block_on(boost::asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
      block_on_erased(std::move(work));
    } else {
      std::optional<T> out;
      block_on_erased(store(out, std::move(work)));
      return std::move(*out);
    }
  }

 private:
  template <typename T>
  static boost::asio::awaitable<void> store(std::optional<T>& out, boost::asio::awaitable<T> work) {
    out.emplace(co_await std::move(work));
  }
  void block_on_erased(boost::asio::awaitable<void> work);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::sync
