/*
 * Mounts a FUSE filesystem whose tree lives in memory and whose answers a test can hold back,
 * delay or fail. One server thread reads requests from the FUSE descriptor and either stores a
 * copy of a held one or answers it from the node tree. Requests that change the tree by creating,
 * writing or renaming take a further step that is reached only when the mount is writable. The
 * tree, the hold and failure settings and the stored requests share one mutex, since test threads
 * change them while the server runs. Stored requests are answered later from the thread that lifts
 * the hold, or fail when the mount is released.
 */
#include "tests/support/silent_mount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

namespace zelk::test {

namespace fs = std::filesystem;

namespace {

// Large enough for any request the kernel sends with the max_write answered at init.
constexpr std::size_t kBuffer = 128 * 1024 + 4096;

// The kind of operation a request is, if it is one that can be held or failed alone.
std::optional<SilentMount::Op> op_of(std::uint32_t opcode) {
  using Op = SilentMount::Op;
  switch (opcode) {
    case FUSE_LOOKUP:
      return Op::Lookup;
    case FUSE_GETATTR:
      return Op::Getattr;
    case FUSE_GETXATTR:
    case FUSE_LISTXATTR:
      return Op::Getxattr;
    case FUSE_SETXATTR:
    case FUSE_REMOVEXATTR:
      return Op::Setxattr;
    case FUSE_OPEN:
    case FUSE_OPENDIR:
      return Op::Open;
    case FUSE_READ:
      return Op::Read;
    case FUSE_READDIR:
    case FUSE_READDIRPLUS:
      return Op::Readdir;
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
      return Op::Fsync;
    case FUSE_UNLINK:
      return Op::Unlink;
    case FUSE_RMDIR:
      return Op::Rmdir;
    case FUSE_RENAME:
    case FUSE_RENAME2:
      return Op::Rename;
    // Creating, writing and changing attributes have no kind here, so a hold or failure set for
    // one kind does not touch them.
    default:
      return std::nullopt;
  }
}

// What a stat of entry `id` shows: `mode`'s permission bits, or the default ones when it is 0.
fuse_attr attributes(std::uint64_t id, bool directory, std::size_t size, std::uint32_t mode) {
  fuse_attr attr{};
  attr.ino = id;
  attr.size = size;
  // Blocks are counted in units of 512 bytes, rounded up: 1000 bytes show as 2 blocks.
  attr.blocks = (attr.size + 511) / 512;
  attr.mode = (directory ? S_IFDIR : S_IFREG) | (mode != 0 ? mode : (directory ? 0755 : 0644));
  attr.nlink = directory ? 2 : 1;
  attr.blksize = 4096;
  return attr;
}

// The process whose thread `thread` is (it waits for the answer, so it is there to be read), or 0.
pid_t process_of(std::uint32_t thread) {
  // The pid in a FUSE request names the calling thread, while a hold is set for a process, so the
  // thread group id is looked up. The number after the label is preceded by a tab, which stol
  // skips.
  std::ifstream status("/proc/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Tgid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return 0;
}

}  // namespace

const char* SilentMount::name(Op op) {
  switch (op) {
    case Op::Lookup:
      return "lookup";
    case Op::Getattr:
      return "getattr";
    case Op::Getxattr:
      return "getxattr";
    case Op::Setxattr:
      return "setxattr";
    case Op::Open:
      return "open";
    case Op::Read:
      return "read";
    case Op::Readdir:
      return "readdir";
    case Op::Fsync:
      return "fsync";
    case Op::Unlink:
      return "unlink";
    case Op::Rmdir:
      return "rmdir";
    case Op::Rename:
      return "rename";
  }
  return "?";
}

// Fills the tree before the mount exists, and starts the server last, when the descriptor and tree
// it uses are ready. On failure the reason is left in error_, no thread runs, and release has
// nothing to unmount.
SilentMount::SilentMount(fs::path point, const std::vector<File>& files)
    : point_(std::move(point)) {
  // The root is its own parent, so a walk to the parent of any request's node ends in a real
  // entry.
  nodes_[FUSE_ROOT_ID] = Node{.parent = FUSE_ROOT_ID,
                              .directory = true,
                              .content = {},
                              .children = {},
                              .xattrs = {},
                              .mode = 0};
  put(files);
  // The error is not looked at here: if the directory is missing, the mount below fails and
  // reports it.
  std::error_code ec;
  fs::create_directories(point_, ec);
  fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::string("open /dev/fuse: ") + std::strerror(errno);
    return;
  }
  // The rootmode value is octal, 40000 being the directory type; allow_other lets processes of
  // other users reach the mount.
  const std::string options =
      "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("zelk-silent", point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = "mount fuse at " + point_.string() + ": " + std::strerror(errno);
    ::close(fd_);
    // With the descriptor set to -1, release does not close the same number a second time.
    fd_ = -1;
    return;
  }
  mounted_ = true;
  // The kernel's first request, FUSE_INIT, waits in the descriptor until this thread reads it;
  // mount does not wait for its answer.
  server_ = std::thread([this] { serve(); });
}

