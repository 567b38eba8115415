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
// (common/posix/mounts.hpp, MountTable::mount_reached: found through the kernel's caches alone,
// never waiting itself; never the path's text, so a package whose path reaches a mount through a
// link is that mount's), and the mount is whose they are (no process stands behind them).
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

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/sync/reader_threads.hpp"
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
    std::vector<Item<Input>> items;
    items.reserve(inputs.size());
    for (auto& input : inputs) {
      if (probe_) probe_(package_of(input));
      auto key = key_of(package_of(input));
      items.push_back(Item<Input>{std::move(input), std::move(key)});
    }
    co_return co_await readers_.read_each(
        readers_.request(), std::move(items), [](const Item<Input>& item) { return item.key; },
        [read = std::move(read),
         under_way = under_way_](const Item<Input>& item) mutable -> Read<T> {
          const UnderWay::Mark mark(*under_way, item.key);
          return read(item.input);
        });
  }

 private:
  template <typename Input>
  struct Item {
    Input input;
    common::sync::ReadKey key;
  };
  // What a read of `package` is told apart by: the package's path as errors show it, and the mount
  // it lies on.
  common::sync::ReadKey key_of(const std::filesystem::path& package) const;

  // The reads under way, by package (as errors show its path), with the mount each waits on;
  // shared with the reads, which may outlive the pool.
  struct UnderWay {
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
  JobProbe probe_;
  std::shared_ptr<UnderWay> under_way_ = std::make_shared<UnderWay>();
  common::sync::ReaderThreads readers_;
};

}  // namespace zelkd::core::blobs::storage
