#pragma once
// The descriptors the system graph holds on behalf of outside requests (process and thread
// directories held while an answer is built, Docker Engine connections), counted against one
// budget that the open-file limit sizes, so that a flood of requests waits for descriptors instead
// of running the daemon out of them.
//   auto lease = co_await budget.take(pids.size());   // waits, on no thread, while they are held
//   ... open and hold up to pids.size() descriptors; let go of them, then of the lease ...
//
// A descriptor opened and closed within one call on one thread (a /proc file read whole) is not
// counted: the runtime's and the blocking pool's threads bound those, inside the reserve.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "common/sync/semaphore.hpp"

namespace zelkd::core::sys_graph {

// How the daemon shares out its open-file limit: the local API's connections (other users' a
// quarter of it, root's an eighth), the reserve for the daemon's own work (its log, sockets, BPF
// objects, package installs and the descriptors its threads open for a moment; an eighth, at
// least 64), and the rest, the budget of the descriptors held for outside requests.
struct DescriptorShares {
  std::size_t limit = 0;
  std::size_t user_connections = 0;
  std::size_t root_connections = 0;
  std::size_t reserve = 0;
  // At least 1, so that requests still go one after another under the smallest limits.
  std::size_t budget = 1;

  static DescriptorShares of(std::size_t limit);
};

// The soft open-file limit (RLIMIT_NOFILE) as it is now; 2^20 when it is unlimited or unreadable.
std::size_t open_file_limit();

class DescriptorBudget;

// Descriptors counted against a budget until the lease is dropped. Drop it after the descriptors
// it stands for are closed.
class DescriptorLease {
 public:
  DescriptorLease() = default;
  DescriptorLease(std::shared_ptr<const DescriptorBudget> budget, common::sync::SemaphorePermit p)
      : budget_(std::move(budget)), permit_(std::move(p)) {}

  std::size_t count() const { return permit_.count(); }

 private:
  std::shared_ptr<const DescriptorBudget> budget_;  // declared first: outlives the permit
  common::sync::SemaphorePermit permit_;
};

// Two pools share the budget out. Work that holds descriptors takes them from the outer pool;
// work that needs more while a lease of the outer pool is held by what it belongs to (the threads
// of one process of a list) takes them from the inner pool, whose holders never wait for another
// lease. So no lease holder waits for one that waits for it, and the pools cannot deadlock.
class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
 public:
  // `descriptors` in all (at least 2): a quarter for the inner pool, the rest for the outer one.
  explicit DescriptorBudget(std::size_t descriptors);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The budget of the daemon's open-file limit as it is now.
  static std::shared_ptr<DescriptorBudget> for_open_file_limit();

  // Waits in order of arrival until `n` descriptors of the outer pool are free. A request for more
  // than the whole pool waits for all of it and holds it alone, opening the rest beyond it: one
  // list of more processes than the pool still answers, and nothing else holds descriptors
  // meanwhile.
  boost::asio::awaitable<DescriptorLease> take(std::size_t n) const;
  // The same of the inner pool, for work whose caller already holds a lease of the outer pool.
  boost::asio::awaitable<DescriptorLease> take_nested(std::size_t n) const;

  std::size_t outer_size() const { return outer_size_; }
  std::size_t inner_size() const { return inner_size_; }

 private:
  boost::asio::awaitable<DescriptorLease> take_from(common::sync::Semaphore& pool, std::size_t size,
                                                    std::size_t n) const;

  std::size_t inner_size_;
  std::size_t outer_size_;
  mutable common::sync::Semaphore inner_;
  mutable common::sync::Semaphore outer_;
};

}  // namespace zelkd::core::sys_graph