// The server thread uses this object, so it must be joined before the members go.
SilentMount::~SilentMount() { release(); }

// Walks each path from the root and adds what is missing: "a/b.txt" makes the directory a, then
// the file b.txt. A file already there keeps its node and gets the new content, so this also
// serves to change files while mounted.
void SilentMount::put(const std::vector<File>& files) {
  const std::lock_guard lock(nodes_mu_);
  for (const auto& file : files) {
    std::uint64_t at = FUSE_ROOT_ID;
    const fs::path rel(file.path);
    for (auto it = rel.begin(); it != rel.end(); ++it) {
      const bool last = std::next(it) == rel.end();
      at = add_node(at, it->string(), !last);
    }
    nodes_[at].content = file.content;
  }
}

// Replaces an earlier hold. Only requests that match the kind, name and process count towards
// `answered`: with 2, the first two matching ones are answered and the third is held. An empty
// `on` matches whatever the name, and no `from` matches whatever the process.
void SilentMount::hold(Op op, std::size_t answered, std::string on, std::optional<pid_t> from) {
  const std::lock_guard lock(nodes_mu_);
  held_op_ = op;
  answer_before_hold_ = answered;
  held_on_ = std::move(on);
  held_from_ = from;
}

// Finds the name a request is about, for matching against a hold. Lookups and removals carry the
// name and have the directory as their node; a rename gives its old name, which follows a fixed
// struct. Other requests carry only a node id, so the name is searched for among the parent's
// children; for the root that yields an empty name.
std::string SilentMount::entry_name_locked(const void* request, std::size_t size) const {
  const auto* in = static_cast<const fuse_in_header*>(request);
  const char* arg = static_cast<const char*>(request) + sizeof(fuse_in_header);
  const std::size_t arg_size = size - sizeof(fuse_in_header);
  switch (in->opcode) {
    case FUSE_LOOKUP:
    case FUSE_UNLINK:
    case FUSE_RMDIR:
      return std::string(arg, strnlen(arg, arg_size));
    case FUSE_RENAME:
    case FUSE_RENAME2: {
      const std::size_t head =
          in->opcode == FUSE_RENAME ? sizeof(fuse_rename_in) : sizeof(fuse_rename2_in);
      if (arg_size <= head) return {};
      return std::string(arg + head, strnlen(arg + head, arg_size - head));
    }
    default: {
      const auto node = nodes_.find(in->nodeid);
      if (node == nodes_.end()) return {};
      const auto parent = nodes_.find(node->second.parent);
      if (parent == nodes_.end()) return {};
      for (const auto& [name, id] : parent->second.children) {
        if (id == in->nodeid) return name;
      }
      return {};
    }
  }
}

// Takes a positive errno, which reply negates. One failure is kept at a time, and a request that
// is held is not failed, since the hold is tested first.
void SilentMount::fail(Op op, int error) {
  const std::lock_guard lock(nodes_mu_);
  failed_op_ = std::pair{op, error};
}

