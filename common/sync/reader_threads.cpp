#include "common/sync/reader_threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <system_error>
#include <thread>

#include "common/sync/timer.hpp"

namespace common::sync {

constexpr traits::ErrorRow<ReadErrorKind> kReadRows[] = {
    {ReadErrorKind::HeldUpAt, "HeldUpAt", "Read held up({}): {}"},
    {ReadErrorKind::Unknown, "Unknown", "Unknown error {}"},
};
static_assert(traits::error_table_ok(kReadRows));
std::span<const traits::ErrorRow<ReadErrorKind>> error_rows(ReadErrorKind) { return kReadRows; }

ReadRequest::Clock::time_point ReadRequest::until(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!until_) {
    // A deadline beyond the clock's range is none.
    until_ =
        now <= Clock::time_point::max() - deadline_ ? now + deadline_ : Clock::time_point::max();
  }
  return *until_;
}

namespace detail {

using Clock = std::chrono::steady_clock;

namespace {

constexpr char kNoThread[] = "not read: no reader thread could be started";
constexpr char kEnded[] = "not read: the reader threads have ended";
// The shortest wait before a thread the host would not give is asked for again.
constexpr std::chrono::milliseconds kRetryAtLeast{1};

// One reader thread as the others see it.
struct ReaderSlot {
  bool busy = false;  // in a read
  Clock::time_point since;
  ReadKey key;  // what it reads
  const ReadRun* run = nullptr;
  std::uint64_t claim = 0;
};

// The runs of one request waiting for a thread, in the order its items are to be read.
struct Turn {
  const ReadRequest* request = nullptr;
  std::deque<std::shared_ptr<ReadRun>> runs;
};

// A run taken for one item, and how that item is told apart.
struct Picked {
  std::shared_ptr<ReadRun> run;
  ReadKey key;
};

}  // namespace

struct ReaderPool : std::enable_shared_from_this<ReaderPool> {
  ReaderPool(std::size_t threads, std::chrono::milliseconds deadline)
      : max_threads(std::max<std::size_t>(threads, 1)), deadline(deadline) {
    slots.reserve(max_threads);
    handles.reserve(max_threads);
  }

  const std::size_t max_threads;
  const std::chrono::milliseconds deadline;

  std::mutex mu;
  std::condition_variable work;  // a run was queued, a read returned, or the pool ends
  // The requests with runs queued, served in turn: a request whose item is taken goes last.
  std::list<Turn> turns;
  std::size_t queued_runs = 0;
  std::vector<ReaderSlot> slots;  // one per thread started, by index
  // The threads, by index: joined at the pool's end but for those in a read, let go then.
  std::vector<std::thread> handles;
  std::size_t idle = 0;       // threads waiting for work
  std::size_t stalled = 0;    // of those, threads that found every queued run waiting
  std::uint64_t changes = 0;  // runs queued and reads returned, for the threads that wait
  std::size_t alive = 0;      // threads started and not yet ended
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

  // A thread reads for what `waits_on` names; held up in that read, or not.
  bool waits_on_held_up(const std::string& waits_on, Clock::time_point now) const {
    return std::ranges::any_of(
        slots, [&](const ReaderSlot& s) { return held_up(s, now) && s.key.waits_on == waits_on; });
  }
  bool waits_on_busy(const std::string& waits_on) const {
    return std::ranges::any_of(
        slots, [&](const ReaderSlot& s) { return s.busy && s.key.waits_on == waits_on; });
  }

  // Another request than that of `run` has runs queued: its turn comes before the rest of `run`.
  bool others_wait(const ReadRun& run) const {
    return std::ranges::any_of(turns,
                               [&](const Turn& t) { return t.request != run.request.get(); });
  }

  // Starts one more thread, within the bound; false when none could be started.
  bool start_thread();
  // `run`, queued, could be read now but for a thread: none waits for work and the bound allows
  // one more, which the host did not give when it was queued.
  bool wants_thread(const ReadRun& run) const {
    return idle == 0 && slots.size() < max_threads && !waits_on_busy(run.key(run.next).waits_on);
  }

  std::string no_answer(std::chrono::milliseconds within) const {
    return fmt::format("no answer within {} ms", within.count());
  }
  std::string all_held_up_text() const {
    return fmt::format("not read: every reader thread waits on a read with {}",
                       no_answer(deadline));
  }

  // The rest of `run` answers held up at once; the run is done, and is notified by the caller
  // once the lock is let go.
  void refuse_rest(ReadRun& run, const std::string& detail) {
    for (std::size_t i = run.next; i < run.size; ++i) {
      run.hold_up(i, run.key(i).file, detail);
      ++counts.refused;
    }
    run.next = run.size;
    run.drop_inputs();
    run.queued = false;
    run.reading = false;
    run.done = true;
  }

