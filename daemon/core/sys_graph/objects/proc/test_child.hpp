#pragma once
// Test support: a forked child process with a number of extra threads, ready (its threads
// started) when the constructor returns, killed and reaped when it goes. Make it before any
// runtime threads start in the test process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace zelkd::core::sys_graph::objects::proc::test
