#include "common/sync/reader_threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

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

void ReadRun::prepare() {
  keys.reserve(size);
  states.assign(size, ItemState::Pending);
  std::unordered_map<std::string_view, std::size_t> owner_at;
  for (std::size_t i = 0; i < size; ++i) keys.push_back(key(i));
  // After every key is in place: the map's views point into them.
  for (std::size_t i = 0; i < size; ++i) {
    const std::string& owner = keys[i].owner.empty() ? keys[i].waits_on : keys[i].owner;
    const auto [at, added] = owner_at.try_emplace(owner, owners.size());
    if (added) owners.push_back(OwnerItems{owner, {}, 0});
    owners[at->second].items.push_back(i);
  }
  pending = size;
  unanswered = size;
}

namespace {

constexpr char kNoThread[] = "not read: no reader thread could be started";
constexpr char kEnded[] = "not read: the reader threads have ended";
// The shortest wait before a thread the host would not give is asked for again.
constexpr std::chrono::milliseconds kRetryAtLeast{1};

// When what the reads under way for one thing they wait on last answered (a read of it returned,
// or one marked an answer), as a count of the clock; shared by those reads while they last.
struct Answers {
  std::atomic<Clock::rep> last{0};
  std::size_t reads = 0;  // under the pool's mutex
};

// Where the read under way on this thread marks its answers (`mark_answered`): the answers of
// what it waits on, and whether it has marked one, which makes it a long read. None on other
// threads.
struct Marker {
  Answers* answers = nullptr;
  std::atomic<bool> marked{false};
};
thread_local Marker* tl_marker = nullptr;

// One reader thread as the others see it.
struct ReaderSlot {
  bool busy = false;  // in a read
  Clock::time_point since;
  // Judging silence: the answers of what the read waits on, and where the read marks them (on
  // its thread's stack while the slot is busy).
  std::shared_ptr<Answers> answers;
  const Marker* marker = nullptr;
  const ReadRun* run = nullptr;  // held by the thread while it reads
  std::size_t item = 0;
  std::uint64_t claim = 0;

  const ReadKey& key() const { return run->keys[item]; }
  const std::string& owner() const {
    const ReadKey& k = key();
    return k.owner.empty() ? k.waits_on : k.owner;
  }
};

// The runs of one request with items to begin, in the order its items are to be read.
struct Turn {
  const ReadRequest* request = nullptr;
  std::deque<std::shared_ptr<ReadRun>> runs;
  bool served = false;  // an item of it was taken since it came
};

// An item taken for a thread.
struct Picked {
  std::shared_ptr<ReadRun> run;
  std::size_t item = 0;
};

// Whether a run's items may be begun: `Begin` one now, else none can be until a read returns or
// turns held up.
enum class Scan : std::uint8_t { Begin, Wait };

// How a run's items are walked: for the first that may be begun, answering on the way those that
// can only answer held up (`Take`); for those alone, to the end (`Settle`); for the first that may
// be begun, answering nothing (`Look`).
enum class Walk : std::uint8_t { Take, Settle, Look };

}  // namespace

struct ReaderPool : std::enable_shared_from_this<ReaderPool> {
  explicit ReaderPool(const ReaderLimits& limits)
      : threads(std::max<std::size_t>(limits.threads, 1)),
        per_owner(std::max<std::size_t>(limits.per_owner, 1)),
        most(std::max(limits.most, threads)),
        deadline(limits.deadline),
        side_by_side(std::max<std::size_t>(limits.side_by_side, 1)),
        silence(limits.judge_silence) {
    slots.reserve(most);
    handles.reserve(most);
  }

  const std::size_t threads;
  const std::size_t per_owner;
  const std::size_t most;
  const std::chrono::milliseconds deadline;
  const std::size_t side_by_side;
  const bool silence;