  // Puts `run` in its request's turn, first of its runs or last; a request with no turn yet gets
  // one, last.
  void enqueue(const std::shared_ptr<ReadRun>& run, bool first) {
    auto turn =
        std::ranges::find_if(turns, [&](const Turn& t) { return t.request == run->request.get(); });
    if (turn == turns.end()) {
      turns.push_back(Turn{run->request.get(), {}});
      turn = std::prev(turns.end());
    }
    if (first) {
      turn->runs.push_front(run);
    } else {
      turn->runs.push_back(run);
    }
    ++queued_runs;
    run->queued = true;
    run->reading = false;
    ++changes;
  }

  void dequeue(const ReadRun& run) {
    for (auto t = turns.begin(); t != turns.end(); ++t) {
      const auto r =
          std::ranges::find_if(t->runs, [&](const auto& queued) { return queued.get() == &run; });
      if (r == t->runs.end()) continue;
      t->runs.erase(r);
      --queued_runs;
      if (t->runs.empty()) turns.erase(t);
      break;
    }
  }

  // Empties the queue into `refused`, every run of it answered held up.
  void refuse_queue(const std::string& detail, std::vector<std::shared_ptr<ReadRun>>& refused) {
    for (auto& turn : turns) {
      for (auto& run : turn.runs) {
        run->queued = false;
        if (run->done || run->abandoned) continue;
        refuse_rest(*run, detail);
        refused.push_back(std::move(run));
      }
    }
    turns.clear();
    queued_runs = 0;
  }

  // Answers the leading items of `run` that wait on what a held-up thread reads (the run is done
  // when none is left); the key of the first that does not.
  std::optional<ReadKey> skip_held_up(ReadRun& run, Clock::time_point now);
  // The next item a thread may read: of the request whose turn it is, the first run whose next
  // item waits on nothing a thread reads. On the way, items that wait on a held-up read and runs
  // past their deadline are answered (into `finished`).
  std::optional<Picked> pick(Clock::time_point now,
                             std::vector<std::shared_ptr<ReadRun>>& finished);

  // Queues `run` for a thread, starting one when none waits and the bound allows, or answers it
  // at once (into `refused`) when no thread can take it.
  void submit_locked(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
                     std::vector<std::shared_ptr<ReadRun>>& refused);
  // Looks at `run` when its caller wakes: past its request's deadline, the item under way and the
  // rest answer held up; before, a run queued while every thread there is held up gets a thread
  // started if one can be.
  void look_at(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
               std::vector<std::shared_ptr<ReadRun>>& refused);
  // When the caller of `run` is to look at it again, at the latest its request's deadline.
  Clock::time_point due(const ReadRun& run, Clock::time_point now) const;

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
    refuse_rest(*run, kEnded);
    refused.push_back(run);
    return;
  }
  if (all_held_up(now)) {
    refuse_rest(*run, all_held_up_text());
    refused.push_back(run);
    return;
  }
  // Items that wait on what a held-up thread reads answer at once.
  if (!skip_held_up(*run, now)) {
    refused.push_back(run);
    return;
  }
  enqueue(run, false);
  ++counts.queued;
  // A run whose first read waits on what a thread reads now waits for that thread: no thread is
  // started for it. Else, with no thread to be had now, those there take the run; with none, it
  // cannot be read. With threads there but every one held up, one is tried again when the caller
  // looks (look_at).
  if (idle < queued_runs && slots.size() < max_threads &&
      !waits_on_busy(run->key(run->next).waits_on) && !start_thread() && alive == 0) {
    dequeue(*run);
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
    handles.emplace_back(
        [pool = shared_from_this(), index = slots.size() - 1] { pool->serve(index); });
  } catch (const std::system_error&) {
    slots.pop_back();
    return false;
  }
  ++alive;
  ++counts.threads;
  return true;
}

std::optional<ReadKey> ReaderPool::skip_held_up(ReadRun& run, Clock::time_point now) {
  while (run.next < run.size) {
    ReadKey key = run.key(run.next);
    if (!waits_on_held_up(key.waits_on, now)) return key;
    // Read, it would hold a second thread on the same wait.
    run.hold_up(run.next, key.file,
                fmt::format("not read again: an earlier read has had {}", no_answer(deadline)));
    ++counts.refused;
    ++run.next;
  }
  run.drop_inputs();
  run.queued = false;
  run.reading = false;
  run.done = true;
  return std::nullopt;
}

