#include "tests/support/heap_calls.hpp"

#include <atomic>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_TEST_HEAP_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace zelk::test {
namespace {

// Plain thread-locals of the executable: static TLS, no constructor, nothing the allocator's hooks
// could re-enter the allocator for.
thread_local std::uint64_t frees = 0;
thread_local std::uint64_t allocations = 0;

// The bytes of the blocks alive, of every thread, and the most they reached since the last reset.
// Blocks made before the hooks were installed are not counted in, and the few of them freed take
// a little off: a figure read as a difference.
std::atomic<std::int64_t> in_use{0};
std::atomic<std::int64_t> peak{0};

#ifdef ZELK_TEST_HEAP_HOOKS
void on_allocation(const volatile void* /*block*/, std::size_t size) {
  ++allocations;
  const auto now = in_use.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                   static_cast<std::int64_t>(size);
  for (std::int64_t most = peak.load(std::memory_order_relaxed);
       now > most && !peak.compare_exchange_weak(most, now, std::memory_order_relaxed);) {
  }
}
void on_free(const volatile void* block) {
  if (block == nullptr) return;
  ++frees;
  // The hook runs before the block is let go: its size is still known.
  const auto size = __sanitizer_get_allocated_size(block);
  in_use.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
}

// Installed before main, so the counts cover every thread the test starts.
const bool installed = __sanitizer_install_malloc_and_free_hooks(on_allocation, on_free) != 0;
#else
const bool installed = false;
#endif

}  // namespace

bool heap_calls_counted() { return installed; }
std::uint64_t frees_here() { return frees; }
std::uint64_t allocations_here() { return allocations; }
std::int64_t heap_in_use() { return in_use.load(std::memory_order_relaxed); }
std::int64_t heap_peak() { return peak.load(std::memory_order_relaxed); }
void reset_heap_peak() {
  peak.store(in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace zelk::test
