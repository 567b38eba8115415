// Makes one system call of those zelk_unit_sandbox's options refuse, and prints the error number it
// got (0 for success) on standard output: the test of the sandbox runs it with and without an
// option and compares. Every call is harmless to the machine: each changes at most this process
// (its scheduling, personality or namespaces), a file the test names, or nothing (a clock set to
// what it is, a module that does not exist).
//
//   zelk_unit_probe CALL [PATH]
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

long call(const std::string& name, const char* path) {
  if (name == "unshare-net") return ::syscall(SYS_unshare, CLONE_NEWNET);
  if (name == "unshare-files") return ::syscall(SYS_unshare, CLONE_FILES);
  if (name == "setns") {
    const int ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    return ::syscall(SYS_setns, ns, 0);
  }
  if (name == "clone3") return ::syscall(SYS_clone3, nullptr, 0);  // EINVAL when it gets through
  if (name == "personality-linux") return ::syscall(SYS_personality, PER_LINUX);
  if (name == "personality-linux32") return ::syscall(SYS_personality, PER_LINUX32);
  if (name == "sched-fifo" || name == "sched-batch" || name == "sched-7") {
    const sched_param param{.sched_priority = name == "sched-fifo" ? 1 : 0};
    const int policy = name == "sched-fifo" ? SCHED_FIFO : name == "sched-batch" ? SCHED_BATCH : 7;
    return ::syscall(SYS_sched_setscheduler, 0, policy, &param);
  }
  if (name == "chmod-setuid") return ::syscall(SYS_chmod, path, 04755);
  if (name == "chmod-plain") return ::syscall(SYS_chmod, path, 0755);
  if (name == "fchmodat-setgid") return ::syscall(SYS_fchmodat, AT_FDCWD, path, 02755);
  if (name == "mkdir-setgid") return ::syscall(SYS_mkdir, path, 02755);
  if (name == "create-setuid" || name == "create-plain") {
    const int mode = name == "create-setuid" ? 04755 : 0644;
    return ::syscall(SYS_openat, AT_FDCWD, path, O_CREAT | O_WRONLY | O_CLOEXEC, mode);
  }
  if (name == "openat2") {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    return ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  }
  if (name == "open") return ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (name == "syslog") return ::syscall(SYS_syslog, 10, nullptr, 0);  // the buffer's size
  if (name == "delete-module") return ::syscall(SYS_delete_module, path, O_NONBLOCK);
  if (name == "settimeofday") return ::syscall(SYS_settimeofday, nullptr, nullptr);
  if (name == "sethostname") return ::syscall(SYS_sethostname, path, std::strlen(path));
#if defined(__x86_64__)
  if (name == "x32-getpid") return ::syscall(SYS_getpid | 0x40000000);
#endif
  std::fprintf(stderr, "zelk_unit_probe: no call %s\n", name.c_str());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  errno = 0;
  const long result = call(argv[1], argc > 2 ? argv[2] : "");
  const int error = result >= 0 ? 0 : errno;
  std::printf("%d\n", error);
  return 0;
}
