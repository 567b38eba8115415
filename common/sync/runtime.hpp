#pragma once
// The process's async runtime: one io_context run by one thread per CPU, plus a blocking pool
// (found by `blocking()` through the io_context). Mains and tests drive coroutines with `block_on`.
// Beside it, up to four connection shards (as many as the worker threads): io_contexts of one
// thread each, where a server puts long-lived connections (`connection_executor`) so that busy
// connections are not all served by the one thread whose epoll round found them ready. A shard
// shares the runtime's blocking pool and its end; its threads count as the runtime's.
// A handler that a runtime thread posts runs on that same thread once the running one returns
// (Asio's concurrency hint 1), unless `spread_handlers` is set. The threads then do not wake one
// another: a sleeping thread is woken only by work that comes from outside the runtime (the
// blocking pool's completions, `block_on`, another context's thread). So while one handler runs,
// the handlers queued behind it wait for it, the other threads sleep on, and nothing polls the
// context's sockets and timers (their turn in the reactor is queued behind it too), unless another
// thread was already waiting in the reactor because it found nothing queued. Every handler is
// therefore short: a long loop gives the executor a turn (`co_await post`) about every
// millisecond, or every few hundred items (see RuntimeOptions).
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
  std::size_t worker_threads = 0;    // 0: one per CPU the process may run on; the connection
                                     // shards' threads (min(worker_threads, 4)) come on top
  std::size_t blocking_threads = 0;  // 0: twice the worker threads, at least 4
  std::chrono::milliseconds shutdown_timeout{5000};
  // false (the default): the io_context is told it runs on one thread (concurrency hint 1) although
  // `worker_threads` run it. A handler posted from a runtime thread then waits in that thread's own
  // queue instead of waking an idle thread, and a thread that takes a handler, or runs the
  // reactor, while more are queued wakes no other: a chain of hand-offs (a timer, a ring's drain,
  // the bus, a socket write) runs on the one thread already awake. Idle threads are woken only by
  // work posted from outside the runtime; a thread still awake between handlers takes what is
  // queued. The cost: under load the context runs on about one thread at a time. The I/O
  // completions one epoll round brings run one after another on the thread that ran it, threads do
  // not spread a burst of ready work among themselves, and a handler that runs long holds up
  // everything queued behind it, the reactor's next poll (every socket and timer of the context)
  // included, while the other threads sleep.
  // true: Asio's default (concurrency hint = worker_threads), where every posted handler and every
  // handler taken while another is queued wakes an idle thread; about ten times the context
  // switches per hand-off at low rates, more parallel when many connections are busy at once.
  // The connection shards keep hint 1 either way.
  bool spread_handlers = false;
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

// The executor for one more long-lived connection: the next of the runtime's connection shards in
// turn when `executor` is a Runtime's, else `executor` itself (a bare io_context has no shards).
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& executor);

namespace testing {

// Whether the last Runtime of this process to end had tasks that did not end within its shutdown
// time once aborted (its end then waited that time out): what a test of the abort at the end
// judges, whatever a loaded machine makes of the time itself.
bool last_end_waited_out();

}  // namespace testing

}  // namespace common::sync
