#pragma once
// What the benchmarks that run a real zelkd share: starting a program with its output in a log
// file, and a mount namespace of the process's own with a bpffs where the daemon pins what its
// packages load (and tracefs, which tracepoint programs attach through).
//
//   if (auto failed = zelk_bench::enter_private_bpf_mounts(dir / "bpffs"); !failed.empty()) ...
//   const pid_t pid = zelk_bench::spawn_logged({ZELKD_BINARY, "--bpf-fs", ...}, dir / "zelkd.log");

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace zelk_bench {

// Starts `args` (the program, then its arguments) with standard output and error appended to
// `out`. The child is killed when this process ends.
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(122);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Runs `args` as spawn_logged does and waits for it: its exit status, 128 when it did not exit.
inline int run_logged(const std::vector<std::string>& args, const std::filesystem::path& out) {
  const pid_t pid = spawn_logged(args, out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Enters a mount namespace of the process's own (call it before any thread starts: unshare
// refuses threaded callers), mounts tracefs where it is missing and a bpffs at `bpffs`, which it
// creates. Empty on success, else what failed.
inline std::string enter_private_bpf_mounts(const std::filesystem::path& bpffs) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot enter a private mount namespace";
  if (::access("/sys/kernel/tracing/events", F_OK) != 0 &&
      ::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0)
    return "cannot mount tracefs";
  std::error_code ec;
  std::filesystem::create_directories(bpffs, ec);
  if (ec || ::mount("bpf", bpffs.c_str(), "bpf", 0, "mode=0700") != 0) return "cannot mount bpffs";
  return {};
}

}  // namespace zelk_bench
