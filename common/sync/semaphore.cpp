/*
 * Counts permits under a mutex and hands them out in arrival order. A request first tries to take
 * its permits at once; if too few are free or others are queued, `acquire` awaits the core while
 * `try_acquire` reports the refusal. Returned permits go back to the core, which then serves
 * waiters from the front. Wakeups are gathered while the mutex is held and delivered after it is
 * dropped.
 */
#include "common/sync/semaphore.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/sync/detail/semaphore_core.hpp"
#include "common/traits/error_table.hpp"

namespace common::sync {

namespace detail {

namespace {

// Needs `a` at most kMaxPermits, or the subtraction wraps. Comparing `b` with the room left keeps
// `a + b` from overflowing: with `a` two below the limit and `b` = 5, 5 > 2 yields the limit.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return std::min(Semaphore::kMaxPermits,
                  b > Semaphore::kMaxPermits - a ? Semaphore::kMaxPermits : a + b);
}

}  // namespace

bool SemaphoreCore::try_acquire(std::size_t n, bool& closed) {
  std::lock_guard lock(mu_);
  closed = closed_;
  // A non-empty queue refuses even a request that would fit, so newcomers can't overtake; n = 0 is
  // held to the same rule.
  if (closed_ || !empty_locked() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

void SemaphoreCore::release(std::size_t n) {
  Wakeups wakeups;
  {
    std::lock_guard lock(mu_);
    permits_ = saturating_add(permits_, n);
    serve_locked(wakeups);
  }
  deliver(wakeups);
}

void SemaphoreCore::close() {
  Wakeups wakeups;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_all_locked(WakeReason::Closed, 0, wakeups);
  }
  deliver(wakeups);
}

bool SemaphoreCore::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t SemaphoreCore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

// True means `w` need not wait: closed or granted, with closing checked first so that free permits
// can't hide it.
bool SemaphoreCore::admit_locked(Parked& w) {
  if (closed_) {
    w.reason = WakeReason::Closed;
    return true;
  }
  if (permits_ < w.need) return false;
  permits_ -= w.need;
  w.reason = WakeReason::Granted;
  w.got = w.need;
  return true;
}

void SemaphoreCore::give_back_locked(const Parked& w, Wakeups& wakeups) {
  permits_ = saturating_add(permits_, w.got);
  serve_locked(wakeups);
}

// Strict FIFO: the head waits until its whole request fits, and nobody passes it.
void SemaphoreCore::serve_locked(Wakeups& wakeups) {
  // With 3 permits and queued needs of 2, 4 and 1, the 2 is served, then the 4 stops the loop
  // though the 1 would fit.
  while (!empty_locked() && front_locked().need <= permits_) {
    const std::size_t need = front_locked().need;
    permits_ -= need;
    wake_front_locked(WakeReason::Granted, need, wakeups);
  }
}

}  // namespace detail

constexpr common::traits::ErrorRow<SemaphoreError> kSemaphoreErrorRows[] = {
    {SemaphoreError::Closed, "Closed", "semaphore closed"},
    {SemaphoreError::NoPermits, "NoPermits", "no permits available"},
};
static_assert(common::traits::plain_error_table_ok(kSemaphoreErrorRows));
std::span<const common::traits::ErrorRow<SemaphoreError>> error_rows(SemaphoreError) {
  return kSemaphoreErrorRows;
}

std::string_view to_string(SemaphoreError error) { return common::traits::error_text(error); }

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : core_(std::exchange(other.core_, nullptr)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Permits already held go back first; overwriting the fields would lose them.
    release();
    core_ = std::exchange(other.core_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (core_ != nullptr && count_ != 0) core_->release(count_);
  // Clearing both makes a second call, or the destructor afterwards, do nothing.
  core_ = nullptr;
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_unique<detail::SemaphoreCore>(std::min(permits, kMaxPermits))) {}

Semaphore::~Semaphore() = default;

namespace {

void check_request(std::size_t n) {
  if (n > Semaphore::kMaxPermits)
    throw std::invalid_argument("semaphore request above the permit limit");
}

}  // namespace

boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> Semaphore::acquire(
    std::size_t n) {
  // Runs in the coroutine body, so an oversized `n` throws when the result is awaited, not at the
  // call.
  check_request(n);
  bool closed = false;
  if (core_->try_acquire(n, closed)) co_return SemaphorePermit(core_.get(), n);
  if (closed) co_return std::unexpected(SemaphoreError::Closed);
  if (co_await core_->acquire(n) == detail::WakeReason::Closed)
    co_return std::unexpected(SemaphoreError::Closed);
  co_return SemaphorePermit(core_.get(), n);
}

std::expected<SemaphorePermit, SemaphoreError> Semaphore::try_acquire(std::size_t n) {
  check_request(n);
  bool closed = false;
  if (core_->try_acquire(n, closed)) return SemaphorePermit(core_.get(), n);
  return std::unexpected(closed ? SemaphoreError::Closed : SemaphoreError::NoPermits);
}

void Semaphore::close() { core_->close(); }
bool Semaphore::is_closed() const { return core_->is_closed(); }

}  // namespace common::sync
