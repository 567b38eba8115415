#include "common/posix/user_namespace.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace common::posix {
namespace {

// A child that waits to be killed, in a user namespace of its own made as `maker` when asked, and
// held by a pidfd. Only system calls after the fork: the test process may have other threads.
class Child {
 public:
  explicit Child(std::optional<uid_t> maker) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (maker && (::setresuid(*maker, *maker, *maker) != 0 || ::unshare(CLONE_NEWUSER) != 0))
        ::_exit(1);
      const char c = 'r';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the child did not start";
    ::close(ready[0]);
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    EXPECT_TRUE(pidfd_);
  }
  ~Child() { end(); }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // Killed and reaped: its pid is free to be taken.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

// Both ways to a process's user namespace find the same one, whose owner is told only below the
// host's; once the process has been reaped neither finds any, whatever took its pid since.
TEST(UserNamespace, AProcessIsItsNamespacesOwnersAndAnEndedOneIsNoOnes) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to make a namespace as another user";
  ASSERT_TRUE(host_user_namespace());
  struct Case {
    std::string name;
    std::optional<uid_t> maker;  // none: the host's own namespace
  };
  const std::vector<Case> cases = {
      {"a process of the host", std::nullopt},
      {"a process in a namespace a user made", 1000},
      {"a process in a namespace root made", 0},
  };
  for (const auto& c : cases) {
    Child child(c.maker);
    const UniqueFd by_pidfd = user_namespace_of(child.pidfd(), child.pid());
    const UniqueFd by_proc = user_namespace_through_proc(child.pidfd(), child.pid());
    ASSERT_TRUE(by_pidfd) << c.name;
    ASSERT_TRUE(by_proc) << c.name;
    const auto id = namespace_id(by_pidfd.get());
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(id, namespace_id(by_proc.get())) << c.name;
    EXPECT_EQ(*id == host_user_namespace()->id, !c.maker) << c.name;
    EXPECT_EQ(owner_of_user_namespace(by_pidfd.get()), c.maker) << c.name;

    child.end();
    EXPECT_FALSE(user_namespace_of(child.pidfd(), child.pid())) << c.name;
    EXPECT_FALSE(user_namespace_through_proc(child.pidfd(), child.pid())) << c.name;
  }
}

}  // namespace
}  // namespace common::posix
