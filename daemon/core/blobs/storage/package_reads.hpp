#pragma once
// Reads of package directories (their identity, their ZELK file, what a removal takes of them, what
// installs left beside them) run on reader threads of their own with a deadline
// (common/sync/reader_threads.hpp), never on the runtime's blocking pool that the store and the
// local API share, and never under the manager's locks: a package on a mount whose server stops
// answering holds up its own reads, and nothing else.
//   auto found = co_await reads.read(target, [](const fs::path& dir) { return identity_at(dir); });
//   if (!found) log(found.error().display());  // "Read held up(<dir>): no answer within 5000 ms"
//
// Reads are told apart by the mount their package directory really is on, links followed
// (common/posix/mounts.hpp, MountTable::Walk; never the path's text, so a package whose path
// reaches a mount through a link is that mount's), and the mount is whose they are (no process
// stands behind them).
//
// The deadline judges a mount's silence, never a caller's wait: a mount answers each time a read
// of it returns, and, inside a long read (a removal's walk, a tree read), each time the job calls
// `common::sync::mark_answered()` after a system call that returned. A read is held up once its
// mount has not answered for the deadline since the read began; a read queued behind reads of its
// mount that keep getting answers waits for its turn, however long, and is never taken for one
// that was not answered. A short read of a mount runs beside a long one that marks its answers
// (kSideBySide reads of one mount at once; one with fewer than three threads), so a long walk
// leaves the mount's other reads a thread, while short reads of one mount take turns; a mount that
// stops answering holds at most two threads, however many of its packages are asked for: its later
// reads answer held up at once while those wait. Up to `threads` reads that are answered run at
// once, and as many threads again may be held up on silent mounts; while every thread there may
// be is held up, every package read answers held up at once, until one of them returns.
//
// The mount is found on the caller's thread only as far as the kernel answers from memory (its
// caches, on a local disk's file system); every step past that (a name not cached, a kernel without
// RESOLVE_CACHED, a file system such as 9p, FUSE, NFS or CIFS) is a read on the package threads
// like any other, under the same deadline, keyed by the one mount that step asks, and the package's
// own read follows on the same thread when the walk ends there. The key is that mount's, not the
// mount the path's text lies under (a link leads away from it: a silent mount behind the link would
// hold the reads of the text's mount) nor a key per path (each package on one silent mount would
// then hold threads of its own): a silent mount holds its threads, its walks and reads alike, and
// never another mount's reads. Each package whose walk needs such steps goes its own way, beside
// the others, so one held up never holds up the steps of another.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/posix/mounts.hpp"
#include "common/sync/all_of.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/reader_threads.hpp"
#include "common/sync/timer.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::blobs::storage {

class PackageReads {
 public:
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kSideBySide = 2;
  static constexpr std::chrono::milliseconds kDeadline{5000};

  template <typename T>
  using Read = std::expected<T, common::sync::ReadError>;
  // The mount a package path leads to, as a key.
  using MountOf = std::function<std::string(const std::filesystem::path&)>;

  // The mounts the paths really lead to.
  explicit PackageReads(std::size_t threads = kThreads,
                        std::chrono::milliseconds deadline = kDeadline);
  // With the mount a path lies on given, for tests.
  PackageReads(std::size_t threads, std::chrono::milliseconds deadline, MountOf mount_of);
  // With the table the mounts are found in given, for tests (one that refuses the kernel's caches).
  PackageReads(std::size_t threads, std::chrono::milliseconds deadline,
               std::shared_ptr<common::posix::MountTable> mounts);

  std::chrono::milliseconds deadline() const { return readers_.deadline(); }
  // Whether a read of `package` (any caller's) is under way with its mount silent for the
  // deadline: the package's own read is held up, whatever read of it a later caller asks for.
  bool held_up(const std::filesystem::path& package) const;
  common::sync::ReaderThreads::Counts counts() const { return readers_.counts(); }

  // Sees each job as it is handed to the package threads, with the package it names, on the
  // caller's thread: a test sets one to learn which jobs were sent while a lock that must never
  // wait on a package was held. Set before the reads are shared; none in the daemon, where a job
  // then costs nothing more.
  using JobProbe = std::function<void(const std::filesystem::path& package)>;
  void probe_jobs(JobProbe probe) { probe_ = std::move(probe); }

