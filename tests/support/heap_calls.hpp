#pragma once
// How many heap blocks the calling thread has freed (and allocated) since the test process began,
// counted by the sanitizer's allocator hooks: where work ran, as a figure the machine's load cannot
// move. A test that asks whether a large value was let go off a runtime thread reads the runtime
// thread's count before and after, on that thread, and compares the difference with the number of
// blocks the value held.
//   const std::uint64_t before = zelk::test::frees_here();   // on the thread that is watched
//   ...
//   EXPECT_LT(zelk::test::frees_here() - before, blocks / 2);

#include <cstdint>

namespace zelk::test {

// True when the hooks count (a sanitizer build); without them every count stays 0, and a test that
// relies on them says so instead of passing.
bool heap_calls_counted();

// Heap blocks freed by the calling thread so far.
std::uint64_t frees_here();

// Heap blocks allocated by the calling thread so far.
std::uint64_t allocations_here();

// The bytes in use in the heap now, every thread's blocks together, as the hooks count them (the
// sizes asked for), and the most they reached since `reset_heap_peak`: what values really hold at
// their highest, however briefly, which no sampling could miss. Read as differences.
//   zelk::test::reset_heap_peak();
//   const std::int64_t before = zelk::test::heap_in_use();
//   ...
//   EXPECT_LE(zelk::test::heap_peak() - before, limit);
std::int64_t heap_in_use();
std::int64_t heap_peak();
void reset_heap_peak();

}  // namespace zelk::test