// Decides whether a request is stored instead of answered, and uses up the count of requests to
// let through. The caller holds nodes_mu_.
bool SilentMount::held_now_locked(const void* request, std::size_t size) {
  const std::uint32_t opcode = static_cast<const fuse_in_header*>(request)->opcode;
  // The kernel sends nothing else until FUSE_INIT is answered, so holding it would keep other
  // requests from ever arriving.
  if (opcode == FUSE_INIT) return false;
  if (!answering_) return true;
  if (!held_op_ || op_of(opcode) != held_op_) return false;
  if (!held_on_.empty() && entry_name_locked(request, size) != held_on_) return false;
  if (held_from_ && process_of(static_cast<const fuse_in_header*>(request)->pid) != *held_from_)
    return false;
  // Tested last, so that requests of another kind, name or process do not use up the count.
  if (answer_before_hold_ > 0) {
    --answer_before_hold_;
    return false;
  }
  return true;
}

// Returns the id of the child, making it if needed; an existing child is returned as it is,
// whatever `directory` says. The caller holds nodes_mu_.
std::uint64_t SilentMount::add_node(std::uint64_t parent, const std::string& name, bool directory) {
  auto& children = nodes_[parent].children;
  if (auto found = children.find(name); found != children.end()) return found->second;
  // Never one the kernel may still know for an entry that went.
  const std::uint64_t id = next_id_++;
  nodes_[id] = Node{.parent = parent,
                    .directory = directory,
                    .content = {},
                    .children = {},
                    .xattrs = {},
                    .mode = 0};
  nodes_[parent].children[name] = id;
  return id;
}

// Unmounts, joins, then closes, in that order: the unmount makes the server's read fail so its
// thread ends, and the descriptor must stay open until then. A second call finds nothing left to
// do. It must not be called with nodes_mu_ held, as the server may need that lock to finish.
void SilentMount::release() {
  const std::lock_guard lock(release_mu_);
  if (mounted_) {
    // MNT_FORCE aborts a FUSE connection: every request waiting for an answer fails at once.
    (void)::umount2(point_.c_str(), MNT_FORCE | MNT_DETACH);
    mounted_ = false;
  }
  if (server_.joinable()) server_.join();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void SilentMount::serve() {
  std::vector<char> buffer(kBuffer);
  for (;;) {
    // Each read gives one whole request, and the next read overwrites the buffer.
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      // ENOENT: a request was interrupted before it was read.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV: the connection is aborted, or the mount gone
    }
    if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
    answer(buffer.data(), static_cast<std::size_t>(n));
  }
}

// The kernel takes an answer only as one write, so header and data go out through a single writev.
// `unique` ties the answer to its request. The result is ignored because the request may have been
// interrupted or aborted meanwhile.
void SilentMount::reply(std::uint64_t unique, int error, const void* data, std::size_t size) {
  fuse_out_header out{.len = static_cast<std::uint32_t>(sizeof(fuse_out_header) + size),
                      .error = -error,
                      .unique = unique};
  iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), size}};
  (void)::writev(fd_, parts, size > 0 ? 2 : 1);
}

void SilentMount::answer(const void* request, std::size_t size) {
  const auto* in = static_cast<const fuse_in_header*>(request);
  // Neither of these is answered, whoever asks.
  if (in->opcode == FUSE_FORGET || in->opcode == FUSE_BATCH_FORGET || in->opcode == FUSE_INTERRUPT)
    return;
  // Counted before the hold is tested, so a removal or rename that is held, or later fails, counts
  // too.
  if (in->opcode == FUSE_UNLINK || in->opcode == FUSE_RMDIR || in->opcode == FUSE_RENAME ||
      in->opcode == FUSE_RENAME2)
    ++removals_;
  // Slow mode: the request waits its time on the server's one thread.
  if (const auto slowly = slowly_ms_.load(); slowly > 0 && in->opcode != FUSE_INIT)
    std::this_thread::sleep_for(std::chrono::milliseconds(slowly));
  // Taken after the sleep, so that a slow answer does not block tests that change or inspect the
  // tree.
  const std::lock_guard lock(nodes_mu_);
  if (held_now_locked(request, size)) {
    ++unanswered_;
    const char* bytes = static_cast<const char*>(request);
    // Copied, because the server's buffer is used again for the next request.
    held_.emplace_back(bytes, bytes + size);
    return;
  }
  answer_locked(request, size);
}

