#pragma once
// For the benchmarks that set one of our paths beside an outside program doing the same work: the
// program run with its output thrown away, and the summary line's figures in milliseconds and as
// their ratio.
//
//   if (!zelk_bench::run_quietly({"/usr/bin/curl", "-sf", url})) state.SkipWithError("curl
//   failed"); std::printf("x: %s; curl %s; ratio %s\n", zelk_bench::ms(figures, "BM_mine").c_str(),
//               zelk_bench::ms(figures, "BM_curl").c_str(),
//               zelk_bench::ratio(figures, "BM_mine", "BM_curl").c_str());

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/summary.hpp"

extern char** environ;

namespace zelk_bench {

// Runs `argv` (its first word a path, or a name looked up on PATH) with standard output on
// /dev/null and waits for it; true when it exited with 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A case's time per iteration in milliseconds, one decimal, or "n/a" when it did not run.
inline std::string ms(const std::map<std::string, Figures>& figures, const std::string& name) {
  if (!figures.contains(name)) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", figures.at(name).ns_per_item / 1e6);
  return text;
}

// The time of `mine` over that of `theirs`, two decimals, or "n/a" when either did not run.
inline std::string ratio(const std::map<std::string, Figures>& figures, const std::string& mine,
                         const std::string& theirs) {
  if (!figures.contains(mine) || !figures.contains(theirs)) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                figures.at(mine).ns_per_item / figures.at(theirs).ns_per_item);
  return text;
}

}  // namespace zelk_bench
