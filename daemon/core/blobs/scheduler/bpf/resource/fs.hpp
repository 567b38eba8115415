#pragma once
// A running BLOB's directory on the BPF filesystem, {bpf-fs}/{BLOB id} with progs/, maps/ and
// links/, as a mountable resource: mounting creates it (clearing one left by a crashed run),
// unmounting removes it, which unpins whatever is still pinned there. Pins are made through the
// mounted `BpfFilesystem`. The sentinel is the root of a BLOB's resource tree.

#include <bpf/libbpf.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/core/blobs/scheduler/bpf/io_error.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"

namespace zelkd::core::blobs::scheduler::bpf::resource {

// Whether a name from an object or the system can stand as one path component of a pin.
bool is_safe_component(std::string_view name);

class BpfFilesystem {
 public:
  explicit BpfFilesystem(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Blocking: creates the tree, after removing a stale one.
  static std::expected<std::shared_ptr<BpfFilesystem>, IoError> try_from_root(
      const std::filesystem::path& root);
  // Blocking: removes the tree. Removals of one tree run one at a time, so a removal that ends
  // after another has begun finds the tree gone.
  std::expected<void, IoError> destroy() const;

  std::expected<std::filesystem::path, LibbpfError> pin_prog(struct bpf_program* prog) const;
  // The map's pin: in the tree's maps/, or, for a map its object pins by name, where libbpf
  // pinned it (under the daemon's root).
  std::expected<std::filesystem::path, LibbpfError> pin_map(struct bpf_map* map) const;
  std::expected<std::filesystem::path, LibbpfError> pin_link(const struct bpf_program* prog,
                                                             struct bpf_link* link) const;
  std::expected<std::filesystem::path, LibbpfError> pin_link_with_prefix(
      const struct bpf_program* prog, struct bpf_link* link, std::string_view prefix) const;

 private:
  std::expected<void, LibbpfError> pin_link_at(const struct bpf_program* prog,
                                               struct bpf_link* link,
                                               const std::filesystem::path& path) const;

  std::filesystem::path root_;
  mutable std::mutex destroy_mutex_;
};

class BpfFilesystemResource {
 public:
  using Error = IoError;
  explicit BpfFilesystemResource(std::filesystem::path root) : root_(std::move(root)) {}

  boost::asio::awaitable<std::expected<void, IoError>> mount();
  boost::asio::awaitable<std::expected<void, IoError>> unmount();
  std::weak_ptr<BpfFilesystem> bpf_fs() const { return fs_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<BpfFilesystem> fs_;
};

class BpfSentinelResource {
 public:
  using Error = IoError;
  boost::asio::awaitable<std::expected<void, IoError>> mount();
  boost::asio::awaitable<std::expected<void, IoError>> unmount();
};

}  // namespace zelkd::core::blobs::scheduler::bpf::resource
