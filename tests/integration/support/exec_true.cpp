/*
 * Forks a child that becomes /bin/true and polls until it has been reaped.
 */
#include "tests/integration/support/exec_true.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "tests/integration/support/eventually.hpp"

namespace zelk::test {

pid_t exec_true() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, so the poll goes on until it is
  // reaped.
  if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30),
                 std::chrono::milliseconds(1)))
    return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return 0;
}

}  // namespace zelk::test
