#pragma once
// Reads of the host that another process, a driver or a mount can hold up in the kernel for as
// long as it wants, run on a few threads of their own with a deadline, so that nothing else waits
// behind them: a process's command line (it takes the memory lock of the process's address space,
// which a thread of it holds while it waits for a page of a file whose server never answers), its
// io counters and those of its threads (the process's exec lock, held through an exec), a sensor
// file whose driver waits on a slow bus, a call into a GPU driver, a package directory on a mount
// whose server stops answering.
//   auto request = readers.request();  // one per query, or per tick of a subscription
//   auto values = co_await readers.read_run(
//       request, handles,
//       [](const auto& h) { return ReadKey{h->path() + "/cmdline", process_key(h->pid()),
//                                          user_key(h->owner)}; },
//       [](const auto& h) { return h->cmdline(); });  // one value per handle, in order
//
// Every read of one request (a ReadRequest, which may go to several pools) shares one deadline,
// which runs from the first of them: an item not read by then answers held up (an error naming
// its file) and its caller goes on, whatever the number of items and runs. A read still under way
// at the deadline leaves its thread waiting in the kernel, holding that one item alone (the
// inputs of the items not read are let go at once, and with them whatever the caller leased for
// them). The items of a run are taken one at a time by whichever thread is free, each owner's in
// order, so that an item held up in the kernel holds its own thread and none of the items after
// it: those are read on the other threads meanwhile, and each item keeps its own answer. The
// requests that have reads queued are served in turn, one item each: a small request is never
// queued behind the whole run of a large one. `read_each` is another name for `read_run`, for
// callers whose items are read side by side.
//
// Reads are told apart by what they wait on in the kernel (ReadKey::waits_on: the process for its
// command line and every io file of it, the lock, the driver or the mount for the others), not by
// their file: no two threads ever read for the same thing at once (`side_by_side` where a pool
// allows more), so one process, however many of its files are asked for, holds at most one thread.
// They are grouped by whose that thing is (ReadKey::owner: the user a process runs as, or who owns
// its user namespace; with none, the thing itself, such as the mount of a package directory): the
// reads of one owner take at most `per_owner` threads at once, fewer than the `threads` that read
// at once, so one user's processes that never answer leave threads to every other user's. A read
// that has lasted the deadline holds its thread up: that thread is not counted among those that
// read, and another is started in its place, up to `most` threads in all, held up or not. An item
// that waits on what a held-up read waits on answers held up at once, without a thread; so does an
// item whose owner's reads all are held up with `per_owner` of them, and, while all `most` threads
// are held up, every item. The threads are started as reads come, within those bounds, and end with
// the pool, except those still in a read, which end when it returns. When the host gives no more
// threads, a run queued while every thread there is held up answers at its deadline that no thread
// could be started, unless one can be by then.
//
// A read answers a std::expected whose error type says what a read that gave no answer was
// (`ReadFailure`): `ReadError` below, or a reader's own error with the same two factories.
//
// A pool that judges silence (ReaderLimits::judge_silence, for reads of file systems) has no
// deadline per request: what it judges is how long the thing a read waits on has given no answer.
// That thing answers when any read of it returns, and, inside a long read (a walk through a tree),
// each time the read calls `mark_answered()` on its thread after a system call that returned. A
// read is held up once what it waits on has not answered for the deadline since the read began;
// an item queued behind reads that keep getting answers waits for its turn however long that
// takes, and answers held up only once what it waits on is silent (or every thread is). Up to
// `side_by_side` reads of one thing may run at once there, the second and later ones only beside
// long reads (those that have marked an answer): short reads take turns, as a server that answers
// one request at a time would serve them no sooner side by side. The owner's bound still holds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/sync/notify.hpp"
#include "common/traits/error_table.hpp"