  std::mutex mu;
  std::condition_variable work;  // an item may be begun, or the pool ends
  // The requests with items to begin, served in turn: a request whose item is taken goes last,
  // and one that comes goes before every request served since it came.
  std::list<Turn> turns;
  std::vector<ReaderSlot> slots;  // one per thread started, by index
  // The threads, by index: joined at the pool's end but for those in a read, let go then.
  std::vector<std::thread> handles;
  std::size_t idle = 0;       // threads waiting for work
  std::uint64_t changes = 0;  // wake-ups handed to the threads that wait
  std::size_t alive = 0;      // threads started and not yet ended
  bool stopping = false;
  ReaderThreads::Counts counts;
  // Set by tests before any read (set_ended_hook): run by `tell_ended`.
  std::function<void()> ended_hook;
  // Judging silence: the answers of each thing a read under way waits on.
  std::unordered_map<std::string, std::shared_ptr<Answers>> answers;

  // From when a read's deadline runs: its start, or, judging silence, the last answer of what it
  // waits on if that came later.
  Clock::time_point quiet_since(const ReaderSlot& s) const {
    if (!silence || !s.answers) return s.since;
    return std::max(s.since, Clock::time_point(
                                 Clock::duration(s.answers->last.load(std::memory_order_relaxed))));
  }

  bool held_up(const ReaderSlot& s, Clock::time_point now) const {
    return s.busy && now - quiet_since(s) >= deadline;
  }

