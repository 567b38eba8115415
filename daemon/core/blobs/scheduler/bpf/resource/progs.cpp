/*
 * Attaches a BLOB's programs and takes them down again. `BpfProgramResource::attach` pins the
 * program, records it in the BLOB, sorts it with `classify_program` and then makes either one link
 * or one link per interface. The links live in a shared `LinkHolder` until `unmount` unpins and
 * destroys them under its mutex and then removes the program's own pin. `mount` merely logs, since
 * the program is running by the time the resource exists. Failed pins are tolerated throughout,
 * while a failed attach is returned to the caller.
 */
#include "daemon/core/blobs/scheduler/bpf/resource/progs.hpp"

#include <ifaddrs.h>
#include <linux/bpf.h>
#include <net/if.h>

#include <climits>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::blobs::scheduler::bpf::resource {

// `{source}` stands for the wrapped libbpf error and `{}` for the text passed to `unexpected`.
constexpr common::traits::ErrorRow<BpfProgramResourceErrorKind> kProgramRows[] = {
    {BpfProgramResourceErrorKind::LibBpf, "LibBpf", "libbpf: {source}"},
    {BpfProgramResourceErrorKind::Unexpected, "Unexpected", "Unexpected error: {}"},
};
static_assert(common::traits::error_table_ok(kProgramRows));
// The argument's value is not used; its type picks this overload. The span stays valid because the
// table has static storage.
std::span<const common::traits::ErrorRow<BpfProgramResourceErrorKind>> error_rows(
    BpfProgramResourceErrorKind) {
  return kProgramRows;
}

namespace {

constexpr std::string_view kTarget = "zelkd::core::blobs::scheduler::bpf::resource::progs";
constexpr std::string_view kSimpleTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::progs::simple";
constexpr std::string_view kTcxTarget = "zelkd::core::blobs::scheduler::bpf::resource::progs::tcx";
constexpr std::string_view kXdpTarget = "zelkd::core::blobs::scheduler::bpf::resource::progs::xdp";

constexpr std::uint32_t kTcxIngress = 46;
constexpr std::uint32_t kTcxEgress = 47;
constexpr std::uint32_t kNetkitPrimary = 54;
constexpr std::uint32_t kNetkitPeer = 55;
constexpr std::uint32_t kXdpAttach = 37;

std::string_view kind_word(ProgKind k) {
  switch (k) {
    case ProgKind::Simple:
      return "simple";
    case ProgKind::Tcx:
      return "TCX";
    case ProgKind::Netkit:
      return "netkit";
    case ProgKind::Xdp:
      return "XDP";
  }
  return "simple";
}

// Netkit has no target of its own and logs under the TCX one.
std::string_view kind_target(ProgKind k) {
  switch (k) {
    case ProgKind::Simple:
      return kSimpleTarget;
    case ProgKind::Xdp:
      return kXdpTarget;
    default:
      return kTcxTarget;
  }
}

// Attaches on every interface; on a failure the links made so far are released.
std::expected<std::vector<OwnedLink>, BpfProgramResourceError> attach_per_interface(
    ProgKind kind, const std::string& name, struct bpf_program* prog, const BpfFilesystem& fs,
    const std::vector<NetworkInterface>& interfaces) {
  std::vector<OwnedLink> links;
  auto log = common::log::get(kind_target(kind));
  for (const auto& itf : interfaces) {
    log->info("Attaching {} program `{}` to interface `{}` (ifindex: {})", kind_word(kind), name,
              itf.name, itf.index);
    // libbpf takes the index as a signed int, so a value above INT_MAX would turn negative in the
    // cast below.
    if (itf.index > static_cast<unsigned>(INT_MAX))
      return std::unexpected(BpfProgramResourceError::unexpected("interface index >2^16"));
    const int ifindex = static_cast<int>(itf.index);
    struct bpf_link* link = nullptr;
    // The three hooks need different libbpf calls. The option structs carry no settings beyond the
    // size that LIBBPF_OPTS fills in. `Simple` must not be passed here, as the last branch would
    // treat it as XDP.
    if (kind == ProgKind::Tcx) {
      LIBBPF_OPTS(bpf_tcx_opts, opts);
      link = bpf_program__attach_tcx(prog, ifindex, &opts);
    } else if (kind == ProgKind::Netkit) {
      LIBBPF_OPTS(bpf_netkit_opts, opts);
      link = bpf_program__attach_netkit(prog, ifindex, &opts);
    } else {
      link = bpf_program__attach_xdp(prog, ifindex);
    }
    if (link == nullptr)
      return std::unexpected(BpfProgramResourceError::libbpf(LibbpfError(errno)));
    // Takes ownership before anything else can go wrong. The pin goes under the interface's name
    // because all these links share one program name. If pinning fails, the link is still kept and
    // the program stays attached.
    OwnedLink owned(link);
    (void)fs.pin_link_with_prefix(prog, owned.get(), itf.name);
    links.push_back(std::move(owned));
  }
  return links;
}

}  // namespace