// Lifts the hold and the failure, then answers the stored requests in the order they came. The
// settings are cleared first so that a stored request is not failed, and the answers show the tree
// as it is now, not as it was on arrival. The lock makes newer requests wait until the stored ones
// are done.
void SilentMount::answer_again() {
  const std::lock_guard lock(nodes_mu_);
  answering_ = true;
  held_op_.reset();
  failed_op_.reset();
  for (const auto& request : held_) answer_locked(request.data(), request.size());
  held_.clear();
}

// Looks in the server's own tree without going through the mount, so it returns even while
// requests are held. An empty path is the root and gives true.
bool SilentMount::holds(const std::string& path) const {
  const std::lock_guard lock(nodes_mu_);
  std::uint64_t at = FUSE_ROOT_ID;
  for (const auto& part : fs::path(path)) {
    const auto& children = nodes_.at(at).children;
    const auto child = children.find(part.string());
    if (child == children.end()) return false;
    at = child->second;
  }
  return true;
}

// Answers one request from the tree; the caller holds nodes_mu_. Both the server thread and
// answer_again come here, so it must not depend on which thread runs it.
void SilentMount::answer_locked(const void* request, std::size_t size) {
  const auto* in = static_cast<const fuse_in_header*>(request);
  const char* arg = static_cast<const char*>(request) + sizeof(fuse_in_header);
  const std::size_t arg_size = size - sizeof(fuse_in_header);
  const auto found = nodes_.find(in->nodeid);
  const auto attr_of = [&](std::uint64_t id) {
    const Node& node = nodes_.at(id);
    return attributes(id, node.directory, node.content.size(), node.mode);
  };
  // Comes before the dispatch, so a failed request leaves the tree as it was.
  if (failed_op_ && op_of(in->opcode) == failed_op_->first)
    return reply(in->unique, failed_op_->second);
  switch (in->opcode) {
    case FUSE_INIT: {
      const auto* init = reinterpret_cast<const fuse_init_in*>(arg);
      // The flags stay zero, so optional features are declined; the kernel then lists directories
      // with FUSE_READDIR and not FUSE_READDIRPLUS.
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = std::min<std::uint32_t>(init->minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = init->max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      // Must stay within what kBuffer can take, which is this size plus 4096 bytes for the
      // headers.
      out.max_write = 128 * 1024;
      out.time_gran = 1;
      return reply(in->unique, 0, &out, sizeof out);
    }
    case FUSE_LOOKUP: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      const std::string name(arg, strnlen(arg, arg_size));
      const auto& children = found->second.children;
      const auto child = children.find(name);
      if (child == children.end()) return reply(in->unique, ENOENT);
      // Nothing cached: every look at a path asks again.
      fuse_entry_out out{};
      out.nodeid = child->second;
      out.attr = attr_of(child->second);
      return reply(in->unique, 0, &out, sizeof out);
    }
    case FUSE_GETATTR: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      fuse_attr_out out{};
      out.attr = attr_of(in->nodeid);
      return reply(in->unique, 0, &out, sizeof out);
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      // No file handle is given out: later requests are served by node id alone.
      fuse_open_out out{};
      // Reads go to the server every time, never to the page cache.
      if (in->opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
      return reply(in->unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      const auto* read = reinterpret_cast<const fuse_read_in*>(arg);
      const std::string& content = found->second.content;
      // Both limits keep the read inside the content: of 10 bytes, a read of 4096 at offset 8
      // gives 2, and one at offset 20 gives none, which the reader sees as end of file.
      const std::size_t from = std::min<std::size_t>(read->offset, content.size());
      const std::size_t count = std::min<std::size_t>(read->size, content.size() - from);
      return reply(in->unique, 0, content.data() + from, count);
    }
    case FUSE_READDIR: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      const auto* read = reinterpret_cast<const fuse_read_in*>(arg);
      std::vector<char> out;
      // Offsets are positions counted from 1, and each entry carries its own, so the kernel
      // resumes after the last one it got: offset 2 skips two entries. An empty answer ends the
      // listing.
      std::uint64_t index = 0;
      for (const auto& [name, id] : found->second.children) {
        ++index;
        if (index <= read->offset) continue;
        // Records are padded to 8 bytes: the name starts at byte 24, so a 5-letter name takes 32.
        const std::size_t record = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        if (out.size() + record > read->size) break;
        const std::size_t at = out.size();
        out.resize(at + record, 0);
        // Taken after the resize, which may move the buffer.
        auto* entry = reinterpret_cast<fuse_dirent*>(out.data() + at);
        entry->ino = id;
        entry->off = index;
        entry->namelen = static_cast<std::uint32_t>(name.size());
        entry->type = nodes_.at(id).directory ? DT_DIR : DT_REG;
        std::memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      return reply(in->unique, 0, out.data(), out.size());
    }
    case FUSE_LISTXATTR:
    case FUSE_GETXATTR: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      const auto* get = reinterpret_cast<const fuse_getxattr_in*>(arg);
      std::string value;
      if (in->opcode == FUSE_LISTXATTR) {
        // A list is the names one after another, each ended by a NUL.
        for (const auto& [name, v] : found->second.xattrs) value += name + '\0';
      } else {
        const char* name = arg + sizeof(fuse_getxattr_in);
        const auto it = found->second.xattrs.find(
            std::string(name, strnlen(name, arg_size - sizeof(fuse_getxattr_in))));
        if (it == found->second.xattrs.end()) return reply(in->unique, ENODATA);
        value = it->second;
      }
      // A size of 0 asks how long the value is, so the length goes back in a struct instead of the
      // value.
      if (get->size == 0) {
        fuse_getxattr_out out{};
        out.size = static_cast<std::uint32_t>(value.size());
        return reply(in->unique, 0, &out, sizeof out);
      }
      if (get->size < value.size()) return reply(in->unique, ERANGE);
      return reply(in->unique, 0, value.data(), value.size());
    }
    case FUSE_SETXATTR: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      // The form without the extended flags: FUSE_SETXATTR_EXT is never asked for at init.
      const auto* set = reinterpret_cast<const fuse_setxattr_in*>(arg);
      const char* name = arg + FUSE_COMPAT_SETXATTR_IN_SIZE;
      const std::size_t name_size = strnlen(name, arg_size - FUSE_COMPAT_SETXATTR_IN_SIZE);
      // The value follows the name's NUL. Its length comes from the request, since a value may
      // itself contain NULs.
      const char* value = name + name_size + 1;
      auto& xattrs = found->second.xattrs;
      const std::string key(name, name_size);
      // XATTR_CREATE demands that the attribute is new, XATTR_REPLACE that it exists; with neither
      // flag, the value is set in both cases.
      if ((set->flags & XATTR_CREATE) != 0 && xattrs.contains(key))
        return reply(in->unique, EEXIST);
      if ((set->flags & XATTR_REPLACE) != 0 && !xattrs.contains(key))
        return reply(in->unique, ENODATA);
      xattrs[key] = std::string(value, set->size);
      return reply(in->unique, 0);
    }
    case FUSE_REMOVEXATTR: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      const std::string key(arg, strnlen(arg, arg_size));
      if (found->second.xattrs.erase(key) == 0) return reply(in->unique, ENODATA);
      return reply(in->unique, 0);
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = 4096;
      out.st.frsize = 4096;
      out.st.namelen = 255;
      return reply(in->unique, 0, &out, sizeof out);
    }
    // Nothing is buffered and no handle is kept, so these have no work to do and simply succeed.
    // Sync requests can still be held or failed before they get here.
    case FUSE_ACCESS:
    case FUSE_SYNCFS:
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
    case FUSE_DESTROY:
      return reply(in->unique, 0);
    // Removal does not depend on writable_, so entries can be deleted even where creating and
    // writing give EROFS.
    case FUSE_UNLINK:
    case FUSE_RMDIR: {
      if (found == nodes_.end()) return reply(in->unique, ENOENT);
      const std::string name(arg, strnlen(arg, arg_size));
      auto& children = found->second.children;
      const auto child = children.find(name);
      if (child == children.end()) return reply(in->unique, ENOENT);
      const Node& node = nodes_.at(child->second);
      // Unlink takes only files and rmdir only directories; the errno names the mismatch.
      if (node.directory != (in->opcode == FUSE_RMDIR))
        return reply(in->unique, node.directory ? EISDIR : ENOTDIR);
      if (node.directory && !node.children.empty()) return reply(in->unique, ENOTEMPTY);
      // The id is read from the directory entry, so the node is erased before that entry. Later
      // requests for the id get ENOENT.
      nodes_.erase(child->second);
      children.erase(child);
      return reply(in->unique, 0);
    }
    case FUSE_SETATTR:
    case FUSE_MKNOD:
    case FUSE_MKDIR:
    case FUSE_RENAME:
    case FUSE_RENAME2:
    case FUSE_LINK:
    case FUSE_SYMLINK:
    case FUSE_CREATE:
    case FUSE_WRITE:
      if (!writable_) return reply(in->unique, EROFS);
      return answer_write_locked(request, size);
    default:
      // For several operations the kernel takes ENOSYS to mean not implemented and stops sending
      // them.
      return reply(in->unique, ENOSYS);
  }
}