  // Threads in a read that is not held up.
  std::size_t reading(Clock::time_point now) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        slots, [&](const ReaderSlot& s) { return s.busy && !held_up(s, now); }));
  }

  // Every thread started is in a read past its deadline (true with none started).
  bool started_held_up(Clock::time_point now) const {
    return std::ranges::all_of(slots, [&](const ReaderSlot& s) { return held_up(s, now); });
  }

  // Every thread there may be is in a read past its deadline.
  bool all_held_up(Clock::time_point now) const {
    return slots.size() >= most && started_held_up(now);
  }

  // A thread reads for what `waits_on` names; held up in that read, or not.
  bool waits_on_held_up(const std::string& waits_on, Clock::time_point now) const {
    return std::ranges::any_of(slots, [&](const ReaderSlot& s) {
      return held_up(s, now) && s.key().waits_on == waits_on;
    });
  }
  // As many reads as may wait on `waits_on` at once are under way. Past the first, a read goes
  // beside long reads alone (those that mark their answers): short reads take turns, as a server
  // that answers one request at a time would serve them no sooner side by side, each later.
  bool waits_on_busy(const std::string& waits_on) const {
    std::size_t busy = 0;
    bool all_long = true;
    for (const auto& s : slots) {
      if (!s.busy || s.key().waits_on != waits_on) continue;
      ++busy;
      all_long =
          all_long && s.marker != nullptr && s.marker->marked.load(std::memory_order_relaxed);
    }
    return busy >= side_by_side || (busy > 0 && !all_long);
  }

  // Judging silence, a thread begins a read of what `waits_on` names: it shares that thing's
  // answers with the other reads of it; and ends it, when what it waits on has just answered.
  std::shared_ptr<Answers> begin_answers(const std::string& waits_on) {
    auto& a = answers[waits_on];
    if (!a) a = std::make_shared<Answers>();
    ++a->reads;
    return a;
  }
  void end_answers(const std::string& waits_on, const std::shared_ptr<Answers>& a) {
    a->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (--a->reads > 0) return;
    if (auto it = answers.find(waits_on); it != answers.end() && it->second == a) answers.erase(it);
  }

  // Judging silence, the items of `run` under way whose wait has been silent for the deadline
  // answer held up; their threads stay in their reads, held up until they return.
  void hold_up_silent(ReadRun& run, Clock::time_point now) {
    for (const auto& s : slots) {
      if (!s.busy || s.run != &run || s.claim != run.claim || !held_up(s, now)) continue;
      if (run.states[s.item] != ItemState::Reading) continue;
      run.states[s.item] = ItemState::Answered;
      run.hold_up(s.item, s.key().file, no_answer(deadline));
      --run.unanswered;
      ++counts.held_up;
    }
    if (run.unanswered == 0 && !run.done) finish(run);
  }

  // Reads of `owner` under way, and of those the ones not held up.
  std::pair<std::size_t, std::size_t> owner_reads(const std::string& owner,
                                                  Clock::time_point now) const {
    std::pair<std::size_t, std::size_t> n{0, 0};
    for (const auto& s : slots) {
      if (!s.busy || s.owner() != owner) continue;
      ++n.first;
      n.second += held_up(s, now) ? 0 : 1;
    }
    return n;
  }

  std::string no_answer(std::chrono::milliseconds within) const {
    return fmt::format("no answer within {} ms", within.count());
  }
  std::string all_held_up_text() const {
    return fmt::format("not read: every reader thread waits on a read with {}",
                       no_answer(deadline));
  }
  std::string again_text() const {
    return fmt::format("not read again: an earlier read has had {}", no_answer(deadline));
  }
  std::string owner_held_up_text(const std::string& owner, std::size_t reads) const {
    return fmt::format("not read: {} reads for {} have had {}", reads, owner, no_answer(deadline));
  }

  // Item `i` of `run` answers held up, unread.
  void answer(ReadRun& run, std::size_t i, const std::string& detail) {
    if (run.states[i] == ItemState::Pending) --run.pending;
    run.states[i] = ItemState::Answered;
    run.hold_up(i, run.keys[i].file, detail);
    --run.unanswered;
    ++counts.refused;
    if (run.unanswered == 0) finish(run);
  }

  // Every item has its answer: the run is done, and is notified by the caller once the lock is
  // let go.
  static void finish(ReadRun& run) {
    run.drop_inputs();
    run.done = true;
  }

  // The items of `run` not begun answer held up at once.
  void refuse_rest(ReadRun& run, const std::string& detail) {
    for (std::size_t i = 0; i < run.size && run.pending > 0; ++i) {
      if (run.states[i] == ItemState::Pending) answer(run, i, detail);
    }
  }

  // Puts `run` last in its request's turn; a request with no turn yet gets one, after the others
  // not served yet.
  void enqueue(const std::shared_ptr<ReadRun>& run) {
    auto turn =
        std::ranges::find_if(turns, [&](const Turn& t) { return t.request == run->request.get(); });
    if (turn == turns.end()) {
      turn = turns.insert(std::ranges::find_if(turns, [](const Turn& t) { return t.served; }),
                          Turn{run->request.get(), {}});
    }
    turn->runs.push_back(run);
    run->queued = true;
  }

  void dequeue(const ReadRun& run) {
    for (auto t = turns.begin(); t != turns.end(); ++t) {
      const auto r =
          std::ranges::find_if(t->runs, [&](const auto& queued) { return queued.get() == &run; });
      if (r == t->runs.end()) continue;
      t->runs.erase(r);
      if (t->runs.empty()) turns.erase(t);
      break;
    }
  }

  // Empties the queue into `refused`, every item of it not begun answered held up.
  void refuse_queue(const std::string& detail, std::vector<std::shared_ptr<ReadRun>>& refused) {
    for (auto& turn : turns) {
      for (auto& run : turn.runs) {
        run->queued = false;
        if (run->done || run->abandoned) continue;
        refuse_rest(*run, detail);
        if (run->done) refused.push_back(std::move(run));
      }
    }
    turns.clear();
  }

  // Walks the items of `run` not begun, owner by owner, as `walk` says: those that can only answer
  // held up are those whose wait a held-up thread reads for, and those of an owner whose reads
  // all are held up, with as many as one owner may have. Stops at the first item that a thread
  // may begin now, whose index it sets in `item`.
  Scan scan(ReadRun& run, Clock::time_point now, Walk walk, std::size_t* item);
  // The next item a thread may begin: of the request whose turn it is, the first run's first
  // item that may be begun. On the way, items that can only answer held up and runs past their
  // deadline are answered (into `finished`), and runs with no item left to begin leave the queue.
  std::optional<Picked> pick(Clock::time_point now,
                             std::vector<std::shared_ptr<ReadRun>>& finished);
  // Whether some item queued may be begun now, by a thread waiting for work or one to be started.
  bool ready(Clock::time_point now);
  // Hands an item that may be begun now to a thread waiting for work, or to a thread started for
  // it within the bounds; false when it has neither.
  bool hand_on(Clock::time_point now);

  // Queues `run` for the threads, or answers it at once (into `refused`) when no thread can take
  // it.
  void submit_locked(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
                     std::vector<std::shared_ptr<ReadRun>>& refused);
  // Starts one more thread, within the bound; false when none could be started.
  bool start_thread();
  // Looks at `run` when its caller wakes: past its request's deadline, the items under way and the
  // rest answer held up; before, the items that can only answer held up do, and an item that may
  // be begun now gets a thread, one started if need be.
  void look_at(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
               std::vector<std::shared_ptr<ReadRun>>& refused);
  // When the caller of `run` is to look at it again, at the latest its request's deadline.
  Clock::time_point due(const ReadRun& run, Clock::time_point now);

  // A reader thread's life.
  void serve(std::size_t index);
};

