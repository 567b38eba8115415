#pragma once
// Runs a call while the process may open only a given number of descriptors more than it holds:
// for tests of what code does when the descriptors run out.
//   auto answer = zelk::test::with_room(0, [&] { return rt.block_on(work()); });

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/posix/posix.hpp"

namespace zelk::test {

// Runs `fn` while the process may open only `room` descriptors more than it holds now, and gives
// the limit back after. The holes below its highest descriptor are filled first, so the limit
// leaves exactly that room. Nothing, with a test failure added, when the limit cannot be set.
template <typename F>
auto with_room(int room, F fn) -> std::optional<decltype(fn())> {
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename()));
  }
  std::vector<common::posix::UniqueFd> fillers;
  for (;;) {
    common::posix::UniqueFd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!f) {
      ADD_FAILURE() << "no descriptor to fill a hole with";
      return std::nullopt;
    }
    if (f.get() > highest) break;
    fillers.push_back(std::move(f));
  }
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) {
    ADD_FAILURE() << "getrlimit failed";
    return std::nullopt;
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    ADD_FAILURE() << "setrlimit failed";
    return std::nullopt;
  }
  auto out = fn();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  return out;
}

}  // namespace zelk::test
