#include "daemon/core/sys_graph/reader_threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "common/sync/timer.hpp"

namespace zelkd::core::sys_graph {

namespace detail {

using Clock = std::chrono::steady_clock;

namespace {

constexpr char kNoThread[] = "not read: no reader thread could be started";

// One reader thread as the others see it.
struct ReaderSlot {
  bool busy = false;  // in a read
  Clock::time_point since;
  std::string key;  // the file it reads
  const ReadRun* run = nullptr;
  std::uint64_t claim = 0;
};

}  // namespace

struct ReaderPool : std::enable_shared_from_this<ReaderPool> {
  ReaderPool(std::size_t threads, std::chrono::milliseconds deadline)
      : max_threads(std::max<std::size_t>(threads, 1)), deadline(deadline) {
    slots.reserve(max_threads);
  }

  const std::size_t max_threads;
  const std::chrono::milliseconds deadline;

  std::mutex mu;
  std::condition_variable work;    // a run was queued, or the pool ends
  std::condition_variable exited;  // a thread left its wait for runs for good
  std::deque<std::shared_ptr<ReadRun>> queue;
  std::vector<ReaderSlot> slots;  // one per thread started, by index
  std::size_t idle = 0;           // threads waiting for a run
  std::size_t alive = 0;          // threads started and not yet ended
  bool stopping = false;
  ReaderThreads::Counts counts;

  bool held_up(const ReaderSlot& s, Clock::time_point now) const {
    return s.busy && now - s.since >= deadline;
  }

  // Every thread started is in a read past its deadline (true with none started).
  bool started_held_up(Clock::time_point now) const {
    return std::ranges::all_of(slots, [&](const ReaderSlot& s) { return held_up(s, now); });
  }

  // Every thread there may be is in a read past its deadline.
  bool all_held_up(Clock::time_point now) const {
    return slots.size() >= max_threads && started_held_up(now);
  }

  // Starts one more thread, within the bound; false when none could be started.
  bool start_thread();

  // A held-up thread reads `key`.
  bool key_held_up(const std::string& key, Clock::time_point now) const {
    return std::ranges::any_of(
        slots, [&](const ReaderSlot& s) { return held_up(s, now) && s.key == key; });
  }

  std::string no_answer() const { return fmt::format("no answer within {} ms", deadline.count()); }
  std::string all_held_up_text() const {
    return fmt::format("not read: every reader thread waits on a read with {}", no_answer());
  }

  // The rest of `run` answers held up at once; the run is done, and is notified by the caller
  // once the lock is let go.
  void refuse_rest(ReadRun& run, const std::string& detail) {
    for (std::size_t i = run.next; i < run.size; ++i) {
      run.hold_up(i, run.key(i), detail);
      ++counts.refused;
    }
    run.next = run.size;
    run.drop_inputs();
    run.queued = false;
    run.reading = false;
    run.done = true;
  }

  // Empties the queue into `refused`, every run of it answered held up.
  void refuse_queue(const std::string& detail, std::vector<std::shared_ptr<ReadRun>>& refused) {
    for (auto& run : queue) {
      run->queued = false;
      if (run->done || run->abandoned) continue;
      refuse_rest(*run, detail);
      refused.push_back(std::move(run));
    }
    queue.clear();
  }

  // Queues `run` for a thread, starting one when none waits and the bound allows, or answers it
  // at once (into `refused`) when no thread can take it.
  void submit_locked(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
                     std::vector<std::shared_ptr<ReadRun>>& refused);
  // Looks at `run` once its deadline has passed: an item read past it answers held up and the
  // rest queues again; a run queued while every thread is held up is answered at once.
  void look_at(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
               std::vector<std::shared_ptr<ReadRun>>& refused);

