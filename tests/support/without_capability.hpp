#pragma once
// Runs a check in a child process whose thread has dropped a capability from its effective set, as
// a daemon started with fewer capabilities would run it: for tests of what code does without
// CAP_SYS_ADMIN. The check must be plain blocking work (the child has one thread); it answers a
// small exit code, which the parent gets back (-1 when the child could not drop the capability or
// ended otherwise).
//   EXPECT_EQ(zelk::test::without_capability(CAP_SYS_ADMIN, [&] { return f() ? 0 : 1; }), 0);

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zelk::test {

inline int without_capability(int capability, const std::function<int()>& check) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(120);
    data[capability / 32].effective &= ~(1u << (capability % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(121);
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code == 120 || code == 121 ? -1 : code;
}

}  // namespace zelk::test
