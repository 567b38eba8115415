// Cost of the runtime kit's primitives: async mutex lock/unlock without and with contention, and a
// Notify round trip between two tasks on different threads.

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/sync/mutex.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"

namespace {

using boost::asio::awaitable;
using common::sync::JoinHandle;
using common::sync::Mutex;
using common::sync::Notify;
using common::sync::Runtime;
using common::sync::RuntimeOptions;

awaitable<void> lock_unlock(Mutex& mutex, benchmark::State& state) {
  for (auto _ : state) {
    auto guard = co_await mutex.lock();
    benchmark::DoNotOptimize(guard);
  }
}

void BM_MutexUncontended(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  Mutex mutex;
  rt.block_on(lock_unlock(mutex, state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexUncontended);

// Each task takes the lock, yields while holding it (so others queue up), and releases it.
awaitable<void> contend(Mutex& mutex, int rounds, long& counter) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex.lock();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    ++counter;
  }
}

awaitable<void> run_contended(Runtime& rt, Mutex& mutex, int tasks, int rounds, long& counter) {
  std::vector<JoinHandle<void>> handles;
  for (int t = 0; t < tasks; ++t)
    handles.push_back(common::sync::spawn(rt.executor(), contend(mutex, rounds, counter)));
  for (auto& handle : handles) (void)co_await handle.join();
}

void BM_MutexContended(benchmark::State& state) {
  constexpr int kRounds = 1000;
  const int tasks = static_cast<int>(state.range(0));
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  Mutex mutex;
  long counter = 0;
  for (auto _ : state) rt.block_on(run_contended(rt, mutex, tasks, kRounds, counter));
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * tasks * kRounds);
}
BENCHMARK(BM_MutexContended)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

awaitable<void> ping(Notify& to_peer, Notify& from_peer, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    to_peer.notify_one();
    co_await from_peer.notified();
  }
}

awaitable<void> pong(Notify& from_peer, Notify& to_peer, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await from_peer.notified();
    to_peer.notify_one();
  }
}

awaitable<void> round_trips(Runtime& rt, int rounds) {
  Notify there;
  Notify back;
  auto a = common::sync::spawn(rt.executor(), ping(there, back, rounds));
  auto b = common::sync::spawn(rt.executor(), pong(there, back, rounds));
  (void)co_await a.join();
  (void)co_await b.join();
}

void BM_NotifyRoundTrip(benchmark::State& state) {
  constexpr int kRounds = 1000;
  Runtime rt(RuntimeOptions{.worker_threads = static_cast<std::size_t>(state.range(0))});
  for (auto _ : state) rt.block_on(round_trips(rt, kRounds));
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_NotifyRoundTrip)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