namespace common::sync {

// How a read is told apart: the file its errors name, what it may wait on in the kernel, and
// whose that thing is (none: its own).
struct ReadKey {
  std::string file;
  std::string waits_on;
  std::string owner = {};
};

// What a read that gave no answer is, to the error type of its value: held up (the file not
// read by its deadline, or not begun since one like it was not, `detail` says which), or ended by
// an exception of the reader (`detail`: its text).
template <typename E>
concept ReadFailure = requires(const std::string& file, std::string detail) {
  { E::held_up(file, detail) } -> std::convertible_to<E>;
  { E::unknown(detail) } -> std::convertible_to<E>;
};

enum class ReadErrorKind : std::uint8_t { HeldUpAt, Unknown };
std::span<const traits::ErrorRow<ReadErrorKind>> error_rows(ReadErrorKind);

// The error of a read that needs no other: "Read held up(<file>): <detail>", "Unknown error
// <detail>".
class ReadError final : public traits::TableError<ReadErrorKind> {
 public:
  using TableError::TableError;
  static ReadError held_up(const std::string& file, std::string detail) {
    return ReadError(Kind::HeldUpAt, {file, std::move(detail)});
  }
  static ReadError unknown(std::string detail) {
    return ReadError(Kind::Unknown, {std::move(detail)});
  }
  bool is_held_up() const { return kind() == Kind::HeldUpAt; }
};

// How many threads a pool of reader threads keeps.
struct ReaderLimits {
  // Reads under way at once, not counting those held up past their deadline.
  std::size_t threads = 4;
  // Reads under way at once for one owner, held up or not: fewer than `threads`, so that one
  // owner never has them all.
  std::size_t per_owner = 2;
  // Threads in all, held up or not: each held-up read holds its thread (and the descriptors it
  // reads with) until it returns.
  std::size_t most = 16;
  // How long the reads of one request may take; judging silence, how long what a read waits on
  // may go without an answer.
  std::chrono::milliseconds deadline{3000};
  // Reads under way at once for one thing they wait on (ReadKey::waits_on).
  std::size_t side_by_side = 1;
  // Whether the deadline judges silence (see above) rather than each request's time.
  bool judge_silence = false;
};

// Inside a read on a reader thread of a pool that judges silence: what the read waits on has just
// answered (a system call returned), so the read is not held up. A few nanoseconds; does nothing
// on any other thread.
void mark_answered() noexcept;

// The reads of one request: a query, or one tick of a subscription. They share one deadline, which
// starts with the first read submitted to any pool.
class ReadRequest {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadRequest(std::chrono::milliseconds deadline) : deadline_(deadline) {}
  ReadRequest(const ReadRequest&) = delete;
  ReadRequest& operator=(const ReadRequest&) = delete;

  std::chrono::milliseconds deadline() const { return deadline_; }
  // When the request's reads end: `now` plus the deadline at the first call, the same after.
  Clock::time_point until(Clock::time_point now);

 private:
  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::optional<Clock::time_point> until_;
};

namespace detail {

struct ReaderPool;

// Where an item of a run stands.
enum class ItemState : std::uint8_t { Pending, Reading, Answered };

// The items of a run whose reads have one owner, in the run's order; those before `head` are
// begun or answered.
struct OwnerItems {
  std::string owner;
  std::vector<std::size_t> items;
  std::size_t head = 0;
};

// A run of reads as the reader threads see it. Its fields are guarded by the pool's mutex, but for
// those `prepare` sets before the run is submitted.
class ReadRun {
 public:
  explicit ReadRun(std::shared_ptr<ReadRequest> of) : request(std::move(of)) {}
  ReadRun(const ReadRun&) = delete;
  ReadRun& operator=(const ReadRun&) = delete;
  virtual ~ReadRun() = default;

