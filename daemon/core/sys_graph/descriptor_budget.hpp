#pragma once
// The descriptors the system graph holds on behalf of outside requests (process and thread
// directories held while an answer is built, Docker Engine connections), counted against one
// budget that the open-file limit sizes, so that a flood of requests waits for descriptors instead
// of running the daemon out of them.
//   auto lease = co_await budget.take(pids.size());   // waits, on no thread, a bounded time
//   if (!lease) return Resolved::error(lease.error().display());
//   ... open and hold up to pids.size() descriptors; let go of them, then of the lease ...
//
// A descriptor opened and closed within one call on one thread (a /proc file read whole) is not
// counted: the runtime's and the blocking pool's threads bound those, inside the reserve.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "common/sync/semaphore.hpp"
#include "common/traits/error_table.hpp"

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

// The descriptors this process holds open now; nothing when they cannot be counted (the listing
// needs a descriptor of its own, which a process at its limit cannot open). Walks /proc: blocks.
std::optional<std::size_t> open_descriptors();

// Why a take gave no descriptors. Its display text is the field error of what asked.
enum class DescriptorBudgetErrorKind : std::uint8_t {
  MoreThanThePool,  // more descriptors at once than the pool holds in all
  TimedOut,         // none came free within the wait limit
  StreamsFull,      // the streams' share has none free
};
std::span<const common::traits::ErrorRow<DescriptorBudgetErrorKind>> error_rows(
    DescriptorBudgetErrorKind);

class DescriptorBudgetError final : public common::traits::TableError<DescriptorBudgetErrorKind> {
 public:
  using TableError::TableError;

  static DescriptorBudgetError more_than_the_pool(std::size_t wanted, std::size_t pool) {
    return DescriptorBudgetError(Kind::MoreThanThePool, {wanted, pool});
  }
  static DescriptorBudgetError timed_out(std::chrono::milliseconds limit) {
    return DescriptorBudgetError(Kind::TimedOut, {limit.count()});
  }
  static DescriptorBudgetError streams_full(std::size_t share) {
    return DescriptorBudgetError(Kind::StreamsFull, {share});
  }
};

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

using DescriptorTake = std::expected<DescriptorLease, DescriptorBudgetError>;

// Three pools share the budget out. Work that holds descriptors while an answer is built takes
// them from the outer pool; work that needs more while a lease of the outer pool is held by what
// it belongs to (the threads of one process of a list) takes them from the inner pool, whose
// holders never wait for another lease. So no lease holder waits for one that waits for it, and
// the pools cannot deadlock. What lives as long as a subscription (an Engine stream) takes from a
// share of its own without waiting, so it never holds what requests wait for.
class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
 public:
  // How long a take waits for descriptors before it gives up.
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{10'000};

  // `descriptors` in all (at least 3): a quarter for the inner pool, an eighth for the streams,
  // the rest for the outer pool; each at least one. `ceiling`: the most descriptors the process
  // may hold open once a take of more than its whole pool has opened them (the open-file limit
  // less the reserve); 0 refuses every such take.
  explicit DescriptorBudget(std::size_t descriptors,
                            std::chrono::milliseconds wait_limit = kDefaultWaitLimit,
                            std::size_t ceiling = 0);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The budget of the daemon's open-file limit as it is now.
  static std::shared_ptr<DescriptorBudget> for_open_file_limit();

  // Waits in order of arrival, at most the wait limit, until `n` descriptors of the outer pool
  // are free; a cancelled wait takes nothing. A request for more than the whole pool (a list
  // larger than it) waits the same for all of it and holds it alone, so nothing else holds
  // descriptors of the pool meanwhile, and may then open the rest beyond it only while what the
  // process holds open now (counted on the blocking pool) and the `n` stay under the ceiling:
  // else, or when that count cannot be made, it fails, having opened nothing. The check holds at
  // the take only: the rest comes out of what the other shares (connections, streams, the inner
  // pool) leave unused then, and they may still open up to their own bounds while it is held.
  boost::asio::awaitable<DescriptorTake> take(std::size_t n) const;
  // The same of the inner pool, for work whose caller already holds a lease of the outer pool.
  boost::asio::awaitable<DescriptorTake> take_nested(std::size_t n) const;
  // `n` descriptors of the streams' share if they are free now; never waits. More than the whole
  // share fails as a take of more than a pool does.
  DescriptorTake take_stream(std::size_t n) const;

  std::size_t outer_size() const { return outer_size_; }
  std::size_t inner_size() const { return inner_size_; }
  std::size_t stream_size() const { return stream_size_; }

 private:
  boost::asio::awaitable<DescriptorTake> take_from(common::sync::Semaphore& pool, std::size_t size,
                                                   std::size_t n) const;

  std::chrono::milliseconds wait_limit_;
  std::size_t ceiling_;
  std::size_t inner_size_;
  std::size_t stream_size_;
  std::size_t outer_size_;
  mutable common::sync::Semaphore inner_;
  mutable common::sync::Semaphore streams_;
  mutable common::sync::Semaphore outer_;
};

}  // namespace zelkd::core::sys_graph