std::vector<NetworkInterface> network_interfaces() {
  std::vector<NetworkInterface> out;
  struct ifaddrs* list = nullptr;
  // A failed query gives an empty list and no error.
  if (getifaddrs(&list) != 0) return out;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const std::string name = a->ifa_name;
    bool seen = false;
    // `getifaddrs` returns an entry per address, so an eth0 with an IPv4 and an IPv6 address
    // appears more than once. Without this check a program would be attached to it repeatedly.
    for (const auto& i : out) seen = seen || i.name == name;
    if (!seen) out.push_back({name, if_nametoindex(a->ifa_name)});
  }
  freeifaddrs(list);
  return out;
}

// Both values have to fit: a SCHED_CLS program with attach type 46 is `Tcx` and with 54 `Netkit`,
// but with 0 it falls through to `Simple`, as does an XDP program whose attach type isn't 37.
ProgKind classify_program(std::uint32_t prog_type, std::uint32_t attach) {
  if (prog_type == BPF_PROG_TYPE_SCHED_CLS) {
    if (attach == kTcxIngress || attach == kTcxEgress) return ProgKind::Tcx;
    if (attach == kNetkitPrimary || attach == kNetkitPeer) return ProgKind::Netkit;
  }
  if (prog_type == BPF_PROG_TYPE_XDP && attach == kXdpAttach) return ProgKind::Xdp;
  return ProgKind::Simple;
}

std::expected<BpfProgramResource, BpfProgramResourceError> BpfProgramResource::attach(
    struct bpf_program* prog, common::objects::blob::Blob& blob, const BpfFilesystem& fs,
    const std::vector<NetworkInterface>& interfaces) {
  const std::string name = common::text::to_lossy_utf8(bpf_program__name(prog));
  std::optional<std::filesystem::path> pinned;
  // A failed pin has already been logged by `pin_prog`; the program is then recorded without a
  // path and still attached. Recording comes before attaching, so the BLOB lists the program even
  // when the attach fails.
  if (auto p = fs.pin_prog(prog)) pinned = std::move(*p);
  blob.add_prog_mut(prog, pinned);
  common::log::get(kTarget)->info("Attaching program `{}` for BLOB: {}", name, blob.id);
  const ProgKind kind =
      classify_program(bpf_program__type(prog), bpf_program__get_expected_attach_type(prog));
  // Shared rather than held by value, so the resource can be moved although the holder contains a
  // mutex.
  auto holder = std::make_shared<LinkHolder>();
  if (kind == ProgKind::Simple) {
    struct bpf_link* link = bpf_program__attach(prog);
    if (link == nullptr)
      return std::unexpected(BpfProgramResourceError::libbpf(LibbpfError(errno)));
    OwnedLink owned(link);
    (void)fs.pin_link(prog, owned.get());
    holder->links.push_back(std::move(owned));
  } else {
    auto links = attach_per_interface(kind, name, prog, fs, interfaces);
    if (!links) return std::unexpected(links.error());
    holder->links = std::move(*links);
  }
  return BpfProgramResource(kind, name, std::move(holder), std::move(pinned));
}

boost::asio::awaitable<std::expected<void, BpfProgramResourceError>> BpfProgramResource::mount() {
  const char* word = kind_ == ProgKind::Simple ? "simple"
                     : kind_ == ProgKind::Xdp  ? "XDP"
                     : kind_ == ProgKind::Tcx  ? "TCX"
                                               : "netkit";
  common::log::get(kind_target(kind_))->info("Mounting {} BPF Program resource: {}", word, name_);
  co_return std::expected<void, BpfProgramResourceError>{};
}

boost::asio::awaitable<std::expected<void, BpfProgramResourceError>> BpfProgramResource::unmount() {
  const char* word = kind_ == ProgKind::Simple ? "simple"
                     : kind_ == ProgKind::Xdp  ? "XDP"
                     : kind_ == ProgKind::Tcx  ? "TCX"
                                               : "netkit";
  common::log::get(kind_target(kind_))->info("Unmounting {} BPF Program resource: {}", word, name_);
  {
    auto guard = co_await links_->mutex.lock();
    // Moves the links out and clears the source, as a moved-from vector has no guaranteed content.
    // A second unmount then finds an empty list.
    auto links = std::move(links_->links);
    links_->links.clear();
    // Unpinning comes first because a pin holds its own reference to the link: destroying the
    // handle alone would leave a pinned link attached. An unpin error, such as for a link that was
    // never pinned, is ignored.
    for (auto& l : links) {
      (void)bpf_link__unpin(l.get());
      l.reset();
    }
  }
  // Taking the path out of the member means a repeated unmount won't try to remove it again. The
  // links' lock has been released by now, so it isn't held across the blocking call.
  if (auto path = std::exchange(pinned_path_, std::nullopt)) {
    const auto& p = *path;
    // Works on its own copy of the path and reports through an error code rather than an
    // exception. A file that is already gone is not an error for `remove`, so it causes no
    // warning, and a real failure does not fail the unmount.
    auto remove = [p] {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      return ec;
    };
    if (auto ec = co_await common::sync::blocking(remove)) {
      common::log::get(kTarget)->warn(
          "Unable to remove pinned BPF program: {} at path: {}. Received error: {}", name_,
          p.string(), ec.message());
    }
  }
  co_return std::expected<void, BpfProgramResourceError>{};
}

}  // namespace zelkd::core::blobs::scheduler::bpf::resource