  // How item `i` is told apart, before it is read.
  virtual ReadKey key(std::size_t i) const = 0;
  // Reads item `i` on a reader thread: its input is taken out under `lock`, read with the lock
  // released, and its value stored under it again unless the run left this thread behind (its
  // claim changed) or was abandoned meanwhile.
  virtual void read(std::size_t i, std::unique_lock<std::mutex>& lock, std::uint64_t claim) = 0;
  // Item `i` answers held up: `file` was not read for `detail`.
  virtual void hold_up(std::size_t i, const std::string& file, std::string detail) = 0;
  // Lets go of the inputs of the items not yet read.
  virtual void drop_inputs() = 0;

  // Keys every item and groups them by owner, on the caller's thread.
  void prepare();

  const std::shared_ptr<ReadRequest> request;
  std::size_t size = 0;
  std::vector<ReadKey> keys;
  std::vector<ItemState> states;
  std::vector<OwnerItems> owners;
  std::size_t first_owner = 0;  // the owners before it have no item left to begin
  std::size_t pending = 0;      // items neither begun nor answered
  std::size_t unanswered = 0;   // items without their value or error
  std::size_t begun = 0;        // reads begun
  std::uint64_t claim = 0;      // changes when the threads reading the run are left behind
  bool queued = false;
  bool done = false;       // every item has its value
  bool abandoned = false;  // its caller is gone
  // The request's deadline, once submitted.
  std::chrono::steady_clock::time_point until;
  // Notified once when `done` is set.
  common::sync::Notify ended;
};

// For tests: `hook` runs on a reader thread each time it tells runs that they have ended, with the
// pool's lock let go.
void set_ended_hook(ReaderPool& pool, std::function<void()> hook);

// Waits until every item of `run` has its value, the reads bounded as the header says. A caller
// cancelled meanwhile abandons the run: its inputs not yet read are let go at once.
boost::asio::awaitable<void> await_run(std::shared_ptr<ReaderPool> pool,
                                       std::shared_ptr<ReadRun> run);

template <typename Item, typename Key, typename Read>
class Run final : public ReadRun {
 public:
  using Value = std::invoke_result_t<Read&, const Item&>;
  using Error = typename Value::error_type;
  static_assert(ReadFailure<Error>);

  Run(std::shared_ptr<ReadRequest> request, std::vector<Item> items, Key key, Read read)
      : ReadRun(std::move(request)),
        inputs_(items.size()),
        values_(items.size()),
        key_(std::move(key)),
        read_(std::move(read)) {
    for (std::size_t i = 0; i < items.size(); ++i) inputs_[i].emplace(std::move(items[i]));
    size = items.size();
  }

  ReadKey key(std::size_t i) const override { return key_(*inputs_[i]); }

  void read(std::size_t i, std::unique_lock<std::mutex>& lock, std::uint64_t mine) override {
    std::optional<Item> item = std::move(inputs_[i]);
    inputs_[i].reset();
    lock.unlock();
    std::optional<Value> value;
    try {
      value.emplace(read_(*item));
    } catch (const std::exception& e) {
      value.emplace(std::unexpected(Error::unknown(e.what())));
    }
    // What the read held goes before the lock is taken again: a thread left behind keeps nothing.
    item.reset();
    lock.lock();
    // An item answered held up meanwhile (its wait fell silent) keeps that answer.
    if (claim == mine && !abandoned && states[i] == ItemState::Reading) {
      values_[i].emplace(std::move(*value));  // values that cannot be assigned are moved in
    } else {
      lock.unlock();
      value.reset();
      lock.lock();
    }
  }

  void hold_up(std::size_t i, const std::string& file, std::string detail) override {
    inputs_[i].reset();
    values_[i].emplace(std::unexpected(Error::held_up(file, std::move(detail))));
  }

  void drop_inputs() override {
    for (auto& input : inputs_) input.reset();
  }

  // Once done.
  std::vector<Value> take_values() {
    std::vector<Value> out;
    out.reserve(values_.size());
    for (auto& v : values_) out.push_back(std::move(*v));
    return out;
  }

