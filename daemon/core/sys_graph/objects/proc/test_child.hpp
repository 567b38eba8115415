#pragma once
// Test support: a forked child process with a number of extra threads, ready (its threads
// started) when the constructor returns, killed and reaped when it goes. Make it before any
// runtime threads start in the test process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace zelkd::core::sys_graph::objects::proc::test {

// A child that starts `threads` extra threads, says so on a pipe and then waits to be killed.
class Child {
 public:
  explicit Child(int threads) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::vector<std::thread> workers;
      for (int i = 0; i < threads; ++i) {
        workers.emplace_back([] {
          for (;;) ::pause();
        });
      }
      const char ready = 'r';
      (void)!::write(fds[1], &ready, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
  }
  ~Child() { end(); }

  pid_t pid() const { return pid_; }
  void stop() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A user namespace made by the user `owner` (who then owns it), as a user's container runtime makes
// one: its uids 0 to 65535 are the host's from `base` (the user's subordinate range), and in it one
// process for each of `uids`, running as that uid of the namespace (`base + uid` on the host), and
// one more in a namespace nested inside it (made by its root, `base` on the host). Each process
// waits to be killed; all are killed and reaped when it goes. Needs root.
class UserNamespace {
 public:
  UserNamespace(uid_t owner, uid_t base, const std::vector<uid_t>& uids) {
    int ready[2];
    int go[2];
    int joined[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    EXPECT_EQ(::pipe(joined), 0);
    const std::size_t count = std::min<std::size_t>(uids.size() + 1, kMost);
    holder_ = ::fork();
    if (holder_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Only system calls from here: the test process may have had other threads.
      if (::setresuid(owner, owner, owner) != 0) ::_exit(1);
      ::prctl(PR_SET_DUMPABLE, 1);
      if (::unshare(CLONE_NEWUSER) != 0) ::_exit(2);
      char c = 'u';
      if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
      // Mapped now: each member takes its ids of the namespace and says it is there; the last
      // makes a namespace of its own inside this one.
      pid_t members[kMost];
      for (std::size_t i = 0; i < count; ++i) {
        members[i] = ::fork();
        if (members[i] == 0) {
          const uid_t id = i + 1 < count ? uids[i] : 0;
          if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(4);
          if (i + 1 == count && ::unshare(CLONE_NEWUSER) != 0) ::_exit(5);
          ::prctl(PR_SET_DUMPABLE, 1);
          if (::write(joined[1], &c, 1) != 1) ::_exit(6);
          for (;;) ::pause();
        }
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (::read(joined[0], &c, 1) != 1) ::_exit(7);
      }
      if (::write(ready[1], members, count * sizeof(pid_t)) < 0) ::_exit(8);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(joined[0]);
    ::close(joined[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    const std::string map = "0 " + std::to_string(base) + " 65536\n";
    for (const char* file : {"uid_map", "gid_map"}) {
      const std::string path = "/proc/" + std::to_string(holder_) + "/" + file;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << path;
      EXPECT_EQ(::write(fd, map.data(), map.size()), static_cast<ssize_t>(map.size())) << path;
      ::close(fd);
    }
    EXPECT_EQ(::write(go[1], &c, 1), 1);
    ::close(go[1]);
    std::vector<pid_t> pids(count);
    std::size_t bytes = 0;
    const std::size_t want = count * sizeof(pid_t);
    while (bytes < want) {
      const ssize_t n =
          ::read(ready[0], reinterpret_cast<char*>(pids.data()) + bytes, want - bytes);
      if (n <= 0) break;
      bytes += static_cast<std::size_t>(n);
    }
    ::close(ready[0]);
    EXPECT_EQ(bytes, want) << "the namespace's processes did not start";
    if (bytes != want) return;
    nested_ = pids.back();
    pids.pop_back();
    members_ = std::move(pids);
  }
  UserNamespace(const UserNamespace&) = delete;
  UserNamespace& operator=(const UserNamespace&) = delete;
  ~UserNamespace() {
    for (const pid_t pid : members_) ::kill(pid, SIGKILL);
    if (nested_ > 0) ::kill(nested_, SIGKILL);
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }

  // The namespace's first process, which made it (its uid on the host is `owner`).
  pid_t holder() const { return holder_; }
  // The processes running as `uids`, in that order.
  const std::vector<pid_t>& members() const { return members_; }
  // The process in the namespace nested inside it.
  pid_t nested() const { return nested_; }

 private:
  static constexpr std::size_t kMost = 64;

  pid_t holder_ = -1;
  std::vector<pid_t> members_;
  pid_t nested_ = -1;
};

}  // namespace zelkd::core::sys_graph::objects::proc::test
