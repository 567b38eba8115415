#include "daemon/core/sys_graph/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>

namespace zelkd::core::sys_graph {

namespace {

constexpr std::size_t kUnlimited = std::size_t{1} << 20;
constexpr std::size_t kMinReserve = 64;

}  // namespace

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
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return std::min<std::size_t>(limit.rlim_cur, kUnlimited);
}

DescriptorBudget::DescriptorBudget(std::size_t descriptors)
    : inner_size_(std::max<std::size_t>(1, descriptors / 4)),
      outer_size_(std::max<std::size_t>(1, descriptors - std::min(descriptors, inner_size_))),
      inner_(inner_size_),
      outer_(outer_size_) {}

std::shared_ptr<DescriptorBudget> DescriptorBudget::for_open_file_limit() {
  return std::make_shared<DescriptorBudget>(DescriptorShares::of(open_file_limit()).budget);
}

boost::asio::awaitable<DescriptorLease> DescriptorBudget::take(std::size_t n) const {
  return take_from(outer_, outer_size_, n);
}

boost::asio::awaitable<DescriptorLease> DescriptorBudget::take_nested(std::size_t n) const {
  return take_from(inner_, inner_size_, n);
}

boost::asio::awaitable<DescriptorLease> DescriptorBudget::take_from(common::sync::Semaphore& pool,
                                                                    std::size_t size,
                                                                    std::size_t n) const {
  if (n == 0) co_return DescriptorLease();
  auto permit = co_await pool.acquire(std::min(n, size));
  // The pools are never closed.
  if (!permit) throw std::logic_error("the descriptor budget was closed");
  co_return DescriptorLease(shared_from_this(), std::move(*permit));
}

}  // namespace zelkd::core::sys_graph