 private:
  std::vector<std::optional<Item>> inputs_;
  std::vector<std::optional<Value>> values_;
  Key key_;
  Read read_;
};

}  // namespace detail

class ReaderThreads {
 public:
  static constexpr std::size_t kDefaultThreads = ReaderLimits{}.threads;
  static constexpr std::chrono::milliseconds kDefaultDeadline = ReaderLimits{}.deadline;

  // What the threads did, for tests and logs.
  struct Counts {
    std::size_t threads = 0;   // threads started, never more than the bound
    std::size_t queued = 0;    // runs queued for a thread
    std::size_t reads = 0;     // items taken by a thread to be read
    std::size_t returned = 0;  // reads that returned, in time or not; an item answered or left
                               // by its caller before its read began returns at once, unread
    std::size_t held_up = 0;   // reads under way at their request's deadline
    std::size_t refused = 0;   // items answered held up with no read begun
  };

  explicit ReaderThreads(ReaderLimits limits = {});
  // A pool of `threads` threads at most, held up or not, which any owner may take.
  explicit ReaderThreads(std::size_t threads,
                         std::chrono::milliseconds deadline = kDefaultDeadline);
  ReaderThreads(const ReaderThreads&) = delete;
  ReaderThreads& operator=(const ReaderThreads&) = delete;
  // Refuses what is queued and waits for the threads not in a read to end; those in one end when
  // it returns.
  ~ReaderThreads();

  const ReaderLimits& limits() const { return limits_; }
  std::chrono::milliseconds deadline() const { return limits_.deadline; }
  Counts counts() const;
  // Whether a read that waits on `waits_on` is under way and held up now: begun a deadline ago at
  // least, and, judging silence, with no answer from what it waits on for the deadline.
  bool held_up(const std::string& waits_on) const;

  // A request whose reads share one deadline of this pool's length.
  std::shared_ptr<ReadRequest> request() const {
    return std::make_shared<ReadRequest>(limits_.deadline);
  }

  // Reads `items` on the reader threads, as reads of `request`: for each, `read(item)` (a
  // std::expected whose error is a ReadFailure), or that error held up (naming the file of
  // `key(item)`, a ReadKey); the values in the order of the items. `key` runs here, for every item,
  // before any is read; `read` runs on a reader thread. Both own what they use; an item is
  // destroyed on the thread that read it, once read, or where the run let go of it.
  template <typename Item, typename Key, typename Read>
  boost::asio::awaitable<std::vector<std::invoke_result_t<Read&, const Item&>>> read_run(
      std::shared_ptr<ReadRequest> request, std::vector<Item> items, Key key, Read read) const {
    auto run = std::make_shared<detail::Run<Item, Key, Read>>(std::move(request), std::move(items),
                                                              std::move(key), std::move(read));
    co_await detail::await_run(pool_, run);
    co_return run->take_values();
  }

  // The same: an item waits only for a thread, and for the items before it that wait on the same
  // thing (ReadKey::waits_on); one held up answers by the request's deadline, and the others of its
  // thing with it, never the rest.
  template <typename Item, typename Key, typename Read>
  boost::asio::awaitable<std::vector<std::invoke_result_t<Read&, const Item&>>> read_each(
      std::shared_ptr<ReadRequest> request, std::vector<Item> items, Key key, Read read) const {
    return read_run(std::move(request), std::move(items), std::move(key), std::move(read));
  }

  // One item: its value, or the error of a read held up.
  template <typename Item, typename Key, typename Read>
  boost::asio::awaitable<std::invoke_result_t<Read&, const Item&>> read_one(
      std::shared_ptr<ReadRequest> request, Item item, Key key, Read read) const {
    std::vector<Item> one;
    one.push_back(std::move(item));
    auto values =
        co_await read_run(std::move(request), std::move(one), std::move(key), std::move(read));
    co_return std::move(values.front());
  }

 private:
  friend struct ReaderThreadsTestPeer;

  ReaderLimits limits_;
  std::shared_ptr<detail::ReaderPool> pool_;
};

}  // namespace common::sync
