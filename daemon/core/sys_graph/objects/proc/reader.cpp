#include "daemon/core/sys_graph/objects/proc/reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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

std::expected<std::vector<TaskHandle>, ProcfsError> ProcessHandle::tasks() const {
  return tasks(nullptr);
}

std::expected<std::vector<TaskHandle>, ProcfsError> ProcessHandle::tasks(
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
  std::vector<TaskHandle> out;
  // An error while listing only shortens the list, like a thread that ends before it is opened.
  while (const dirent* e = ::readdir(stream.dir)) {
    const auto tid = entry_id(e->d_name);
    if (!tid) continue;
    Fd dir(::openat(::dirfd(stream.dir), e->d_name, kDirFlags));
    if (!dir.valid()) continue;
    if (keep && !keep(*tid)) continue;  // closed here, before the next thread is opened
    out.emplace_back(pid(), *tid, join(task_path, e->d_name), std::move(dir));
  }
  return out;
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

std::expected<std::vector<ProcessHandle>, ProcfsError> list_processes(const std::string& root) {
  DirStream stream{::opendir(root.c_str())};
  if (!stream.dir) return std::unexpected(errno_error(errno, root));
  std::vector<ProcessHandle> out;
  while (const dirent* e = ::readdir(stream.dir)) {
    const auto pid = entry_id(e->d_name);
    if (!pid) continue;
    Fd dir(::openat(::dirfd(stream.dir), e->d_name, kDirFlags));
    if (!dir.valid()) continue;
    out.emplace_back(*pid, join(root, e->d_name), std::move(dir));
  }
  return out;
}

}  // namespace zelkd::core::sys_graph::objects::proc
