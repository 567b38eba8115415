#pragma once
// A FUSE file system the test serves itself, on a thread of its own: a tree of directories and
// files held in memory (entries can be removed, nothing else changes), with nothing cached by the
// kernel (every look at a path asks the server), whose server can be told to stop answering, as the
// server of a network mount that goes away does. Whatever then looks at the mount waits in the
// kernel, until the server answers again (what waited is answered then, in order) or the mount is
// let go: the connection is aborted (every waiting look fails with ENOTCONN) and the mount
// detached. The destructor lets go whatever happens, and so does the kernel when the test process
// ends.
//
//   zelk::test::SilentMount mount(dir / "mnt", {{"pkg/ZELK", text}, {"pkg/prog.o", "object"}});
//   ASSERT_EQ(mount.error(), "");
//   mount.stop_answering();  // from now on, a stat below the mount waits
//   ...
//   mount.release();         // or at the end of the scope
//
// It can also hold one kind of operation alone, after answering a number of them first
// (`hold(SilentMount::Op::Unlink, 1)`: the first unlink is answered, every later one waits), as a
// server that stops in the middle of a walk does, or fail every operation of a kind with an error
// (`fail(Op::Lookup, EIO)`). Extended attributes are kept in memory, so a directory's identity is
// written and read as on a local disk. Writes (new files and directories, their content and mode,
// renames) are refused as on a read-only file system until `accept_writes` is called, after which
// the tree takes them as a local disk does, so that an install can work below the mount.
//
// Mounting needs root (CAP_SYS_ADMIN) and /dev/fuse; a test mounts in a mount namespace of its
// own where it can.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::test {

class SilentMount {
 public:
  struct File {
    std::string path;  // relative to the mount's root; its directories are made
    std::string content;
  };

  // The kinds of operation that can be held or failed alone.
  enum class Op : std::uint8_t {
    Lookup,
    Getattr,
    Getxattr,  // and listxattr
    Setxattr,  // and removexattr
    Open,      // of a file or a directory
    Read,
    Readdir,
    Fsync,  // of a file or a directory
    Unlink,
    Rmdir,
    Rename,
  };
  static constexpr Op kOps[] = {Op::Lookup, Op::Getattr, Op::Getxattr, Op::Setxattr,
                                Op::Open,   Op::Read,    Op::Readdir,  Op::Fsync,
                                Op::Unlink, Op::Rmdir,   Op::Rename};
  static const char* name(Op op);

  // Mounts the tree at `point` (made when missing).
  SilentMount(std::filesystem::path point, const std::vector<File>& files);
  ~SilentMount();
  SilentMount(const SilentMount&) = delete;
  SilentMount& operator=(const SilentMount&) = delete;

  // Empty when mounted, else what failed.
  const std::string& error() const { return error_; }
  const std::filesystem::path& point() const { return point_; }

  // From now on, requests are taken and held, unanswered.
  void stop_answering() { answering_ = false; }
  // From now on, operations of `op` are held once `answered` more of them have been answered;
  // every other kind is answered. With `on`, only those on an entry of that name count (the name
  // a lookup, an unlink or a rename asks for, or the entry a getattr, an open or a read is on).
  // With `from`, only those that a thread of that process asks count (a daemon's, not its
  // client's). `answer_again` ends it.
  void hold(Op op, std::size_t answered = 0, std::string on = {},
            std::optional<pid_t> from = std::nullopt);
  // From now on, operations of `op` fail with `error` (until `answer_again`).
  void fail(Op op, int error);
  // Answers what was held, in order, and what comes from now on.
  void answer_again();
  // From now on, directories and files can be made, written, truncated, given a mode and renamed
  // (with RENAME_NOREPLACE or RENAME_EXCHANGE too); before, each of these fails with EROFS.
  void accept_writes() { writable_ = true; }
  // Adds files to the tree (their directories made), as at the start.
  void put(const std::vector<File>& files);
  // Whether `path` (relative to the root) is in the tree; asks no request.
  bool holds(const std::string& path) const;
  // Requests taken since the server stopped answering: each is a look that waits.
  std::size_t unanswered() const { return unanswered_; }
  // Requests to remove or move an entry, answered or not.
  std::size_t removals() const { return removals_; }
  // Slow mode: from now on every request is answered, each `each` after it was taken (one at a
  // time, as one server thread answers), as a network file system under load does. Zero answers
  // at once again.
  void answer_slowly(std::chrono::milliseconds each) { slowly_ms_ = each.count(); }

  // Aborts the connection (what waits fails with ENOTCONN), detaches the mount and ends the
  // server. Once; later calls do nothing.
  void release();

 private:
  struct Node {
    std::uint64_t parent = 0;
    bool directory = false;
    std::string content;
    std::map<std::string, std::uint64_t> children;
    std::map<std::string, std::string> xattrs;
    std::uint32_t mode = 0;  // permission bits given by a write; 0 for the default
  };

  std::uint64_t add_node(std::uint64_t parent, const std::string& name, bool directory);
  // Whether the request of `opcode` is held now, counting it when it is of the held kind; the
  // caller holds nodes_mu_.
  bool held_now_locked(const void* request, std::size_t size);
  // The name of the entry a request is on, or asks for; the caller holds nodes_mu_.
  std::string entry_name_locked(const void* request, std::size_t size) const;
  void serve();
  void answer(const void* request, std::size_t size);
  // Answers one request; the caller holds nodes_mu_.
  void answer_locked(const void* request, std::size_t size);
  void reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0);
  // Answers a request that makes, changes or moves an entry, once writes are accepted; the caller
  // holds nodes_mu_.
  void answer_write_locked(const void* request, std::size_t size);

  std::filesystem::path point_;
  std::string error_;
  int fd_ = -1;
  bool mounted_ = false;
  std::atomic<bool> answering_{true};
  std::atomic<bool> writable_{false};
  std::atomic<std::size_t> unanswered_{0};
  std::atomic<std::size_t> removals_{0};
  std::atomic<std::int64_t> slowly_ms_{0};
  std::mutex release_mu_;
  // Held by whoever answers a request (the server, `answer_again`) and by `holds`.
  mutable std::mutex nodes_mu_;
  std::map<std::uint64_t, Node> nodes_;
  std::uint64_t next_id_ = 2;  // the next entry's node id (1 is the root's); under nodes_mu_
  std::vector<std::vector<char>> held_;  // under nodes_mu_
  // One kind held after some answered, or failed with an error; under nodes_mu_.
  std::optional<Op> held_op_;
  std::size_t answer_before_hold_ = 0;
  std::string held_on_;
  std::optional<pid_t> held_from_;
  std::optional<std::pair<Op, int>> failed_op_;
  std::thread server_;
};

}  // namespace zelk::test