// Handles the requests that need a writable mount, with nodes_mu_ held by the caller. The
// request's node is the parent directory for those that name an entry, and the file itself for a
// write.
void SilentMount::answer_write_locked(const void* request, std::size_t size) {
  const auto* in = static_cast<const fuse_in_header*>(request);
  const char* arg = static_cast<const char*>(request) + sizeof(fuse_in_header);
  const std::size_t arg_size = size - sizeof(fuse_in_header);
  const auto found = nodes_.find(in->nodeid);
  if (found == nodes_.end()) return reply(in->unique, ENOENT);
  const auto name_at = [&](std::size_t offset) {
    if (arg_size <= offset) return std::string();
    return std::string(arg + offset, strnlen(arg + offset, arg_size - offset));
  };
  const auto attr_of = [&](std::uint64_t id) {
    const Node& node = nodes_.at(id);
    return attributes(id, node.directory, node.content.size(), node.mode);
  };
  // A new entry named `name` in the request's directory, with `mode`'s permission bits.
  const auto make = [&](const std::string& name, bool directory,
                        std::uint32_t mode) -> std::optional<std::uint64_t> {
    if (!found->second.directory) return std::nullopt;
    if (found->second.children.contains(name)) return std::nullopt;
    const std::uint64_t id = add_node(in->nodeid, name, directory);
    // The mode arrives with file type bits, which are dropped, as attributes adds the type from
    // the node.
    nodes_.at(id).mode = mode & 07777;
    return id;
  };
  switch (in->opcode) {
    case FUSE_MKDIR: {
      const auto* mk = reinterpret_cast<const fuse_mkdir_in*>(arg);
      const std::string name = name_at(sizeof(fuse_mkdir_in));
      // Checked before make, so that an empty result from make can only mean that the parent is
      // not a directory.
      if (found->second.children.contains(name)) return reply(in->unique, EEXIST);
      // The umask is applied here: mode 0777 with umask 022 gives 0755.
      const auto id = make(name, true, mk->mode & ~mk->umask);
      if (!id) return reply(in->unique, ENOTDIR);
      fuse_entry_out out{};
      out.nodeid = *id;
      out.attr = attr_of(*id);
      return reply(in->unique, 0, &out, sizeof out);
    }
    case FUSE_CREATE: {
      const auto* create = reinterpret_cast<const fuse_create_in*>(arg);
      const std::string name = name_at(sizeof(fuse_create_in));
      std::uint64_t id = 0;
      // An existing file is opened rather than made, unless O_EXCL asks for a new one.
      if (const auto it = found->second.children.find(name); it != found->second.children.end()) {
        if ((create->flags & O_EXCL) != 0) return reply(in->unique, EEXIST);
        id = it->second;
        if (nodes_.at(id).directory) return reply(in->unique, EISDIR);
        if ((create->flags & O_TRUNC) != 0) nodes_.at(id).content.clear();
      } else {
        const auto made = make(name, false, create->mode & ~create->umask);
        if (!made) return reply(in->unique, ENOTDIR);
        id = *made;
      }
      // The answer to a create is that of a lookup followed directly by that of an open.
      struct {
        fuse_entry_out entry;
        fuse_open_out open;
      } out{};
      out.entry.nodeid = id;
      out.entry.attr = attr_of(id);
      out.open.open_flags = FOPEN_DIRECT_IO;
      return reply(in->unique, 0, &out, sizeof out);
    }
    case FUSE_WRITE: {
      const auto* write = reinterpret_cast<const fuse_write_in*>(arg);
      if (found->second.directory) return reply(in->unique, EISDIR);
      // The size is the request's own claim, so it is compared with the bytes that arrived before
      // they are copied.
      if (arg_size < sizeof(fuse_write_in) + write->size) return reply(in->unique, EINVAL);
      std::string& content = found->second.content;
      // A write past the end fills the gap with zeros: 2 bytes at offset 10 of a 3-byte file make
      // it 12 long.
      if (content.size() < write->offset + write->size) content.resize(write->offset + write->size);
      std::memcpy(content.data() + write->offset, arg + sizeof(fuse_write_in), write->size);
      fuse_write_out out{};
      out.size = write->size;
      return reply(in->unique, 0, &out, sizeof out);
    }
    // Only size and mode are applied; other changes, such as times or owner, are accepted without
    // effect. A larger size adds zero bytes.
    case FUSE_SETATTR: {
      const auto* set = reinterpret_cast<const fuse_setattr_in*>(arg);
      Node& node = found->second;
      if ((set->valid & FATTR_SIZE) != 0) {
        if (node.directory) return reply(in->unique, EISDIR);
        node.content.resize(set->size);
      }
      if ((set->valid & FATTR_MODE) != 0) node.mode = set->mode & 07777;
      fuse_attr_out out{};
      out.attr = attr_of(in->nodeid);
      return reply(in->unique, 0, &out, sizeof out);
    }
    case FUSE_RENAME:
    // The two forms differ only in the struct before the names, the older one having no flags.
    case FUSE_RENAME2: {
      std::uint64_t new_dir = 0;
      std::uint32_t flags = 0;
      std::size_t head = 0;
      if (in->opcode == FUSE_RENAME) {
        new_dir = reinterpret_cast<const fuse_rename_in*>(arg)->newdir;
        head = sizeof(fuse_rename_in);
      } else {
        const auto* rename = reinterpret_cast<const fuse_rename2_in*>(arg);
        new_dir = rename->newdir;
        flags = rename->flags;
        head = sizeof(fuse_rename2_in);
      }
      const std::string from = name_at(head);
      // The names follow each other, each ended by a NUL, so the second starts one byte past the
      // end of the first.
      const std::string to = name_at(head + from.size() + 1);
      const auto target_dir = nodes_.find(new_dir);
      if (target_dir == nodes_.end()) return reply(in->unique, ENOENT);
      auto& sources = found->second.children;
      auto& targets = target_dir->second.children;
      const auto source = sources.find(from);
      if (source == sources.end()) return reply(in->unique, ENOENT);
      const std::uint64_t moved = source->second;
      const auto target = targets.find(to);
      if ((flags & RENAME_EXCHANGE) != 0) {
        if (target == targets.end()) return reply(in->unique, ENOENT);
        const std::uint64_t other = target->second;
        sources[from] = other;
        targets[to] = moved;
        // Parents are kept in step with the children maps, because entry_name_locked finds a
        // node's name through its parent.
        nodes_.at(other).parent = in->nodeid;
        nodes_.at(moved).parent = new_dir;
        return reply(in->unique, 0);
      }
      if (target != targets.end()) {
        if ((flags & RENAME_NOREPLACE) != 0) return reply(in->unique, EEXIST);
        // Both names already mean the same node; going on would erase the node being moved.
        if (target->second == moved) return reply(in->unique, 0);
        const Node& replaced = nodes_.at(target->second);
        if (replaced.directory != nodes_.at(moved).directory)
          return reply(in->unique, replaced.directory ? EISDIR : ENOTDIR);
        // Only an empty directory is replaced, so erasing it leaves no children behind and cannot
        // remove the source directory, which still holds the moved entry.
        if (replaced.directory && !replaced.children.empty()) return reply(in->unique, ENOTEMPTY);
        nodes_.erase(target->second);
      }
      sources.erase(from);
      targets[to] = moved;
      nodes_.at(moved).parent = new_dir;
      return reply(in->unique, 0);
    }
    default:
      // FUSE_MKNOD, FUSE_LINK and FUSE_SYMLINK end here and are refused even on a writable mount.
      return reply(in->unique, EROFS);
  }
}

}  // namespace zelk::test
