/*
 * Creates, fills and removes one BLOB's pin directory. `BpfFilesystemResource::mount` sends
 * `try_from_root` to the blocking pool, where a leftover tree is removed before a private one is
 * made. The resulting `BpfFilesystem` builds each new pin path from its root, a fixed subdirectory
 * and a name that has passed `is_safe_component`, then hands the path to libbpf. `unmount` runs
 * `destroy` on the pool and lets go of the `BpfFilesystem` once the removal has succeeded.
 * Overlapping removals through one `BpfFilesystem` take turns on its mutex.
 */
#include "daemon/core/blobs/scheduler/bpf/resource/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log/logger.hpp"
#include "common/objects/bpf/prog.hpp"
#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/blobs/storage/fs.hpp"

namespace zelkd::core::blobs::scheduler::bpf::resource {

namespace {

constexpr std::string_view kFsTarget = "zelkd::core::blobs::scheduler::bpf::resource::fs";
constexpr std::string_view kResTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::fs::resource";
constexpr std::string_view kSentinelTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::sentinel";

// For log text: names read from an object need not be valid UTF-8. Paths are built from the raw
// name, so a pin's file name can differ from the name logged for it.
std::string lossy(std::string_view s) { return common::text::to_lossy_utf8(s); }

// Removes the tree at `root` without following a symbolic link, the way the BLOB store removes its
// own trees; a missing root succeeds.
std::expected<void, IoError> remove_tree(const std::filesystem::path& root) {
  if (auto r = storage::remove_tree(root, /*allow_non_dir=*/true); !r)
    return std::unexpected(IoError::from_error_code(r.error()));
  return {};
}

// `lstat` looks at the entry itself, so a dangling symbolic link counts as present. With `stat` it
// would read as missing, and the `mkdir` in `make_private_tree` would then fail with EEXIST.
bool path_exists(const std::filesystem::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0;
}

// The check has to come before the join, because `operator/` drops `base` when the right side is
// absolute: "/x" joined to {root}/maps would give plain "/x". A name such as "a/b" or ".." yields
// EINVAL and no path.
std::expected<std::filesystem::path, LibbpfError> join_safe(const std::filesystem::path& base,
                                                            std::string_view name) {
  if (!is_safe_component(name)) return std::unexpected(LibbpfError(EINVAL));
  return base / std::string(name);
}

// Makes the BLOB's tree: its root (0700, this process's own, made fresh: a directory someone else
// made there first is refused) and the three directories below it. A BPF filesystem mounted
// without a mode lets every user make entries; the pins go only where no one else can.
std::expected<void, IoError> make_private_tree(const std::filesystem::path& root) {
  const auto parent = root.parent_path();
  struct stat pst{};
  if (::stat(parent.c_str(), &pst) != 0) return std::unexpected(IoError::from_errno(errno));
  // In a directory other users can write to, the sticky bit is what stops them renaming or
  // deleting entries they don't own. So a parent with mode 0777 is refused, while 1777 or 0755 is
  // accepted.
  if ((pst.st_mode & S_IWOTH) != 0 && (pst.st_mode & S_ISVTX) == 0) {
    return std::unexpected(IoError(IoErrorKind::PermissionDenied,
                                   "the BPF filesystem root " + parent.string() +
                                       " is writable by other users and not sticky: others could "
                                       "replace what is pinned there"));
  }
  // `mkdir` either makes the directory or fails; it does not adopt an existing entry, not even a
  // symbolic link. `try_from_root` has just cleared the path, so EEXIST here means that the entry
  // appeared in between, and it gets its own message.
  if (::mkdir(root.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    return std::unexpected(
        IoError(IoErrorKind::AlreadyExists, root.string() + " was made by someone else while the "
                                                            "BLOB's tree was being made"));
  }
  // From here on the work goes through this descriptor rather than the path, so the owner check,
  // the mode change and the subdirectories all concern the same directory even if the path is
  // replaced meanwhile. O_NOFOLLOW makes the open fail if the last component has become a symbolic
  // link.
  const common::posix::UniqueFd dir(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::from_errno(errno));
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        IoError(IoErrorKind::PermissionDenied, root.string() + " is owned by another user"));
  }
  // The mode given to `mkdir` is reduced by the umask: with umask 0177, 0700 becomes 0600, which
  // lacks the search bit needed to make entries inside. `fchmod` ignores the umask and sets
  // exactly 0700.
  if (::fchmod(dir.get(), 0700) != 0) return std::unexpected(IoError::from_errno(errno));
  // These names must match the ones the pin methods append to `root_`. An entry that already
  // exists is an error too, since the root is meant to be new. A failure here leaves the root
  // behind, and the next `try_from_root` clears it as a leftover.
  for (const char* sub : {"progs", "maps", "links"}) {
    if (::mkdirat(dir.get(), sub, 0700) != 0) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

// A NUL is refused because libbpf takes paths as C strings: "a\0b" would be pinned as "a", while
// the returned path said otherwise.
bool is_safe_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<std::shared_ptr<BpfFilesystem>, IoError> BpfFilesystem::try_from_root(
    const std::filesystem::path& root) {
  // The old tree has to go first, as `make_private_tree` refuses a root that exists. If the
  // removal fails, nothing is created and the caller gets that error.
  if (path_exists(root)) {
    common::log::get(kFsTarget)->warn(
        "An ungraceful shutdown occured during the corresponding BPF object's previous lifetime: "
        "Cleaning up its BPF filesystem at root: {} and overwriting it.",
        root.string());
    if (auto r = remove_tree(root); !r) return std::unexpected(r.error());
  }
  if (auto r = make_private_tree(root); !r) return std::unexpected(r.error());
  common::log::get(kFsTarget)->info("Created BPF filesystem at root: {}", root.string());
  return std::make_shared<BpfFilesystem>(root);
}

std::expected<void, IoError> BpfFilesystem::destroy() const {
  // Held for the whole removal, so the existence check below can't run while another call is
  // halfway through the tree.
  const std::lock_guard lock(destroy_mutex_);
  // A missing root counts as success, which makes a repeated call harmless.
  if (!path_exists(root_)) {
    common::log::get(kFsTarget)->warn(
        "Skipping destroy. The BPF filesystem at root: {} has already been destroyed.",
        root_.string());
    return {};
  }
  if (auto r = remove_tree(root_); !r) return r;
  common::log::get(kFsTarget)->info("Destroyed BPF filesystem at root: {}", root_.string());
  return {};
}

std::expected<std::filesystem::path, LibbpfError> BpfFilesystem::pin_prog(
    struct bpf_program* prog) const {
  const std::string name = bpf_program__name(prog);
  auto path = join_safe(root_ / "progs", name);
  // An unsafe name skips libbpf and becomes -EINVAL, so it reaches the same log line and return as
  // a failed pin.
  int err = path ? bpf_program__pin(prog, path->c_str()) : -EINVAL;
  if (err == 0) {
    common::log::get(kFsTarget)->info("Program: {} has been pinned to: {}", lossy(name),
                                      path->string());
    return *path;
  }
  // The path is put together again for the message because `path` holds no value when the name was
  // refused.
  common::log::get(kFsTarget)->error("Unable to pin program: {} to {}. Received error: {}",
                                     lossy(name), (root_ / "progs" / name).string(),
                                     LibbpfError(err).display());
  return std::unexpected(LibbpfError(err));
}

std::expected<std::filesystem::path, LibbpfError> BpfFilesystem::pin_map(
    struct bpf_map* map) const {
  const std::string name = bpf_map__name(map);
  // A map its object pins by name is pinned already, under the root of every BLOB's tree, where
  // other objects that declare it find it: that pin is the map's, and outlives the BLOB.
  if (bpf_map__is_pinned(map) && bpf_map__pin_path(map) != nullptr) {
    std::filesystem::path pinned = bpf_map__pin_path(map);
    common::log::get(kFsTarget)->info("Map: {} is pinned by name at: {}", lossy(name),
                                      pinned.string());
    return pinned;
  }
  // No pin by name exists at this point, so the map gets one in this tree, which goes away with
  // the tree.
  auto path = join_safe(root_ / "maps", name);
  int err = path ? bpf_map__pin(map, path->c_str()) : -EINVAL;
  if (err == 0) {
    common::log::get(kFsTarget)->info("Map: {} has been pinned to: {}", lossy(name),
                                      path->string());
    return *path;
  }
  common::log::get(kFsTarget)->error("Unable to pin map: {} to {}. Received error: {}", lossy(name),
                                     (root_ / "maps" / name).string(), LibbpfError(err).display());
  return std::unexpected(LibbpfError(err));
}

// The file is named after the program, so this suits a program with a single link; a second link
// of the same program would meet an existing file. An unsafe name returns here without the log
// line that a failed pin gets.
std::expected<std::filesystem::path, LibbpfError> BpfFilesystem::pin_link(
    const struct bpf_program* prog, struct bpf_link* link) const {
  auto path = join_safe(root_ / "links", bpf_program__name(prog));
  if (!path) return std::unexpected(path.error());
  if (auto r = pin_link_at(prog, link, *path); !r) return std::unexpected(r.error());
  return *path;
}

// Gives each link of one program its own directory: prefix "eth0" and program "p" pin at
// {root}/links/eth0/p. `make_private_tree` does not make links/eth0; `bpf_link__pin` creates a
// missing parent, but just one level, which is enough because a prefix can't contain '/'.
std::expected<std::filesystem::path, LibbpfError> BpfFilesystem::pin_link_with_prefix(
    const struct bpf_program* prog, struct bpf_link* link, std::string_view prefix) const {
  if (!is_safe_component(prefix)) return std::unexpected(LibbpfError(EINVAL));
  auto path = join_safe(root_ / "links" / std::string(prefix), bpf_program__name(prog));
  if (!path) return std::unexpected(path.error());
  if (auto r = pin_link_at(prog, link, *path); !r) return std::unexpected(r.error());
  return *path;
}

std::expected<void, LibbpfError> BpfFilesystem::pin_link_at(
    const struct bpf_program* prog, struct bpf_link* link,
    const std::filesystem::path& path) const {
  const std::string name = lossy(bpf_program__name(prog));
  const auto attach =
      common::objects::bpf::attach_type_name(bpf_program__expected_attach_type(prog));
  // On success libbpf also remembers the path inside the link, which is what lets
  // `BpfProgramResource::unmount` call `bpf_link__unpin` without naming a path.
  const int err = bpf_link__pin(link, path.c_str());
  if (err == 0) {
    common::log::get(kFsTarget)->info(
        "Link for program: {} with attach type: {} has been pinned to {}", name, attach,
        path.string());
    return {};
  }
  common::log::get(kFsTarget)->error(
      "Failed to pin link for program: {} with attach type: {} to {}. Received error: {}", name,
      attach, path.string(), LibbpfError(err).display());
  return std::unexpected(LibbpfError(err));
}

boost::asio::awaitable<std::expected<void, IoError>> BpfFilesystemResource::mount() {
  common::log::get(kResTarget)->info("Mounting BPF Filesystem resource at: {}", root_.string());
  // Captures a copy of the path, so the work on the pool does not depend on this resource staying
  // alive.
  auto create = [root = root_] { return BpfFilesystem::try_from_root(root); };
  auto fs = co_await common::sync::blocking(create);
  if (!fs) co_return std::unexpected(fs.error());
  // Set on success alone: after a failed mount `fs_` keeps its earlier value, and if that is null
  // `unmount` has nothing to remove.
  fs_ = std::move(*fs);
  co_return std::expected<void, IoError>{};
}

boost::asio::awaitable<std::expected<void, IoError>> BpfFilesystemResource::unmount() {
  common::log::get(kResTarget)->info("Unmounting BPF Filesystem resource at: {}", root_.string());
  if (!fs_) {
    common::log::get(kResTarget)
        ->warn("BPF Filesystem resource at: {} has nothing to clean up.", root_.string());
    co_return std::expected<void, IoError>{};
  }
  // The tree is forgotten only once it is gone. An unmount aborted while its removal runs on the
  // pool (a stop overlapping the launch's own clean-up) leaves the tree known, so the next unmount
  // removes it again; that removal waits for the first to end, and only then reports the tree gone.
  auto destroy = [fs = fs_] { return fs->destroy(); };
  auto r = co_await common::sync::blocking(destroy);
  if (!r) co_return r;  // still there: a retried unmount tries again
  // Drops this resource's reference, so the weak pointers given out by `bpf_fs()` expire once no
  // one else holds the `BpfFilesystem`. A further unmount then ends at the check above.
  fs_.reset();
  co_return std::expected<void, IoError>{};
}

boost::asio::awaitable<std::expected<void, IoError>> BpfSentinelResource::mount() {
  common::log::get(kSentinelTarget)->info("Mounting BPF sentinel resource.");
  co_return std::expected<void, IoError>{};
}

boost::asio::awaitable<std::expected<void, IoError>> BpfSentinelResource::unmount() {
  common::log::get(kSentinelTarget)->info("Unmounting BPF sentinel resource.");
  co_return std::expected<void, IoError>{};
}

}  // namespace zelkd::core::blobs::scheduler::bpf::resource
