#include "daemon/core/sys_graph/objects/proc/reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/posix/user_namespace.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph::objects::proc {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Closes a directory stream on every path out.
struct DirStream {
  DIR* dir = nullptr;
  ~DirStream() {
    if (dir) ::closedir(dir);
  }
};

std::string join(const std::string& dir, const char* name) {
  std::string p = dir;
  p += '/';
  p += name;
  return p;
}

// Whether a failed open of a process's or thread's directory says that it has ended since it was
// listed: the one failure that leaves it out of a list. On any other the list fails, and lets go
// of the directories it opened before it makes its error, so that the error is not made (and
// handled) out of descriptors.
bool has_ended(int err) { return err == ENOENT || err == ESRCH; }

// The ids named by the entries of an open directory that `keep` accepts (all without one), or the
// errno of a failed read: an error while listing is no shorter list.
std::expected<std::vector<std::int32_t>, int> listed_ids(
    DIR* dir, const std::function<bool(std::int32_t)>& keep) {
  std::vector<std::int32_t> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return out;
    }
    const auto id = entry_id(e->d_name);
    if (id && (!keep || keep(*id))) out.push_back(*id);
  }
}

}  // namespace

std::expected<std::string, ProcfsError> DirHandle::read_file(const char* name) const {
  const Fd fd(::openat(dir_.get(), name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(errno_error(errno, join(path_, name)));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, join(path_, name)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

template <typename Parse>
auto read_record(const DirHandle& h, const char* name, Parse parse)
    -> std::expected<typename decltype(parse(std::string_view()))::value_type, ProcfsError> {
  auto text = h.read_file(name);
  if (!text) return std::unexpected(text.error());
  auto record = parse(*text);
  if (!record) return std::unexpected(incomplete(join(h.path(), name)));
  return std::move(*record);
}

}  // namespace

std::expected<StatRecord, ProcfsError> DirHandle::stat() const {
  return read_record(*this, "stat", parse_stat);
}
std::expected<StatusRecord, ProcfsError> DirHandle::status() const {
  return read_record(*this, "status", parse_status);
}
std::expected<IoRecord, ProcfsError> DirHandle::io() const {
  return read_record(*this, "io", parse_io);
}
std::expected<SchedstatRecord, ProcfsError> DirHandle::schedstat() const {
  return read_record(*this, "schedstat", parse_schedstat);
}

std::expected<std::uint32_t, ProcfsError> ProcessHandle::uid() const {
  struct stat st{};
  if (::fstat(fd(), &st) != 0) return std::unexpected(errno_error(errno, path()));
  // The directory of a process that has ended still answers fstat, as owned by root; only a
  // lookup inside it says the process is gone. Checked after the owner was taken, so an owner
  // that is answered belonged to the live process.
  struct stat alive{};
  if (::fstatat(fd(), "stat", &alive, 0) != 0) {
    return std::unexpected(errno_error(errno, join(path(), "stat")));
  }
  return static_cast<std::uint32_t>(st.st_uid);
}

std::expected<std::uint32_t, ProcfsError> ProcessOwners::of(const ProcessHandle& h) {
  struct stat dir{};
  if (::fstat(h.fd(), &dir) != 0) return std::unexpected(errno_error(errno, h.path()));
  const auto& host = common::posix::host_user_namespace();
  const auto link = host ? common::posix::namespace_link(h.fd(), "ns/user") : std::nullopt;
  // No namespace to read (a fixture tree, the process gone): as its directory says.
  if (!link) return h.uid();
  // The lookup inside the directory answered after its owner was taken, so that owner was the
  // live process's (see ProcessHandle::uid). Most processes are the host's: the text of their
  // namespace's link tells them.
  const auto uid = static_cast<std::uint32_t>(dir.st_uid);
  if (*link == host->link) return uid;
  if (const auto it = known_.find(*link); it != known_.end()) {
    return it->second.owner.value_or(uid);
  }
  Fd ns(::openat(h.fd(), "ns/user", O_RDONLY | O_CLOEXEC));
  const auto id = ns.valid() ? common::posix::namespace_id(ns.get()) : std::nullopt;
  if (!id) return uid;
  // The process may have moved to another namespace since its link was read: the one opened
  // counts, remembered by its own link's text.
  if (*id == host->id) return uid;
  const auto owner = common::posix::outermost_owner(ns.get(), host->id);
  known_.insert_or_assign("user:[" + std::to_string(id->ino) + "]", Known{std::move(ns), owner});
  return owner.value_or(uid);
}

std::expected<std::string, ProcfsError> ProcessHandle::link(const char* name) const {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd(), name, buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno_error(errno, join(path(), name)));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return common::text::to_lossy_utf8(buf);
    }
    // The target may have been cut at the buffer's end: read again with more room.
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::vector<std::string>, ProcfsError> ProcessHandle::cmdline() const {
  auto text = read_file("cmdline");
  if (!text) return std::unexpected(text.error());
  return split_cmdline(*text);
}

std::expected<std::vector<std::int32_t>, ProcfsError> ProcessHandle::task_ids(
    const std::function<bool(std::int32_t)>& keep) const {
  const std::string task_path = join(path(), "task");
  const int tfd = ::openat(fd(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tfd < 0) return std::unexpected(errno_error(errno, task_path));
  DirStream stream{::fdopendir(tfd)};
  if (!stream.dir) {
    const int err = errno;
    ::close(tfd);
    return std::unexpected(errno_error(err, task_path));
  }
  auto ids = listed_ids(stream.dir, keep);
  if (!ids) return std::unexpected(errno_error(ids.error(), task_path));
  return std::move(*ids);
}

std::expected<std::vector<TaskHandle>, ProcfsError> ProcessHandle::open_tasks(
    const std::vector<std::int32_t>& tids) const {
  const std::string task_path = join(path(), "task");
  std::vector<TaskHandle> out;
  out.reserve(tids.size());
  for (const std::int32_t tid : tids) {
    const std::string name = std::to_string(tid);
    Fd dir(::openat(fd(), ("task/" + name).c_str(), kDirFlags));
    if (!dir.valid()) {
      const int err = errno;
      if (has_ended(err)) continue;
      out.clear();
      return std::unexpected(errno_error(err, join(task_path, name.c_str())));
    }
    out.emplace_back(pid(), tid, join(task_path, name.c_str()), std::move(dir));
  }
  return out;
}

std::expected<std::vector<TaskHandle>, ProcfsError> ProcessHandle::tasks(
    const std::function<bool(std::int32_t)>& keep) const {
  auto tids = task_ids(keep);
  if (!tids) return std::unexpected(std::move(tids.error()));
  return open_tasks(*tids);
}

ProcfsError errno_error(int err, const std::string& path) {
  return ProcfsError::from_errno(err == ESRCH ? ENOENT : err, common::text::to_lossy_utf8(path));
}

ProcfsError incomplete(const std::string& path) {
  return ProcfsError::incomplete(common::text::to_lossy_utf8(path));
}

std::optional<std::int32_t> entry_id(const char* name) {
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > 10) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  std::int32_t id = 0;
  const auto [ptr, ec] = std::from_chars(name, name + len, id);
  if (ec != std::errc() || ptr != name + len) return std::nullopt;
  return id;
}

std::expected<ProcessHandle, ProcfsError> open_process(const std::string& root, std::int32_t pid) {
  const std::string path = join(root, std::to_string(pid).c_str());
  Fd dir(::open(path.c_str(), kDirFlags));
  if (!dir.valid()) return std::unexpected(errno_error(errno, path));
  return ProcessHandle(pid, path, std::move(dir));
}

std::expected<std::vector<std::int32_t>, ProcfsError> list_process_ids(const std::string& root) {
  DirStream stream{::opendir(root.c_str())};
  if (!stream.dir) return std::unexpected(errno_error(errno, root));
  auto ids = listed_ids(stream.dir, nullptr);
  if (!ids) return std::unexpected(errno_error(ids.error(), root));
  return std::move(*ids);
}

std::expected<std::vector<ProcessHandle>, ProcfsError> open_processes(
    const std::string& root, const std::vector<std::int32_t>& pids) {
  std::vector<ProcessHandle> out;
  out.reserve(pids.size());
  for (const std::int32_t pid : pids) {
    std::string path = join(root, std::to_string(pid).c_str());
    Fd dir(::open(path.c_str(), kDirFlags));
    if (!dir.valid()) {
      const int err = errno;
      if (has_ended(err)) continue;
      out.clear();
      return std::unexpected(errno_error(err, path));
    }
    out.emplace_back(pid, std::move(path), std::move(dir));
  }
  return out;
}

std::expected<std::vector<ProcessHandle>, ProcfsError> list_processes(const std::string& root) {
  auto pids = list_process_ids(root);
  if (!pids) return std::unexpected(std::move(pids.error()));
  return open_processes(root, *pids);
}

}  // namespace zelkd::core::sys_graph::objects::proc