  // A reader thread's life.
  void serve(std::size_t index);
};

namespace {

void notify_all_of(const std::vector<std::shared_ptr<ReadRun>>& runs) {
  for (const auto& run : runs) run->ended.notify_one();
}

}  // namespace

void ReaderPool::submit_locked(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
                               std::vector<std::shared_ptr<ReadRun>>& refused) {
  if (stopping) {
    refuse_rest(*run, "not read: the reader threads have ended");
    refused.push_back(run);
    return;
  }
  if (all_held_up(now)) {
    refuse_rest(*run, all_held_up_text());
    refused.push_back(run);
    return;
  }
  run->queued = true;
  run->reading = false;
  run->since = now;
  queue.push_back(run);
  ++counts.queued;
  // No thread to be had now: those there take the run; with none, it cannot be read. With
  // threads there but every one held up, the run's deadline looks again (look_at).
  if (idle < queue.size() && slots.size() < max_threads && !start_thread() && alive == 0) {
    queue.pop_back();
    refuse_rest(*run, kNoThread);
    refused.push_back(run);
    return;
  }
  work.notify_one();
}

bool ReaderPool::start_thread() {
  if (slots.size() >= max_threads) return false;
  slots.emplace_back();
  try {
    std::thread([pool = shared_from_this(), index = slots.size() - 1] {
      pool->serve(index);
    }).detach();
  } catch (const std::system_error&) {
    slots.pop_back();
    return false;
  }
  ++alive;
  ++counts.threads;
  return true;
}

void ReaderPool::look_at(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
                         std::vector<std::shared_ptr<ReadRun>>& refused) {
  if (run->done || now - run->since < deadline) return;
  if (run->reading) {
    // The thread is left in its read, counted held up until it returns; the item answers now
    // and the rest of the run goes to another thread.
    const auto reader = std::ranges::find_if(slots, [&](const ReaderSlot& s) {
      return s.busy && s.run == run.get() && s.claim == run->claim;
    });
    run->hold_up(run->next, reader != slots.end() ? reader->key : std::string(), no_answer());
    ++counts.held_up;
    ++run->next;
    ++run->claim;
    run->reading = false;
    if (run->next == run->size) {
      run->done = true;
      refused.push_back(run);
    } else {
      submit_locked(run, now, refused);
    }
    // Runs queued behind threads that are now all held up would wait for nothing.
    if (all_held_up(now)) refuse_queue(all_held_up_text(), refused);
    return;
  }
  if (run->queued) {
    if (all_held_up(now)) {
      std::erase(queue, run);
      refuse_rest(*run, all_held_up_text());
      refused.push_back(run);
    } else if (started_held_up(now) && !start_thread()) {
      // Below the bound, every thread there held up, and still no thread to be had: waiting on
      // would wait for reads that may never return.
      std::erase(queue, run);
      refuse_rest(*run, kNoThread);
      refused.push_back(run);
    } else {
      // Queued behind threads that read on, or for the thread just started: another deadline's
      // wait.
      run->since = now;
      work.notify_one();
    }
  }
}

void ReaderPool::serve(std::size_t index) {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle;
    work.wait(lock, [&] { return stopping || !queue.empty(); });
    --idle;
    if (queue.empty()) break;
    std::shared_ptr<ReadRun> run = std::move(queue.front());
    queue.pop_front();
    run->queued = false;
    if (run->done || run->abandoned) continue;
    run->reading = true;
    const std::uint64_t claim = run->claim;
    while (run->claim == claim && !run->abandoned && run->next < run->size) {
      const std::size_t i = run->next;
      std::string key = run->key(i);
      const auto now = Clock::now();
      if (key_held_up(key, now)) {
        // Read again, it would hold a second thread on the same wait.
        run->hold_up(i, key,
                     fmt::format("not read again: an earlier read has had {}", no_answer()));
        ++counts.refused;
        ++run->next;
        continue;
      }
      ReaderSlot& slot = slots[index];
      slot.busy = true;
      slot.since = run->since = now;
      slot.key = std::move(key);
      slot.run = run.get();
      slot.claim = claim;
      ++counts.reads;
      // An ending pool waits only for the threads not in a read: this one now is.
      if (stopping) exited.notify_all();
      run->read(i, lock, claim);
      ++counts.returned;
      ReaderSlot& after = slots[index];
      after.busy = false;
      after.run = nullptr;
      if (run->claim == claim && !run->abandoned) ++run->next;
    }
    if (run->claim == claim && !run->abandoned) {
      run->reading = false;
      run->done = true;
      lock.unlock();
      run->ended.notify_one();
      run.reset();
      lock.lock();
    } else {
      // What a run that left this thread behind still holds goes with its last owner; it is
      // never this thread's to end under the lock.
      lock.unlock();
      run.reset();
      lock.lock();
    }
  }
  --alive;
  exited.notify_all();
}

boost::asio::awaitable<void> await_run(std::shared_ptr<ReaderPool> pool,
                                       std::shared_ptr<ReadRun> run) {
  if (run->size == 0) co_return;
  // A caller that leaves before the run is done (cancelled) lets go of what it has not read.
  struct Abandon {
    ReaderPool& pool;
    ReadRun& run;
    ~Abandon() {
      std::lock_guard lock(pool.mu);
      if (run.done) return;
      run.abandoned = true;
      run.drop_inputs();
      if (run.queued) std::erase_if(pool.queue, [&](const auto& r) { return r.get() == &run; });
    }
  } abandon{*pool, *run};
  std::vector<std::shared_ptr<ReadRun>> refused;
  {
    std::lock_guard lock(pool->mu);
    pool->submit_locked(run, Clock::now(), refused);
  }
  notify_all_of(refused);
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard lock(pool->mu);
      if (run->done) co_return;
      due = run->since + pool->deadline;
    }
    const auto now = Clock::now();
    if (now < due) {
      // Woken when the run is done, else at its deadline.
      (void)co_await common::sync::timeout(due - now, run->ended.notified());
      continue;
    }
    refused.clear();
    {
      std::lock_guard lock(pool->mu);
      pool->look_at(run, now, refused);
    }
    notify_all_of(refused);
  }
}

}  // namespace detail

ReaderThreads::ReaderThreads(std::size_t threads, std::chrono::milliseconds deadline)
    : pool_(std::make_shared<detail::ReaderPool>(threads, deadline)), deadline_(deadline) {}

ReaderThreads::~ReaderThreads() {
  std::vector<std::shared_ptr<detail::ReadRun>> refused;
  {
    std::unique_lock lock(pool_->mu);
    pool_->stopping = true;
    pool_->refuse_queue("not read: the reader threads have ended", refused);
    pool_->work.notify_all();
    // The threads not in a read end now; one in a read ends when it returns, on its own.
    pool_->exited.wait(lock, [&] {
      const auto reading =
          std::ranges::count_if(pool_->slots, [](const auto& s) { return s.busy; });
      return pool_->alive <= static_cast<std::size_t>(reading);
    });
  }
  detail::notify_all_of(refused);
}

ReaderThreads::Counts ReaderThreads::counts() const {
  std::lock_guard lock(pool_->mu);
  return pool_->counts;
}

}  // namespace zelkd::core::sys_graph
