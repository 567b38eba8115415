#pragma once
// Reads of the host that another process or a mount can hold up in the kernel for as long as it
// wants, run on a few threads of their own with a deadline, so that nothing else waits behind
// them: a process's command line (it takes the process's memory lock, which a thread of it holds
// while it waits for a page of a file whose server never answers), its io counters (its exec lock,
// held through an exec), a file on a mount whose server does not answer.
//   auto values = co_await readers.read_run(
//       handles, [](const auto& h) { return h->path() + "/cmdline"; },
//       [](const auto& h) { return h->cmdline(); });  // one value per handle, in order
//
// A run's items are read in order by one thread at a time. A read still under way at its
// deadline answers its item as held up (an error naming the file) and its caller goes on: the
// thread is left waiting in the kernel holding that one item alone (the inputs of the items not
// yet read are let go at once, and with them whatever the caller leased for them), and the rest of
// the run queues again for another thread. A thread left so is held up until its read returns and
// is not replaced meanwhile: at most `threads` ever wait in the kernel, whatever comes. An item
// whose file a held-up thread is reading answers held up at once, without a thread; while every
// thread is held up, every read answers so at once. The threads are started as reads come, up to
// the bound, and end with the pool, except those still in a read, which end when it returns. When
// the host gives no more threads, a run queued while every thread there is held up answers at its
// deadline that no thread could be started, unless one can be by then.
//
// Each read costs its caller at most the deadline while a thread reads it; a run queued behind
// other runs waits for threads that are not held up (each read of theirs bounded the same way).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/sync/notify.hpp"
#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

namespace zelkd::core::sys_graph {

namespace detail {

struct ReaderPool;

// A run of reads as the reader threads see it. Its fields are guarded by the pool's mutex.
class ReadRun {
 public:
  ReadRun() = default;
  ReadRun(const ReadRun&) = delete;
  ReadRun& operator=(const ReadRun&) = delete;
  virtual ~ReadRun() = default;

  // The file item `i` reads, before it is read.
  virtual std::string key(std::size_t i) const = 0;
  // Reads item `i` on a reader thread: its input is taken out under `lock`, read with the lock
  // released, and its value stored under it again unless the run left this thread behind (its
  // claim changed) or was abandoned meanwhile.
  virtual void read(std::size_t i, std::unique_lock<std::mutex>& lock, std::uint64_t claim) = 0;
  // Item `i` answers held up: `path` was not read for `detail`.
  virtual void hold_up(std::size_t i, const std::string& path, std::string detail) = 0;
  // Lets go of the inputs of the items not yet read.
  virtual void drop_inputs() = 0;

  std::size_t size = 0;
  std::size_t next = 0;     // the item being read, or to be read next
  std::uint64_t claim = 0;  // changes when the thread reading the run is left behind
  bool queued = false;
  bool reading = false;
  bool done = false;       // every item has its value
  bool abandoned = false;  // its caller is gone
  // When the run was queued, or when the item `next` began to be read.
  std::chrono::steady_clock::time_point since;
  // Notified once when `done` is set.
  common::sync::Notify ended;
};

// Waits until every item of `run` has its value, each read bounded as the header says. A caller
// cancelled meanwhile abandons the run: its inputs not yet read are let go at once.
boost::asio::awaitable<void> await_run(std::shared_ptr<ReaderPool> pool,
                                       std::shared_ptr<ReadRun> run);

template <typename Item, typename Key, typename Read>
class Run final : public ReadRun {
 public:
  using Value = std::invoke_result_t<Read&, const Item&>;

  Run(std::vector<Item> items, Key key, Read read)
      : inputs_(items.size()), values_(items.size()), key_(std::move(key)), read_(std::move(read)) {
    for (std::size_t i = 0; i < items.size(); ++i) inputs_[i].emplace(std::move(items[i]));
    size = items.size();
  }

  std::string key(std::size_t i) const override { return key_(*inputs_[i]); }

  void read(std::size_t i, std::unique_lock<std::mutex>& lock, std::uint64_t mine) override {
    std::optional<Item> item = std::move(inputs_[i]);
    inputs_[i].reset();
    lock.unlock();
    std::optional<Value> value;
    try {
      value.emplace(read_(*item));
    } catch (const std::exception& e) {
      value.emplace(std::unexpected(ProcfsError::unknown(e.what())));
    }
    // What the read held goes before the lock is taken again: a thread left behind keeps nothing.
    item.reset();
    lock.lock();
    if (claim == mine && !abandoned) {
      values_[i] = std::move(value);
    } else {
      lock.unlock();
      value.reset();
      lock.lock();
    }
  }

  void hold_up(std::size_t i, const std::string& path, std::string detail) override {
    inputs_[i].reset();
    values_[i].emplace(std::unexpected(ProcfsError::held_up(path, std::move(detail))));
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
  static constexpr std::size_t kDefaultThreads = 4;
  static constexpr std::chrono::milliseconds kDefaultDeadline{3000};

  // What the threads did, for tests and logs.
  struct Counts {
    std::size_t threads = 0;   // threads started, never more than the bound
    std::size_t queued = 0;    // runs (and rests of runs) queued for a thread
    std::size_t reads = 0;     // reads begun on them
    std::size_t returned = 0;  // reads that returned, in time or not
    std::size_t held_up = 0;   // reads answered held up at their deadline
    std::size_t refused = 0;   // items answered held up at once, with no read begun
  };

  explicit ReaderThreads(std::size_t threads = kDefaultThreads,
                         std::chrono::milliseconds deadline = kDefaultDeadline);
  ReaderThreads(const ReaderThreads&) = delete;
  ReaderThreads& operator=(const ReaderThreads&) = delete;
  // Refuses what is queued and waits for the threads not in a read to end; those in one end when
  // it returns.
  ~ReaderThreads();

  std::chrono::milliseconds deadline() const { return deadline_; }
  Counts counts() const;

  // Reads `items` in order on the reader threads: for each, `read(item)` (a std::expected of a
  // ProcfsError), or that error held up (naming `key(item)`, the file read). `key` and `read` run
  // on a reader thread and own what they use; an item is destroyed on the thread that read it,
  // once read, or where the run let go of it.
  template <typename Item, typename Key, typename Read>
  boost::asio::awaitable<std::vector<std::invoke_result_t<Read&, const Item&>>> read_run(
      std::vector<Item> items, Key key, Read read) const {
    auto run = std::make_shared<detail::Run<Item, Key, Read>>(std::move(items), std::move(key),
                                                              std::move(read));
    co_await detail::await_run(pool_, run);
    co_return run->take_values();
  }

 private:
  std::shared_ptr<detail::ReaderPool> pool_;
  std::chrono::milliseconds deadline_;
};

}  // namespace zelkd::core::sys_graph