namespace {

void notify_all_of(const std::vector<std::shared_ptr<ReadRun>>& runs) {
  for (const auto& run : runs) run->ended.notify_one();
}

// A reader thread tells the runs of `finished` that they have ended, without the pool's lock, and
// lets go of them.
void tell_ended(const ReaderPool& pool, std::vector<std::shared_ptr<ReadRun>>& finished) {
  if (pool.ended_hook) pool.ended_hook();
  notify_all_of(finished);
  finished.clear();
}

}  // namespace

Scan ReaderPool::scan(ReadRun& run, Clock::time_point now, Walk walk, std::size_t* item) {
  const bool answers = walk != Walk::Look;
  const bool may_read = walk != Walk::Settle && reading(now) < threads;
  for (std::size_t o = run.first_owner; o < run.owners.size() && run.pending > 0; ++o) {
    OwnerItems& owner = run.owners[o];
    auto& items = owner.items;
    while (owner.head < items.size() && run.states[items[owner.head]] != ItemState::Pending) {
      ++owner.head;
    }
    if (owner.head == items.size()) {
      if (o == run.first_owner) ++run.first_owner;
      continue;
    }
    const auto [under_way, not_held] = owner_reads(owner.owner, now);
    if (under_way >= per_owner) {
      // One of its reads may yet return; else, read, they would hold one more thread for an
      // owner whose reads do not answer.
      if (not_held > 0 || !answers) continue;
      const std::string detail = owner_held_up_text(owner.owner, under_way);
      for (std::size_t k = owner.head; k < items.size(); ++k) {
        const std::size_t i = items[k];
        if (run.states[i] != ItemState::Pending) continue;
        answer(run, i, waits_on_held_up(run.keys[i].waits_on, now) ? again_text() : detail);
      }
      owner.head = items.size();
      continue;
    }
    for (std::size_t k = owner.head; k < items.size(); ++k) {
      const std::size_t i = items[k];
      if (run.states[i] != ItemState::Pending) continue;
      const std::string& waits_on = run.keys[i].waits_on;
      if (waits_on_held_up(waits_on, now)) {
        // Read, it would hold a second thread on the same wait.
        if (answers) answer(run, i, again_text());
        continue;
      }
      if (waits_on_busy(waits_on)) continue;  // its turn comes once that read is done
      if (!may_read) break;
      *item = i;
      return Scan::Begin;
    }
  }
  return Scan::Wait;
}

