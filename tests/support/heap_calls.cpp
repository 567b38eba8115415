#include "tests/support/heap_calls.hpp"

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

#ifdef ZELK_TEST_HEAP_HOOKS
void on_allocation(const volatile void* /*block*/, std::size_t /*size*/) { ++allocations; }
void on_free(const volatile void* block) {
  if (block != nullptr) ++frees;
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

}  // namespace zelk::test