std::optional<Picked> ReaderPool::pick(Clock::time_point now,
                                       std::vector<std::shared_ptr<ReadRun>>& finished) {
  for (auto t = turns.begin(); t != turns.end();) {
    auto& runs = t->runs;
    for (auto r = runs.begin(); r != runs.end();) {
      ReadRun& run = **r;
      std::optional<ReadKey> key;
      if (!run.done && !run.abandoned) {
        if (now >= run.until) {
          refuse_rest(run, no_answer(run.request->deadline()));
        } else {
          key = skip_held_up(run, now);
        }
        if (run.done) finished.push_back(*r);
      }
      if (run.done || run.abandoned) {
        run.queued = false;
        r = runs.erase(r);
        --queued_runs;
        continue;
      }
      if (waits_on_busy(key->waits_on)) {
        ++r;  // its turn comes once the thread that reads for the same thing is done
        continue;
      }
      Picked picked{std::move(*r), std::move(*key)};
      runs.erase(r);
      --queued_runs;
      picked.run->queued = false;
      if (runs.empty()) {
        turns.erase(t);
      } else {
        turns.splice(turns.end(), turns, t);
      }
      return picked;
    }
    if (runs.empty()) {
      t = turns.erase(t);
    } else {
      ++t;
    }
  }
  return std::nullopt;
}

void ReaderPool::look_at(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
                         std::vector<std::shared_ptr<ReadRun>>& refused) {
  if (run->done) return;
  if (now < run->until) {
    if (!run->queued) return;
    // Items that wait on what a thread now held up reads answer at once.
    (void)skip_held_up(*run, now);
    if (run->done) {
      dequeue(*run);
      refused.push_back(run);
    } else if (all_held_up(now)) {
      // Every thread there may be now waits past its deadline: waiting on would wait for reads
      // that may never return.
      dequeue(*run);
      refuse_rest(*run, all_held_up_text());
      refused.push_back(run);
    } else if (wants_thread(*run) && start_thread()) {
      // A thread the host would not give before.
      work.notify_one();
    }
    return;
  }
  const std::string late = no_answer(run->request->deadline());
  if (run->reading) {
    // The thread is left in its read, counted held up once it has lasted the deadline, until it
    // returns; the item and the rest of the run answer now.
    const auto reader = std::ranges::find_if(slots, [&](const ReaderSlot& s) {
      return s.busy && s.run == run.get() && s.claim == run->claim;
    });
    run->hold_up(run->next, reader != slots.end() ? reader->key.file : std::string(), late);
    ++counts.held_up;
    ++run->next;
    ++run->claim;
    refuse_rest(*run, late);
    refused.push_back(run);
    // Runs queued behind threads that are now all held up would wait for nothing.
    if (all_held_up(now)) refuse_queue(all_held_up_text(), refused);
    return;
  }
  if (run->queued) {
    dequeue(*run);
    // Every thread there held up, below the bound, and still no thread to be had: it was never
    // read for want of one.
    const bool no_thread = slots.size() < max_threads && started_held_up(now) && !start_thread();
    refuse_rest(*run, no_thread ? std::string(kNoThread) : late);
    refused.push_back(run);
  }
}

Clock::time_point ReaderPool::due(const ReadRun& run, Clock::time_point now) const {
  Clock::time_point at = run.until;
  if (!run.queued) return at;
  // The moment a thread turns held up, the items that wait on what it reads can be answered.
  for (const auto& s : slots) {
    if (s.busy && s.since + deadline > now) at = std::min(at, s.since + deadline);
  }
  // A thread the host would not give may be had a little later.
  if (wants_thread(run)) at = std::min(at, now + std::max(deadline / 10, kRetryAtLeast));
  return at;
}