  // `read(package)` on a package thread: its value, or held up (the error names `package`). `read`
  // owns what it uses: it may run on after its caller has gone.
  template <typename F>
  boost::asio::awaitable<Read<std::invoke_result_t<F&, const std::filesystem::path&>>> read(
      std::filesystem::path package, F read) const {
    std::vector<std::filesystem::path> one;
    one.push_back(std::move(package));
    auto values = co_await read_each(std::move(one), std::move(read));
    co_return std::move(values.front());
  }

  // `read(package)` for each of `packages`, side by side under one deadline: a package waits only
  // for a thread and for the reads of its own mount. The values come in the order of `packages`.
  template <typename F>
  boost::asio::awaitable<std::vector<Read<std::invoke_result_t<F&, const std::filesystem::path&>>>>
  read_each(std::vector<std::filesystem::path> packages, F read) const {
    co_return co_await read_each(
        std::move(packages),
        [](const std::filesystem::path& p) -> const std::filesystem::path& { return p; },
        std::move(read));
  }

  // The same for inputs that each name their package (`package_of(input)`): `read(input)`.
  template <typename Input, typename PackageOf, typename F>
  boost::asio::awaitable<std::vector<Read<std::invoke_result_t<F&, const Input&>>>> read_each(
      std::vector<Input> inputs, PackageOf package_of, F read) const {
    using T = std::invoke_result_t<F&, const Input&>;
    const auto request = readers_.request();
    std::vector<Item<Input>> items;
    items.reserve(inputs.size());
    bool walking = false;
    for (auto& input : inputs) {
      if (probe_) probe_(package_of(input));
      auto found = find_mount(package_of(input));
      walking = walking || found.walk.has_value();
      items.push_back(Item<Input>{std::move(input), std::move(found.key), std::move(found.walk)});
    }
    const auto step = step_of<Input>(std::make_shared<F>(std::move(read)));
    std::vector<Read<T>> out;
    out.reserve(items.size());
    if (!walking) {
      // Every mount known: one run, the threads taking its items side by side.
      for (auto& value :
           co_await readers_.read_each(request, std::move(items), key_of_item<Input>, step)) {
        out.push_back(value_of<T, Input>(std::move(value)));
      }
      co_return out;
    }
    // The packages of known mounts in one run, and each of the others on its way: a walk that
    // takes steps on a mount held up holds up nothing else.
    std::vector<std::optional<Read<T>>> values(items.size());
    std::vector<Item<Input>> known;
    std::vector<std::size_t> known_at;
    std::vector<boost::asio::awaitable<void>> ways;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].walk) {
        ways.push_back(walk_and_read(request, std::move(items[i]), step, values[i]));
      } else {
        known.push_back(std::move(items[i]));
        known_at.push_back(i);
      }
    }
    if (!known.empty()) {
      ways.push_back(read_known(request, std::move(known), std::move(known_at), step, values));
    }
    co_await common::sync::all_of(std::move(ways));
    for (auto& value : values) out.push_back(std::move(*value));
    co_return out;
  }

 private:
  using MountWalk = common::posix::MountTable::Walk;

  // When a thread took a walking item's step (steady clock ticks; 0: none under way), and a wake
  // once that step returns.
  struct Taken {
    std::atomic<std::int64_t> since{0};
    common::sync::Notify returned;
  };
  // A package's input, how its read is told apart, and its walk to its mount when that is not
  // known yet (the key then names the mount the walk's next step asks). The thread that reads an
  // item is handed it whole, so it may move what goes on to the next step out of it.
  template <typename Input>
  struct Item {
    mutable std::optional<Input> input;
    common::sync::ReadKey key;
    mutable std::optional<MountWalk> walk;
    std::shared_ptr<Taken> taken = {};
  };
  // An item whose walk has steps on another mount left, or ended on another mount than its thread
  // was given: it goes on from the caller.
  template <typename Input>
  struct Onward {
    Input input;
    MountWalk walk;
  };
  template <typename T, typename Input>
  using Step = Read<std::variant<T, Onward<Input>>>;

  struct Found {
    common::sync::ReadKey key;
    std::optional<MountWalk> walk;
  };
  // How a read of `package` is told apart: the package's path as errors show it, and the mount it
  // lies on, or the one the walk to it asks next, with the walk (the steps the caches answer
  // taken, on the caller's thread).
  Found find_mount(const std::filesystem::path& package) const;
  // The same for a walk under way (`key` names its package), once the caches' steps are taken.
  Found found_on(common::sync::ReadKey key, MountWalk walk) const;

  template <typename Input>
  static common::sync::ReadKey key_of_item(const Item<Input>& item) {
    return item.key;
  }

  // What an item's thread does: the walk's steps on the mount it was given, then the package's
  // read if the walk ends on that mount; else the item goes on.
  template <typename Input, typename F>
  auto step_of(std::shared_ptr<F> read) const {
    using T = std::invoke_result_t<F&, const Input&>;
    return [read = std::move(read), under_way = under_way_,
            mounts = mounts_](const Item<Input>& item) -> Step<T, Input> {
      const UnderWay::Mark mark(*under_way, item.key);
      struct Taking {
        Taken* taken;
        explicit Taking(Taken* of) : taken(of) {
          if (taken) taken->since = UnderWay::Clock::now().time_since_epoch().count();
        }
        ~Taking() {
          if (!taken) return;
          taken->since = 0;
          taken->returned.notify_one();
        }
        Taking(const Taking&) = delete;
        Taking& operator=(const Taking&) = delete;
      } const taking(item.taken.get());
      if (item.walk) {
        mounts->step_waiting(*item.walk);
        if (!item.walk->done() || item.walk->key() != item.key.waits_on) {
          return std::variant<T, Onward<Input>>(
              std::in_place_index<1>, Onward<Input>{std::move(*item.input), std::move(*item.walk)});
        }
      }
      return std::variant<T, Onward<Input>>(std::in_place_index<0>, (*read)(*item.input));
    };
  }

  // An item of known mount's answer: an item without a walk never goes on.
  template <typename T, typename Input>
  static Read<T> value_of(Step<T, Input> step) {
    if (!step) return std::unexpected(std::move(step.error()));
    return std::get<0>(std::move(*step));
  }

  template <typename T, typename Input, typename StepFn>
  boost::asio::awaitable<void> read_known(std::shared_ptr<common::sync::ReadRequest> request,
                                          std::vector<Item<Input>> items,
                                          std::vector<std::size_t> at, StepFn step,
                                          std::vector<std::optional<Read<T>>>& values) const {
    auto read = co_await readers_.read_each(std::move(request), std::move(items),
                                            key_of_item<Input>, std::move(step));
    for (std::size_t i = 0; i < read.size(); ++i) {
      values[at[i]].emplace(value_of<T, Input>(std::move(read[i])));
    }
  }

  // A package's walk and then its read, each step on a thread of the mount it asks. A step a thread
  // has begun answers held up only once it has lasted its own deadline, as a read that began does
  // (its caller may wait that long for one): what lasted its deadline is then the package's own
  // step, never its time queued.
  template <typename T, typename Input, typename StepFn>
  boost::asio::awaitable<void> walk_and_read(std::shared_ptr<common::sync::ReadRequest> request,
                                             Item<Input> item, StepFn step,
                                             std::optional<Read<T>>& value) const {
    const auto taken = std::make_shared<Taken>();
    for (;;) {
      common::sync::ReadKey key = item.key;
      item.taken = taken;
      auto read = co_await readers_.read_one(request, std::move(item), key_of_item<Input>, step);
      if (!read) {
        for (;;) {
          const std::int64_t since = taken->since;
          const auto now = UnderWay::Clock::now();
          const auto until =
              UnderWay::Clock::time_point(UnderWay::Clock::duration(since)) + readers_.deadline();
          if (since == 0 || !read.error().is_held_up() || now >= until) break;
          (void)co_await common::sync::timeout(until - now, taken->returned.notified());
        }
        value.emplace(std::unexpected(std::move(read.error())));
        co_return;
      }
      if (read->index() == 0) {
        value.emplace(std::get<0>(std::move(*read)));
        co_return;
      }
      auto onward = std::get<1>(std::move(*read));
      auto found = found_on(std::move(key), std::move(onward.walk));
      item = Item<Input>{std::move(onward.input), std::move(found.key), std::move(found.walk)};
    }
  }

  // The reads under way, by package (as errors show its path), with the mount each waits on;
  // shared with the reads, which may outlive the pool.
  struct UnderWay {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::multimap<std::string, std::string> mounts;
    class Mark {
     public:
      Mark(UnderWay& of, const common::sync::ReadKey& key);
      ~Mark();
      Mark(const Mark&) = delete;
      Mark& operator=(const Mark&) = delete;

     private:
      UnderWay& of_;
      std::multimap<std::string, std::string>::iterator at_;
    };
  };

  MountOf mount_of_;
  std::shared_ptr<common::posix::MountTable> mounts_;
  JobProbe probe_;
  std::shared_ptr<UnderWay> under_way_ = std::make_shared<UnderWay>();
  common::sync::ReaderThreads readers_;
};

}  // namespace zelkd::core::blobs::storage
