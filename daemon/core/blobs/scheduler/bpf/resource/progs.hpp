#pragma once
// A BLOB's attached program as a mountable resource: attached (and pinned) when built, detached
// and unpinned when unmounted. TCX and netkit programs hook every network interface's ingress or
// egress, XDP programs every interface's XDP hook, all others attach by their section name.

#include <bpf/libbpf.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/objects/blob/blob.hpp"
#include "common/sync/mutex.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/resource/fs.hpp"

namespace zelkd::core::blobs::scheduler::bpf::resource {

enum class BpfProgramResourceErrorKind : std::uint8_t { LibBpf, Unexpected };
std::span<const common::traits::ErrorRow<BpfProgramResourceErrorKind>> error_rows(
    BpfProgramResourceErrorKind);

// "libbpf: " and the libbpf error (its source), or "Unexpected error: " and a fixed text.
class BpfProgramResourceError final
    : public common::traits::TableError<BpfProgramResourceErrorKind> {
 public:
  static BpfProgramResourceError libbpf(LibbpfError e) {
    return BpfProgramResourceError(Kind::LibBpf, {}, common::traits::share_error(std::move(e)));
  }
  static BpfProgramResourceError unexpected(std::string text) {
    return BpfProgramResourceError(Kind::Unexpected, {std::move(text)});
  }

 private:
  using TableError::TableError;
};

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
};
// One entry per interface name, in the order the names first appear, loopback included.
std::vector<NetworkInterface> network_interfaces();

enum class ProgKind { Simple, Tcx, Netkit, Xdp };
ProgKind classify_program(std::uint32_t prog_type, std::uint32_t expected_attach_type);

struct LinkDestroy {
  void operator()(struct bpf_link* l) const { bpf_link__destroy(l); }
};
using OwnedLink = std::unique_ptr<struct bpf_link, LinkDestroy>;

// The links of one program behind an async mutex; emptied by the unmount.
struct LinkHolder {
  common::sync::Mutex mutex;
  std::vector<OwnedLink> links;
};

class BpfProgramResource {
 public:
  using Error = BpfProgramResourceError;

  // Pins, records the program in the BLOB and attaches it.
  static std::expected<BpfProgramResource, BpfProgramResourceError> attach(
      struct bpf_program* prog, common::objects::blob::Blob& blob, const BpfFilesystem& fs,
      const std::vector<NetworkInterface>& interfaces);

  boost::asio::awaitable<std::expected<void, BpfProgramResourceError>> mount();
  boost::asio::awaitable<std::expected<void, BpfProgramResourceError>> unmount();

  const std::string& name() const { return name_; }
  ProgKind kind() const { return kind_; }
  const std::optional<std::filesystem::path>& pinned_path() const { return pinned_path_; }

 private:
  BpfProgramResource(ProgKind kind, std::string name, std::shared_ptr<LinkHolder> links,
                     std::optional<std::filesystem::path> pinned)
      : kind_(kind),
        name_(std::move(name)),
        links_(std::move(links)),
        pinned_path_(std::move(pinned)) {}

  ProgKind kind_;
  std::string name_;
  std::shared_ptr<LinkHolder> links_;
  std::optional<std::filesystem::path> pinned_path_;
};

}  // namespace zelkd::core::blobs::scheduler::bpf::resource
