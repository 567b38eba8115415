#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// With ZELK_TEST_CPU_SLOTS naming a directory (the test command sets it for the runs where many
// tests go side by side), the test and every process it starts (daemons, clients) run on two CPUs
// of a slot of their own: the first slot whose lock file no other test holds, slot k being the
// k-th and the next CPU this process was given. A test then sees the same two CPUs on a machine
// of eight as on one of two, and its sanitized processes start as many threads as there; spread
// over every CPU of a large machine they took about a third more CPU time for the same work (each
// thread's start and end, and each unmapping reaching every CPU the process ran on), and the
// suite is bound by CPU time. Without the variable, or where no slot can be taken, nothing changes.
void take_cpu_slot() {
  const char* dir = std::getenv("ZELK_TEST_CPU_SLOTS");
  if (dir == nullptr || *dir == '\0') return;
  cpu_set_t given;
  CPU_ZERO(&given);
  if (sched_getaffinity(0, sizeof(given), &given) != 0) return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &given)) cpus.push_back(cpu);
  }
  if (cpus.size() <= 2) return;
  for (std::size_t slot = 0; slot < cpus.size(); ++slot) {
    const std::string path = std::string(dir) + "/slot-" + std::to_string(slot);
    // Held for the test's life, closed by its exec'd children: a slot frees when the test ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[slot], &two);
    CPU_SET(cpus[(slot + 1) % cpus.size()], &two);
    if (sched_setaffinity(0, sizeof(two), &two) != 0) ::close(fd);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  take_cpu_slot();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
