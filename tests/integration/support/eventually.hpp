#pragma once
// Waiting for something a separate process does, with a bound: the process-level counterpart of
// the runtime kit's coroutine helper, for tests that poll files, sockets and the kernel.
//
//   ASSERT_TRUE(zelk::test::eventually([&] { return !fs::exists(pin); }));

#include <chrono>
#include <thread>

namespace zelk::test {

// The default bound only ends a test that would otherwise hang: a loaded machine running every
// sanitizer test at once can keep a daemon off the CPU for seconds.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace zelk::test
