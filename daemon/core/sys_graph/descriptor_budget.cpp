/*
 * Divides the process's open-file limit into shares and hands out leases on descriptors from three
 * separate semaphores. take and take_nested wait up to a time limit through take_from, while
 * take_stream answers at once. A request larger than its pool can still pass in take_from, by
 * holding the whole pool and checking the real number of open descriptors against a ceiling. Each
 * non-empty lease carries its permit and a reference to the budget.
 */
#include "daemon/core/sys_graph/descriptor_budget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/sync/blocking.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::sys_graph {

namespace {

// Stands for an absent limit and also caps a very high one, at 1048576.
constexpr std::size_t kUnlimited = std::size_t{1} << 20;
constexpr std::size_t kMinReserve = 64;

constexpr common::traits::ErrorRow<DescriptorBudgetErrorKind> kDescriptorBudgetRows[] = {
    {DescriptorBudgetErrorKind::MoreThanThePool, "MoreThanThePool",
     "The answer needs {} descriptors held at once, more than the {} it may hold."},
    {DescriptorBudgetErrorKind::TimedOut, "TimedOut",
     "No descriptor came free for the answer within {} ms."},
    {DescriptorBudgetErrorKind::StreamsFull, "StreamsFull",
     "Every descriptor that streams may hold ({}) is held by another stream."},
};
static_assert(common::traits::error_table_ok(kDescriptorBudgetRows));

std::size_t at_least_one(std::size_t n) { return std::max<std::size_t>(1, n); }

}  // namespace

std::span<const common::traits::ErrorRow<DescriptorBudgetErrorKind>> error_rows(
    DescriptorBudgetErrorKind) {
  return kDescriptorBudgetRows;
}

// A limit of 1024 gives 256 user connections, 128 root connections, a reserve of 128 and a budget
// of 512. At 64 the minimum reserve alone uses up the limit, and the budget falls back to 1
// instead of wrapping below zero.
DescriptorShares DescriptorShares::of(std::size_t limit) {
  DescriptorShares shares;
  shares.limit = limit;
  shares.user_connections = limit / 4;
  shares.root_connections = limit / 8;
  shares.reserve = std::max(kMinReserve, limit / 8);
  const std::size_t taken = shares.user_connections + shares.root_connections + shares.reserve;
  shares.budget = limit > taken ? limit - taken : 1;
  return shares;
}

std::size_t open_file_limit() {
  rlimit limit{};
  // The soft limit is the one the kernel enforces. A failed query is treated like no limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return std::min<std::size_t>(limit.rlim_cur, kUnlimited);
}

std::optional<std::size_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t open = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] != '.') ++open;
  }
  // Read before closedir, which may change errno.
  const bool whole = errno == 0;
  ::closedir(dir);
  if (!whole) return std::nullopt;
  // Less the one the listing itself held.
  return open > 0 ? open - 1 : 0;
}

// 512 descriptors split into 128 inner, 64 stream and 320 outer. Each pool gets at least one, so
// for tiny budgets the three together exceed the number given. The sizes are used to build the
// semaphores and so must be declared before them in the class.
DescriptorBudget::DescriptorBudget(std::size_t descriptors, std::chrono::milliseconds wait_limit,
                                   std::size_t ceiling)
    : wait_limit_(wait_limit),
      ceiling_(ceiling),
      inner_size_(at_least_one(descriptors / 4)),
      stream_size_(at_least_one(descriptors / 8)),
      outer_size_(at_least_one(descriptors - std::min(descriptors, inner_size_ + stream_size_))),
      inner_(inner_size_),
      streams_(stream_size_),
      outer_(outer_size_) {}

// With a limit of 1024 the ceiling is 1024 - 128 = 896. When the reserve covers the whole limit
// the ceiling is 0, which makes take_from refuse oversized requests outright.
std::shared_ptr<DescriptorBudget> DescriptorBudget::for_open_file_limit() {
  const auto shares = DescriptorShares::of(open_file_limit());
  return std::make_shared<DescriptorBudget>(shares.budget, kDefaultWaitLimit,
                                            shares.limit - std::min(shares.limit, shares.reserve));
}

boost::asio::awaitable<DescriptorTake> DescriptorBudget::take(std::size_t n) const {
  return take_from(outer_, outer_size_, n);
}

// Draws on a pool of its own, so a caller already holding a lease from take does not wait for
// other such holders to finish.
boost::asio::awaitable<DescriptorTake> DescriptorBudget::take_nested(std::size_t n) const {
  return take_from(inner_, inner_size_, n);
}

// Never waits, and has no way past the pool size: a full pool is reported as an error straight
// away.
DescriptorTake DescriptorBudget::take_stream(std::size_t n) const {
  if (n == 0) return DescriptorLease();
  if (n > stream_size_)
    return std::unexpected(DescriptorBudgetError::more_than_the_pool(n, stream_size_));
  auto permit = streams_.try_acquire(n);
  if (!permit) return std::unexpected(DescriptorBudgetError::streams_full(stream_size_));
  return DescriptorLease(shared_from_this(), std::move(*permit));
}

boost::asio::awaitable<DescriptorTake> DescriptorBudget::take_from(common::sync::Semaphore& pool,
                                                                   std::size_t size,
                                                                   std::size_t n) const {
  if (n == 0) co_return DescriptorLease();
  if (n > size && ceiling_ == 0) {
    co_return std::unexpected(DescriptorBudgetError::more_than_the_pool(n, size));
  }
  // A request for 400 from a pool of 320 takes all 320 permits, so only one oversized request per
  // pool can be past this point at a time.
  const std::size_t counted = std::min(n, size);
  // Taken at once when free, so that only a take that must wait pays for a timer.
  auto permit = pool.try_acquire(counted);
  // Only a lack of permits is worth waiting for; any other error falls through to the throw below.
  if (!permit && permit.error() == common::sync::SemaphoreError::NoPermits) {
    auto waited = co_await common::sync::timeout(wait_limit_, pool.acquire(counted));
    if (!waited) co_return std::unexpected(DescriptorBudgetError::timed_out(wait_limit_));
    permit = std::move(*waited);
  }
  // The pools are never closed.
  if (!permit) throw std::logic_error("the descriptor budget was closed");
  if (n > size) {
    // The whole pool is held: what opens beyond it must leave the reserve under the limit free.
    // The count walks /proc, so it runs on the blocking pool. A count that cannot be made (most
    // often: no descriptor left to list with, exactly when nothing more may be opened) refuses.
    const auto open = co_await common::sync::blocking([] { return open_descriptors(); });
    if (!open) co_return std::unexpected(DescriptorBudgetError::more_than_the_pool(n, size));
    // With a ceiling of 896 and 500 open, a request for 400 would reach 900 and is refused; the
    // error then names the larger of the pool size and the 396 still left.
    if (*open + n > ceiling_) {
      co_return std::unexpected(DescriptorBudgetError::more_than_the_pool(
          n, std::max(size, ceiling_ - std::min(ceiling_, *open))));
    }
  }
  // The lease shares ownership of the budget, so the semaphore behind the permit outlives it. This
  // requires the budget itself to be owned by a shared_ptr.
  co_return DescriptorLease(shared_from_this(), std::move(*permit));
}

}  // namespace zelkd::core::sys_graph