std::optional<Picked> ReaderPool::pick(Clock::time_point now,
                                       std::vector<std::shared_ptr<ReadRun>>& finished) {
  for (auto t = turns.begin(); t != turns.end();) {
    auto& runs = t->runs;
    for (auto r = runs.begin(); r != runs.end();) {
      ReadRun& run = **r;
      std::size_t item = 0;
      Scan found = Scan::Wait;
      if (!run.done && !run.abandoned) {
        if (now >= run.until) {
          refuse_rest(run, no_answer(run.request->deadline()));
        } else {
          found = scan(run, now, Walk::Take, &item);
        }
        if (run.done) finished.push_back(*r);
      }
      if (found == Scan::Wait) {
        if (run.pending == 0 || run.done || run.abandoned) {
          run.queued = false;
          r = runs.erase(r);
        } else {
          ++r;
        }
        continue;
      }
      Picked picked{*r, item};
      run.states[item] = ItemState::Reading;
      --run.pending;
      ++run.begun;
      if (run.pending == 0) {
        run.queued = false;
        runs.erase(r);
      }
      if (runs.empty()) {
        turns.erase(t);
      } else {
        t->served = true;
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

bool ReaderPool::ready(Clock::time_point now) {
  if (reading(now) >= threads) return false;
  for (auto& turn : turns) {
    for (auto& run : turn.runs) {
      std::size_t item = 0;
      if (run->done || run->abandoned || now >= run->until) continue;
      if (scan(*run, now, Walk::Look, &item) == Scan::Begin) return true;
    }
  }
  return false;
}

bool ReaderPool::hand_on(Clock::time_point now) {
  if (!ready(now)) return false;
  if (idle > 0) {
    ++changes;
    work.notify_one();
    return true;
  }
  // A thread between two reads takes the item itself: threads are started only in the place of
  // those held up.
  const auto held = static_cast<std::size_t>(
      std::ranges::count_if(slots, [&](const ReaderSlot& s) { return held_up(s, now); }));
  return slots.size() - held < threads && start_thread();
}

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
  // Items that can only answer held up do so at once.
  std::size_t item = 0;
  const Scan found = scan(*run, now, Walk::Take, &item);
  if (run->done) {
    refused.push_back(run);
    return;
  }
  enqueue(run);
  ++counts.queued;
  // An item that waits on what a thread reads now waits for that thread: no thread is started for
  // it. Else, with no thread to be had now, those there take the run; with none, it cannot be
  // read. With threads there but every one held up, one is tried again when the caller looks
  // (look_at).
  if (found == Scan::Begin && !hand_on(now) && alive == 0) {
    dequeue(*run);
    run->queued = false;
    refuse_rest(*run, kNoThread);
    refused.push_back(run);
  }
}

bool ReaderPool::start_thread() {
  if (slots.size() >= most) return false;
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

void ReaderPool::look_at(const std::shared_ptr<ReadRun>& run, Clock::time_point now,
                         std::vector<std::shared_ptr<ReadRun>>& refused) {
  if (run->done) return;
  if (now < run->until) {
    if (silence) {
      hold_up_silent(*run, now);
      if (run->done) {
        if (run->queued) dequeue(*run);
        run->queued = false;
        refused.push_back(run);
        return;
      }
    }
    if (run->pending == 0) return;
    // Items that can only answer held up, now that a read has turned held up, do so at once.
    std::size_t item = 0;
    (void)scan(*run, now, Walk::Settle, &item);
    if (run->done) {
      dequeue(*run);
      run->queued = false;
      refused.push_back(run);
    } else if (all_held_up(now)) {
      // Every thread there may be now waits past its deadline: waiting on would wait for reads
      // that may never return.
      dequeue(*run);
      run->queued = false;
      refuse_rest(*run, all_held_up_text());
      refused.push_back(run);
    } else {
      // A read that turned held up leaves room for another, and a thread the host would not give
      // before may be had now.
      (void)hand_on(now);
    }
    return;
  }
  const std::string late = no_answer(run->request->deadline());
  // The threads are left in their reads, counted held up once those have lasted the deadline,
  // until they return; their items and the rest of the run answer now.
  for (const auto& s : slots) {
    if (!s.busy || s.run != run.get() || s.claim != run->claim) continue;
    run->states[s.item] = ItemState::Answered;
    run->hold_up(s.item, s.key().file, late);
    --run->unanswered;
    ++counts.held_up;
  }
  ++run->claim;
  if (run->queued) {
    dequeue(*run);
    run->queued = false;
  }
  // Every thread there held up, below the bound, and still no thread to be had: it was never
  // read for want of one.
  const bool no_thread = run->begun == 0 && slots.size() < most && started_held_up(now) &&
                         run->pending > 0 && !start_thread();
  refuse_rest(*run, no_thread ? std::string(kNoThread) : late);
  if (!run->done) finish(*run);
  refused.push_back(run);
  // Runs queued behind threads that are now all held up would wait for nothing.
  if (all_held_up(now)) refuse_queue(all_held_up_text(), refused);
}

Clock::time_point ReaderPool::due(const ReadRun& run, Clock::time_point now) {
  Clock::time_point at = run.until;
  // Judging silence, the run's own reads turn held up a deadline after their last answer, which
  // may move on meanwhile: the caller looks then, and again as long as they last.
  if (silence) {
    for (const auto& s : slots) {
      // One answered held up already is looked at no more: the caller would wake at once.
      if (s.busy && s.run == &run && s.claim == run.claim &&
          run.states[s.item] == ItemState::Reading)
        at = std::min(at, quiet_since(s) + deadline);
    }
  }
  if (run.pending == 0) return at;
  // The moment a read turns held up, the items that wait on it can be answered, and another may
  // be begun in its place. A read begun after this look turns held up a deadline after it at the
  // soonest: the caller looks again by then, and finds it.
  if (now < Clock::time_point::max() - deadline) at = std::min(at, now + deadline);
  for (const auto& s : slots) {
    const auto quiet = quiet_since(s);
    if (s.busy && quiet + deadline > now) at = std::min(at, quiet + deadline);
  }
  // A thread the host would not give may be had a little later.
  if (idle == 0 && slots.size() < most && ready(now)) {
    at = std::min(at, now + std::max(deadline / 10, kRetryAtLeast));
  }
  return at;
}

void ReaderPool::serve(std::size_t index) {
  std::unique_lock lock(mu);
  std::vector<std::shared_ptr<ReadRun>> finished;
  while (!stopping) {
    auto picked = pick(Clock::now(), finished);
    if (!picked) {
      if (!finished.empty()) {
        lock.unlock();
        tell_ended(*this, finished);
        lock.lock();
        continue;
      }
      const std::uint64_t seen = changes;
      ++idle;
      work.wait(lock, [&] { return stopping || changes != seen; });
      --idle;
      continue;
    }
    std::shared_ptr<ReadRun> run = std::move(picked->run);
    const std::size_t i = picked->item;
    const std::uint64_t claim = run->claim;
    ReaderSlot& slot = slots[index];
    slot.busy = true;
    slot.since = Clock::now();
    slot.run = run.get();
    slot.item = i;
    slot.claim = claim;
    // Kept here too: the slot's copy goes when the read ends, whatever the pool does meanwhile.
    const std::string waits_on = silence ? run->keys[i].waits_on : std::string();
    std::shared_ptr<Answers> answered = silence ? begin_answers(waits_on) : nullptr;
    Marker marker{.answers = answered.get()};
    slot.answers = answered;
    slot.marker = answered ? &marker : nullptr;
    ++counts.reads;
    // Another item that may be begun now is not left for this thread's return.
    (void)hand_on(slot.since);
    if (!finished.empty()) {
      lock.unlock();
      tell_ended(*this, finished);
      lock.lock();
      // Meanwhile the item may have been answered held up (its request's deadline came, and the
      // claim changed) or its caller may have left: either let go of its input, and the item is
      // not read. The read counts as one that returned at once.
      if (run->claim != claim || run->abandoned) {
        ++counts.returned;
        ReaderSlot& left = slots[index];
        left.busy = false;
        left.run = nullptr;
        left.answers.reset();
        left.marker = nullptr;
        if (answered) end_answers(waits_on, answered);
        lock.unlock();
        run.reset();
        lock.lock();
        continue;
      }
    }
    tl_marker = answered ? &marker : nullptr;
    run->read(i, lock, claim);
    tl_marker = nullptr;
    ++counts.returned;
    ReaderSlot& after = slots[index];
    after.busy = false;
    after.run = nullptr;
    after.answers.reset();
    after.marker = nullptr;
    if (answered) end_answers(waits_on, answered);
    if (run->claim == claim && !run->abandoned && run->states[i] == ItemState::Reading) {
      run->states[i] = ItemState::Answered;
      --run->unanswered;
      if (run->unanswered == 0) {
        finish(*run);
        finished.push_back(run);
      }
    }
    // What a run that left this thread behind still holds goes with its last owner; it is never
    // this thread's to end under the lock.
    lock.unlock();
    tell_ended(*this, finished);
    run.reset();
    lock.lock();
  }
  --alive;
}

void set_ended_hook(ReaderPool& pool, std::function<void()> hook) {
  std::lock_guard lock(pool.mu);
  pool.ended_hook = std::move(hook);
}

boost::asio::awaitable<void> await_run(std::shared_ptr<ReaderPool> pool,
                                       std::shared_ptr<ReadRun> run) {
  if (run->size == 0) co_return;
  run->prepare();
  // A caller that leaves before the run is done (cancelled) lets go of what it has not read.
  struct Abandon {
    ReaderPool& pool;
    ReadRun& run;
    ~Abandon() {
      std::lock_guard lock(pool.mu);
      if (run.done) return;
      run.abandoned = true;
      run.drop_inputs();
      if (run.queued) pool.dequeue(run);
      run.queued = false;
    }
  } abandon{*pool, *run};
  std::vector<std::shared_ptr<ReadRun>> refused;
  {
    const auto now = Clock::now();
    // Judging silence, no request's clock ends a read: what it waits on does, by its silence.
    run->until = pool->silence ? Clock::time_point::max() : run->request->until(now);
    std::lock_guard lock(pool->mu);
    pool->submit_locked(run, now, refused);
  }
  notify_all_of(refused);
  for (;;) {
    Clock::time_point due;
    const auto now = Clock::now();
    {
      std::lock_guard lock(pool->mu);
      if (run->done) co_return;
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

}  // namespace detail

ReaderThreads::ReaderThreads(ReaderLimits limits)
    : limits_(limits), pool_(std::make_shared<detail::ReaderPool>(limits)) {}

ReaderThreads::ReaderThreads(std::size_t threads, std::chrono::milliseconds deadline)
    : ReaderThreads(ReaderLimits{threads, threads, threads, deadline}) {}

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

bool ReaderThreads::held_up(const std::string& waits_on) const {
  std::lock_guard lock(pool_->mu);
  const auto now = detail::Clock::now();
  return std::ranges::any_of(pool_->slots, [&](const detail::ReaderSlot& s) {
    return pool_->held_up(s, now) && s.key().waits_on == waits_on;
  });
}

void mark_answered() noexcept {
  if (auto* marker = detail::tl_marker) {
    marker->answers->last.store(detail::Clock::now().time_since_epoch().count(),
                                std::memory_order_relaxed);
    marker->marked.store(true, std::memory_order_relaxed);
  }
}

}  // namespace common::sync