void ReaderPool::serve(std::size_t index) {
  std::unique_lock lock(mu);
  std::vector<std::shared_ptr<ReadRun>> finished;
  const auto let_go_of_finished = [&] {
    if (finished.empty()) return;
    lock.unlock();
    notify_all_of(finished);
    finished.clear();
    lock.lock();
  };
  while (!stopping) {
    auto picked = pick(Clock::now(), finished);
    let_go_of_finished();
    if (!picked) {
      const std::uint64_t seen = changes;
      const bool stall = queued_runs > 0;
      ++idle;
      stalled += stall;
      work.wait(lock, [&] { return stopping || changes != seen; });
      --idle;
      stalled -= stall;
      continue;
    }
    std::shared_ptr<ReadRun> run = std::move(picked->run);
    std::optional<ReadKey> key = std::move(picked->key);
    run->reading = true;
    // The run's items one after the other, for as long as no other request waits for a thread.
    while (key) {
      const std::uint64_t claim = run->claim;
      const std::size_t i = run->next;
      ReaderSlot& slot = slots[index];
      slot.busy = true;
      slot.since = Clock::now();
      slot.key = std::move(*key);
      slot.run = run.get();
      slot.claim = claim;
      key.reset();
      ++counts.reads;
      run->read(i, lock, claim);
      ++counts.returned;
      ReaderSlot& after = slots[index];
      after.busy = false;
      after.run = nullptr;
      ++changes;
      // A run that waited for what this thread read may be taken now.
      if (stalled > 0) work.notify_all();
      if (run->claim != claim || run->abandoned) break;
      ++run->next;
      const auto now = Clock::now();
      if (run->next == run->size) {
        run->reading = false;
        run->done = true;
        finished.push_back(run);
      } else if (stopping) {
        refuse_rest(*run, kEnded);
        finished.push_back(run);
      } else if (now >= run->until) {
        refuse_rest(*run, no_answer(run->request->deadline()));
        finished.push_back(run);
      } else if (others_wait(*run)) {
        // Its next item after those of the requests waiting; before its own request's other runs.
        enqueue(run, true);
        if (idle > 0) work.notify_one();
      } else {
        key = skip_held_up(*run, now);
        if (!key) {
          finished.push_back(run);
        } else if (waits_on_busy(key->waits_on)) {
          // Another thread reads for the same thing: the run waits for it, queued.
          key.reset();
          enqueue(run, true);
        }
      }
    }
    // What a run that left this thread behind still holds goes with its last owner; it is never
    // this thread's to end under the lock.
    lock.unlock();
    notify_all_of(finished);
    finished.clear();
    run.reset();
    lock.lock();
  }
  --alive;
}

boost::asio::awaitable<void> await_run(std::shared_ptr<ReaderPool> pool,
                                       std::shared_ptr<ReadRun> run) {
  std::vector<std::shared_ptr<ReadRun>> runs;
  runs.push_back(std::move(run));
  co_await await_runs(std::move(pool), std::move(runs));
}

boost::asio::awaitable<void> await_runs(std::shared_ptr<ReaderPool> pool,
                                        std::vector<std::shared_ptr<ReadRun>> runs) {
  std::erase_if(runs, [](const std::shared_ptr<ReadRun>& run) { return run->size == 0; });
  if (runs.empty()) co_return;
  // A caller that leaves before its runs are done (cancelled) lets go of what it has not read.
  struct Abandon {
    ReaderPool& pool;
    const std::vector<std::shared_ptr<ReadRun>>& runs;
    ~Abandon() {
      std::lock_guard lock(pool.mu);
      for (const auto& run : runs) {
        if (run->done) continue;
        run->abandoned = true;
        run->drop_inputs();
        if (run->queued) pool.dequeue(*run);
        run->queued = false;
      }
    }
  } abandon{*pool, runs};
  std::vector<std::shared_ptr<ReadRun>> refused;
  {
    const auto now = Clock::now();
    for (const auto& run : runs) run->until = run->request->until(now);
    std::lock_guard lock(pool->mu);
    for (const auto& run : runs) pool->submit_locked(run, now, refused);
  }
  notify_all_of(refused);
  // The runs are read side by side; their caller looks at each in turn, which answers the one it
  // waits for at its deadline, and those after it at theirs, or at once when that has passed.
  for (const auto& run : runs) {
    for (;;) {
      Clock::time_point due;
      const auto now = Clock::now();
      {
        std::lock_guard lock(pool->mu);
        if (run->done) break;
        due = pool->due(*run, now);
      }
      if (now < due) {
        // Woken when the run is done, else when it is due a look.
        (void)co_await common::sync::timeout(due - now, run->ended.notified());
      }
      refused.clear();
      {
        std::lock_guard lock(pool->mu);
        pool->look_at(run, Clock::now(), refused);
      }
      notify_all_of(refused);
    }
  }
}

}  // namespace detail

ReaderThreads::ReaderThreads(std::size_t threads, std::chrono::milliseconds deadline)
    : pool_(std::make_shared<detail::ReaderPool>(threads, deadline)), deadline_(deadline) {}

ReaderThreads::~ReaderThreads() {
  std::vector<std::shared_ptr<detail::ReadRun>> refused;
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(pool_->mu);
    pool_->stopping = true;
    pool_->refuse_queue(detail::kEnded, refused);
    pool_->work.notify_all();
    // The threads not in a read end now and are joined, so that nothing of theirs outlives the
    // pool; one in a read ends when it returns, on its own.
    for (std::size_t i = 0; i < pool_->handles.size(); ++i) {
      if (pool_->slots[i].busy) {
        pool_->handles[i].detach();
      } else {
        ending.push_back(std::move(pool_->handles[i]));
      }
    }
    pool_->handles.clear();
  }
  detail::notify_all_of(refused);
  for (auto& thread : ending) thread.join();
}

ReaderThreads::Counts ReaderThreads::counts() const {
  std::lock_guard lock(pool_->mu);
  return pool_->counts;
}

}  // namespace common::sync
