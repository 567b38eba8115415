// Cost of the runtime kit beside raw Asio: spawn+join of a task against co_spawn of a coroutine and
// a post, a select and a timeout whose first branch is ready, a channel send+recv, a blocking(noop)
// round trip through the blocking pool, and the async mutex without and with contention, and a
// Notify round trip between two tasks on different threads. Summary line:
//   kit: spawn+join <N> ns (asio co_spawn <M> ns); select <S> ns; mutex <X> ns

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <iostream>
#include <vector>

#include "bench/support/summary.hpp"
#include "common/channel/priority_channel.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/select.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using common::sync::JoinHandle;
using common::sync::Mutex;
using common::sync::Notify;
using common::sync::Runtime;
using common::sync::RuntimeOptions;

constexpr std::size_t kWorkers = 4;

awaitable<int> answer() { co_return 1; }

// ---- spawn+join against Asio ----

awaitable<void> spawn_join(benchmark::State& state) {
  auto ex = co_await asio::this_coro::executor;
  for (auto _ : state) {
    auto task = common::sync::spawn(ex, answer());
    auto joined = co_await task.join();
    benchmark::DoNotOptimize(joined);
  }
}

void BM_SpawnJoin(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = kWorkers});
  rt.block_on(spawn_join(state));
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

// The same work with Asio alone: a coroutine on a strand of its own, awaited for its value.
awaitable<void> asio_co_spawn(benchmark::State& state) {
  auto ex = co_await asio::this_coro::executor;
  for (auto _ : state) {
    int value = co_await asio::co_spawn(asio::make_strand(ex), answer(), asio::use_awaitable);
    benchmark::DoNotOptimize(value);
  }
}

void BM_AsioCoSpawn(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = kWorkers});
  rt.block_on(asio_co_spawn(state));
}
BENCHMARK(BM_AsioCoSpawn)->UseRealTime();

awaitable<void> asio_post(benchmark::State& state) {
  auto ex = co_await asio::this_coro::executor;
  for (auto _ : state) co_await asio::post(ex, asio::use_awaitable);
}

void BM_AsioPost(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = kWorkers});
  rt.block_on(asio_post(state));
}
BENCHMARK(BM_AsioPost)->UseRealTime();

// ---- select and timeout ----

// One branch has a stored notification, the other waits on one that never comes: the cost of
// running, cancelling and awaiting the branches.
awaitable<void> select_ready(benchmark::State& state) {
  Notify ready;
  Notify never;
  for (auto _ : state) {
    ready.notify_one();
    auto result = co_await common::sync::select(ready.notified(), never.notified());
    benchmark::DoNotOptimize(result);
  }
}

void BM_Select(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = kWorkers});
  rt.block_on(select_ready(state));
}
BENCHMARK(BM_Select)->UseRealTime();

awaitable<void> timeout_ready(benchmark::State& state) {
  for (auto _ : state) {
    auto result = co_await common::sync::timeout(std::chrono::seconds(1), answer());
    benchmark::DoNotOptimize(result);
  }
}

void BM_Timeout(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = kWorkers});
  rt.block_on(timeout_ready(state));
}
BENCHMARK(BM_Timeout)->UseRealTime();

// ---- channel and blocking pool ----

struct Message {
  int value;
};
std::size_t priority(const Message&) { return 0; }

awaitable<void> channel_round(benchmark::State& state) {
  auto [tx, rx] = common::channel::channel<Message>(64);
  for (auto _ : state) {
    auto sent = co_await tx.send(Message{1});
    auto got = co_await rx.recv();
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(got);
  }
}

void BM_ChannelSendRecv(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = kWorkers});
  rt.block_on(channel_round(state));
}
BENCHMARK(BM_ChannelSendRecv)->UseRealTime();

awaitable<void> blocking_noop(benchmark::State& state) {
  for (auto _ : state) co_await common::sync::blocking([] {});
}

void BM_BlockingNoop(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = kWorkers});
  rt.block_on(blocking_noop(state));
}
BENCHMARK(BM_BlockingNoop)->UseRealTime();

// ---- mutex and notify ----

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
BENCHMARK(BM_MutexUncontended)->UseRealTime();

// Each task takes the lock, yields while holding it (so others queue up), and releases it.
awaitable<void> contend(Mutex& mutex, int rounds, long& counter) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex.lock();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++counter;
  }
}

awaitable<void> run_contended(Runtime& rt, Mutex& mutex, int tasks, int rounds, long& counter) {
  std::vector<JoinHandle<void>> handles;
  for (int t = 0; t < tasks; ++t) {
    handles.push_back(
        common::sync::spawn(rt.executor(), contend, std::ref(mutex), rounds, std::ref(counter)));
  }
  for (auto& handle : handles) (void)co_await handle.join();
}

void BM_MutexContended(benchmark::State& state) {
  constexpr int kRounds = 1000;
  const int tasks = static_cast<int>(state.range(0));
  Runtime rt(RuntimeOptions{.worker_threads = kWorkers});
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
  auto a = common::sync::spawn(rt.executor(), ping, std::ref(there), std::ref(back), rounds);
  auto b = common::sync::spawn(rt.executor(), pong, std::ref(there), std::ref(back), rounds);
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

int main(int argc, char** argv) {
  const auto figures = zelk_bench::run_benchmarks(argc, argv);
  auto ns = [&](const char* name) {
    return zelk_bench::figure(figures, name, &zelk_bench::Figures::ns_per_item);
  };
  std::cout << "kit: spawn+join " << ns("BM_SpawnJoin") << " ns (asio co_spawn "
            << ns("BM_AsioCoSpawn") << " ns); select " << ns("BM_Select") << " ns; mutex "
            << ns("BM_MutexUncontended") << " ns\n";
  return 0;
}
