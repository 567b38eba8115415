#pragma once
// The bytes the process's heap has in use now, as its allocator counts them (the sanitizer's, when
// one replaces it): what values hold in memory, measured apart from any accounting of the code
// under test.
//   const std::size_t before = zelk::test::heap_bytes();

#include <malloc.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#endif

#include <cstddef>

namespace zelk::test {

inline std::size_t heap_bytes() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return __sanitizer_get_current_allocated_bytes();
#endif
#endif
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace zelk::test
