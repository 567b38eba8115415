#pragma once
// The /proc reader: process and thread handles that hold their directory open (a path-only
// descriptor) and read every file and link relative to it, so each read goes to the process the
// handle was made for. The root is a parameter ("/proc" in the daemon) so tests feed fixtures.
// All calls block: the daemon makes them on the blocking pool, or inline for those that take no
// lock of the process (stat, status, schedstat, the links), but for the command line and the io
// counters, which another process can hold up: those on the reader threads (reader_threads.hpp).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/sys_graph/objects/proc/records.hpp"
#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

namespace zelkd::core::sys_graph::objects::proc {

inline constexpr const char* kDefaultProcRoot = "/proc";

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  int fd_ = -1;
};

// What a process directory and a thread directory both offer: the four record files.
class DirHandle {
 public:
  DirHandle(std::string path, Fd dir) : path_(std::move(path)), dir_(std::move(dir)) {}

  const std::string& path() const { return path_; }
  int fd() const { return dir_.get(); }

  // The whole content of the file `name` of this directory.
  std::expected<std::string, ProcfsError> read_file(const char* name) const;

  std::expected<StatRecord, ProcfsError> stat() const;
  std::expected<StatusRecord, ProcfsError> status() const;
  std::expected<IoRecord, ProcfsError> io() const;
  std::expected<SchedstatRecord, ProcfsError> schedstat() const;

 private:
  std::string path_;
  Fd dir_;
};

class TaskHandle : public DirHandle {
 public:
  TaskHandle(std::int32_t pid, std::int32_t tid, std::string path, Fd dir)
      : DirHandle(std::move(path), std::move(dir)), pid_(pid), tid_(tid) {}

  std::int32_t pid() const { return pid_; }
  std::int32_t tid() const { return tid_; }

 private:
  std::int32_t pid_;
  std::int32_t tid_;
};

class ProcessHandle : public DirHandle {
 public:
  ProcessHandle(std::int32_t pid, std::string path, Fd dir)
      : DirHandle(std::move(path), std::move(dir)), pid_(pid) {}

  std::int32_t pid() const { return pid_; }

  // The owner of the process's directory.
  std::expected<std::uint32_t, ProcfsError> uid() const;
  // The target of the link `name` (root, cwd, exe), invalid UTF-8 replaced.
  std::expected<std::string, ProcfsError> link(const char* name) const;
  // The arguments of the command line.
  std::expected<std::vector<std::string>, ProcfsError> cmdline() const;
  // The ids of the threads listed under task/ that `keep` accepts (all without one), in listing
  // order. Fails when the task directory cannot be opened or listed.
  std::expected<std::vector<std::int32_t>, ProcfsError> task_ids(
      const std::function<bool(std::int32_t)>& keep = nullptr) const;
  // The threads of `tids`, in that order, each holding its directory open. A thread that has
  // ended (its directory gone) is left out; any other failure to open one fails the whole list.
  std::expected<std::vector<TaskHandle>, ProcfsError> open_tasks(
      const std::vector<std::int32_t>& tids) const;
  // Both: the threads listed whose id `keep` accepts. Refused threads are never opened, so a
  // filter over many threads holds no more descriptors than the threads it keeps.
  std::expected<std::vector<TaskHandle>, ProcfsError> tasks(
      const std::function<bool(std::int32_t)>& keep = nullptr) const;

 private:
  std::int32_t pid_;
};

// Whose processes are, as the reader threads bound them: the user who can keep them from
// answering. A process of the host's user namespace (the daemon's own) is the user's it runs as
// (the owner of its directory, ProcessHandle::uid). A process in a user namespace below it is the
// user's who owns the outermost namespace of its chain below the host's: that user maps whatever
// uids the namespace gives its processes (a range of subordinate uids, say) and can take each of
// them, so those uids are one user, not one each. When a namespace cannot be read (a fixture
// tree, a kernel without the namespace ioctls) the process is its directory's owner's.
//
// One ProcessOwners serves one pass over a list and remembers the owner of each namespace it
// walked, keeping that namespace open while it does so: the inode number it is remembered by is
// then that namespace's and no later one's. Not thread-safe.
class ProcessOwners {
 public:
  // The owner of the process of `h`; fails as ProcessHandle::uid does.
  std::expected<std::uint32_t, ProcfsError> of(const ProcessHandle& h);

 private:
  struct Known {
    Fd ns;
    std::optional<std::uint32_t> owner;  // none: the process's own uid stands
  };
  // By the text of the namespace's link, which names its inode.
  std::map<std::string, Known, std::less<>> known_;
};

// The reader's error for a failed system call on `path`: a process that has ended (ESRCH) is not
// found like a missing file, and the path is shown with invalid UTF-8 replaced.
ProcfsError errno_error(int err, const std::string& path);
// Content that breaks its file's form.
ProcfsError incomplete(const std::string& path);

// The id an entry name of /proc or of a task directory stands for: decimal digits that fit a
// signed 32-bit number, nothing else.
std::optional<std::int32_t> entry_id(const char* name);

std::expected<ProcessHandle, ProcfsError> open_process(const std::string& root, std::int32_t pid);

// The ids of the processes listed under `root`, in listing order. Fails when `root` cannot be
// opened or listed.
std::expected<std::vector<std::int32_t>, ProcfsError> list_process_ids(const std::string& root);
// The processes of `pids` under `root`, in that order, each holding its directory open. A process
// that has ended since it was listed is left out; any other failure to open one (out of
// descriptors, say) fails the whole list, which is never answered short.
std::expected<std::vector<ProcessHandle>, ProcfsError> open_processes(
    const std::string& root, const std::vector<std::int32_t>& pids);
// Both: every process of `root`.
std::expected<std::vector<ProcessHandle>, ProcfsError> list_processes(const std::string& root);

}  // namespace zelkd::core::sys_graph::objects::proc
