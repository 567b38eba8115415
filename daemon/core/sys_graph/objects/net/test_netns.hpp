#pragma once
// Test support: a network namespace made for one test (removed with it) and a way to run code
// inside it in a child process, with a sysfs of that namespace mounted privately, so values read
// there can be compared exactly with what the test configured. The machine's own interfaces are
// never touched.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace zelkd::core::sys_graph::objects::net::test {

class TestNetns {
 public:
  explicit TestNetns(const std::string& tag)
      : name_("zelk-" + tag + "-" + std::to_string(::getpid())) {
    (void)!::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    ok_ = ::system(("ip netns add " + name_).c_str()) == 0;
  }
  ~TestNetns() { (void)!::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs an `ip` command against this namespace ("link add ..." becomes "ip -n NAME link add").
  bool ip(const std::string& args) const {
    return ::system(("ip -n " + name_ + " " + args).c_str()) == 0;
  }
  // Runs a shell command inside the namespace and answers what it printed.
  std::string exec(const std::string& command) const {
    std::string out;
    const std::string line = "ip netns exec " + name_ + " sh -c '" + command + "'";
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // Runs `fn` in a child process inside the namespace, with its sysfs mounted at `sysfs` (in a
  // private mount namespace of the child), and answers what `fn` returned; empty when the child
  // could not enter the namespace.
  std::string run_inside(const std::filesystem::path& sysfs,
                         const std::function<std::string()>& fn) const {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(1);
      }
      std::filesystem::create_directories(sysfs);
      if (::mount("sysfs", sysfs.c_str(), "sysfs", 0, nullptr) != 0) ::_exit(2);
      const std::string out = fn();
      std::size_t done = 0;
      while (done < out.size()) {
        const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) ::_exit(3);
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace zelkd::core::sys_graph::objects::net::test
