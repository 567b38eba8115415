/*
 * Registers the GraphQL types for network interfaces, addresses and counters, with the resolvers
 * that answer their fields. A root field takes its paths and its `names` filter from the request,
 * reads the host away from the runtime threads, and wraps each record it keeps as an object. Field
 * resolvers then fetch that object with `parent_as`, so the C++ type an object is made from must
 * be the one its resolvers ask for. Most fields are computed from the record at once; the speed
 * and `is_physical` wait for a read of their own, started when a query asks for them.
 */
#include "daemon/core/sys_graph/objects/net/net_objects.hpp"

#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/sync/blocking.hpp"
#include "common/sync/mutex.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"
#include "daemon/core/sys_graph/objects/net/enumerator.hpp"
#include "daemon/core/sys_graph/objects/net/net_dev.hpp"
#include "daemon/core/sys_graph/roots/sorted_set.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"

namespace zelkd::core::sys_graph::objects::net {

namespace {

using boost::asio::awaitable;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

// What the interface list and every interface's speed wait on: the kernel answers the list under
// its network lock (netlink dumps), and the speed from the driver under that lock.
constexpr const char* kNetworkLock = "the kernel's network lock";

// An interface's speed, read once for both fields that answer it, when the first of them is
// resolved: absent when it cannot be read, the read's error when it was not read in time.
struct SpeedRead {
  // Held by `speed` for the whole read: when both speed fields are resolved together, the second
  // waits here and then finds the answer already stored.
  common::sync::Mutex mutex;
  // The outer optional is empty until the read has ended. After that it holds either the read's
  // error or a value, and the value may itself be absent.
  std::optional<std::expected<std::optional<std::uint64_t>, ProcfsError>> speed;
};

// What the resolvers of an Interface work from. Copies share `reads` and `speed` through their
// pointers, so a copy still uses the one stored speed of its interface.
struct InterfaceObject {
  InterfaceRecord record;
  std::string sys_class_net;
  // The request the interface is answered for: its speed is a read of it.
  std::shared_ptr<ReadRequest> reads;
  // `interfaces` gives only the first three members, so this initialiser makes a fresh cell for
  // each object. `speed` uses it without a null test.
  std::shared_ptr<SpeedRead> speed = std::make_shared<SpeedRead>();
};

// `T` is deduced without const or reference, and it is the type that the resolvers below this
// object must name in `parent_as`.
template <typename T>
Resolved object(T value) {
  return owned_object(std::move(value));
}

Resolved text(std::string s) { return Resolved::leaf(Json(std::move(s))); }
Resolved boolean(bool b) { return Resolved::leaf(Json(b)); }

// Keeps the order of `items`; an empty vector gives an empty list, not null, as the list fields
// that are declared non-null need.
template <typename T, typename F>
Resolved list_of(const std::vector<T>& items, F make) {
  std::vector<Resolved> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(make(item));
  return Resolved::list(std::move(out));
}

// --- IpAddr -------------------------------------------------------------------------------------

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Returns at once when the type is already there, so several modules may call this on the same
// `parts`, in whatever order, without adding the type or its resolvers twice.
void register_ip_addr(SchemaParts& parts) {
  if (parts.has_type("IpAddr")) return;
  parts.add_type(
      "IpAddr",
      "type IpAddr {\n  addr: String!\n  is_unspecified: Boolean!\n  is_loopback: Boolean!\n"
      "  is_multicast: Boolean!\n  is_ipv_4: Boolean!\n  is_ipv_6: Boolean!\n"
      "  to_canonical: IpAddr!\n}");
  // Each resolver captures this accessor by copy, so none of them refers to a local of this
  // function after it has returned.
  auto addr = [](const ResolveContext& ctx) -> const IpAddress& {
    return ctx.parent_as<IpAddress>();
  };
  parts.resolve_sync("IpAddr", "addr",
                     [addr](const ResolveContext& ctx) { return text(ip_text(addr(ctx))); });
  parts.resolve_sync("IpAddr", "is_unspecified", [addr](const ResolveContext& ctx) {
    const auto& a = addr(ctx);
    if (const auto* v4 = std::get_if<Ipv4>(&a)) return boolean(all_zero(v4->data(), 4));
    return boolean(all_zero(std::get<Ipv6>(a).data(), 16));
  });
  parts.resolve_sync("IpAddr", "is_loopback", [addr](const ResolveContext& ctx) {
    const auto& a = addr(ctx);
    if (const auto* v4 = std::get_if<Ipv4>(&a)) return boolean((*v4)[0] == 127);
    const auto& v6 = std::get<Ipv6>(a);
    return boolean(all_zero(v6.data(), 15) && v6[15] == 1);
  });
  // An IPv4 first octet from 224 to 239 has the high bits 1110, which the mask 0xf0 leaves as
  // 0xe0. For IPv6 the first octet must be 0xff.
  parts.resolve_sync("IpAddr", "is_multicast", [addr](const ResolveContext& ctx) {
    const auto& a = addr(ctx);
    if (const auto* v4 = std::get_if<Ipv4>(&a)) return boolean(((*v4)[0] & 0xf0) == 0xe0);
    return boolean(std::get<Ipv6>(a)[0] == 0xff);
  });
  parts.resolve_sync("IpAddr", "is_ipv_4", [addr](const ResolveContext& ctx) {
    return boolean(std::holds_alternative<Ipv4>(addr(ctx)));
  });
  parts.resolve_sync("IpAddr", "is_ipv_6", [addr](const ResolveContext& ctx) {
    return boolean(std::holds_alternative<Ipv6>(addr(ctx)));
  });
  parts.resolve_sync("IpAddr", "to_canonical", [addr](const ResolveContext& ctx) {
    const auto& a = addr(ctx);
    if (const auto* v6 = std::get_if<Ipv6>(&a); v6 && is_ipv4_mapped(*v6)) {
      return object(IpAddress(Ipv4{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]}));
    }
    return object(a);
  });
}

namespace {

// --- Ipv4Net and Ipv6Net ------------------------------------------------------------------------

// CIDR arithmetic over one address width; `Word` holds the whole address.
template <typename Net, typename Word, std::size_t Octets>
struct Cidr {
  static Word word(const Net& n) {
    Word w = 0;
    for (std::size_t i = 0; i < Octets; ++i) w = (w << 8) | n.addr[i];
    return w;
  }
  // The inverse of `word`: it peels off the lowest octet first and fills the array from its end.
  // The prefix is stored as given and does not mask the address, so callers that want the host
  // bits cleared do so beforehand.
  static Net make(Word w, std::uint8_t prefix) {
    Net n;
    for (std::size_t i = 0; i < Octets; ++i) {
      n.addr[Octets - 1 - i] = static_cast<std::uint8_t>(w & 0xff);
      w >>= 8;
    }
    n.prefix = prefix;
    return n;
  }
  static constexpr unsigned kBits = Octets * 8;
  // The extreme prefixes are tested, never shifted by the full width.
  static Word netmask(unsigned p) { return p == 0 ? Word(0) : ~Word(0) << (kBits - p); }
  // The complement of `netmask` for the same `p`: with 32 bits and a prefix of 26, ~0 >> 26 is
  // 0x3f, or 0.0.0.63. Both need `p` to be at most `kBits`. `Word` must be unsigned and no
  // narrower than int, or the right shift could bring in ones.
  static Word hostmask(unsigned p) { return p == kBits ? Word(0) : ~Word(0) >> p; }
  // The prefix of 0 is only a filler, since just the address is printed. The branch is `if
  // constexpr` because `n.addr` has one width for each `Net`, and the text function for the other
  // width would not take it.
  static std::string text(Word w) {
    const Net n = make(w, 0);
    if constexpr (Octets == 4) {
      return ipv4_text(n.addr);
    } else {
      return ipv6_text(n.addr);
    }
  }
};

// One body serves both address widths. `Net` is the type that the `ipv4` and `ipv6` lists of an
// Interface wrap and that `trunc` and `supernet` return, so the same resolvers answer at each
// level of nesting.
template <typename Net, typename Word, std::size_t Octets>
void register_net(SchemaParts& parts, const char* type) {
  using C = Cidr<Net, Word, Octets>;
  // Doubled braces are literal braces to fmt. `supernet` alone lacks the "!", because a prefix of
  // 0 has nothing above it and answers null.
  parts.add_type(type,
                 fmt::format("type {0} {{\n  cidr: String!\n  address: String!\n"
                             "  broadcast: String!\n  network: String!\n  netmask: String!\n"
                             "  hostmask: String!\n  prefix_len: Int!\n  max_prefix_len: Int!\n"
                             "  trunc: {0}!\n  supernet: {0}\n}}",
                             type));
  auto net = [](const ResolveContext& ctx) -> const Net& { return ctx.parent_as<Net>(); };
  parts.resolve_sync(type, "cidr", [net](const ResolveContext& ctx) {
    const auto& n = net(ctx);
    return text(C::text(C::word(n)) + "/" + std::to_string(n.prefix));
  });
  parts.resolve_sync(type, "address",
                     [net](const ResolveContext& ctx) { return text(C::text(C::word(net(ctx)))); });
  parts.resolve_sync(type, "broadcast", [net](const ResolveContext& ctx) {
    const auto& n = net(ctx);
    return text(C::text(C::word(n) | C::hostmask(n.prefix)));
  });
  parts.resolve_sync(type, "network", [net](const ResolveContext& ctx) {
    const auto& n = net(ctx);
    return text(C::text(C::word(n) & C::netmask(n.prefix)));
  });
  parts.resolve_sync(type, "netmask", [net](const ResolveContext& ctx) {
    return text(C::text(C::netmask(net(ctx).prefix)));
  });
  parts.resolve_sync(type, "hostmask", [net](const ResolveContext& ctx) {
    return text(C::text(C::hostmask(net(ctx).prefix)));
  });
  parts.resolve_sync(type, "prefix_len", [net](const ResolveContext& ctx) {
    return Resolved::leaf(Json(net(ctx).prefix));
  });
  parts.resolve_sync(type, "max_prefix_len",
                     [](const ResolveContext&) { return Resolved::leaf(Json(C::kBits)); });
  parts.resolve_sync(type, "trunc", [net](const ResolveContext& ctx) {
    const auto& n = net(ctx);
    return object(C::make(C::word(n) & C::netmask(n.prefix), n.prefix));
  });
  parts.resolve_sync(type, "supernet", [net](const ResolveContext& ctx) {
    const auto& n = net(ctx);
    if (n.prefix == 0) return Resolved::null();
    const auto q = static_cast<std::uint8_t>(n.prefix - 1);
    return object(C::make(C::word(n) & C::netmask(q), q));
  });
}

// --- Device -------------------------------------------------------------------------------------

void register_device(SchemaParts& parts) {
  parts.add_type("Device",
                 "type Device {\n  mac_addr: String!\n  ipv4: [String!]!\n  ipv6: [String!]!\n}");
  // The record holds a plain `Mac`, not an optional one, so a gateway whose neighbour entry was
  // not found shows 00:00:00:00:00:00 instead of null.
  parts.resolve_sync("Device", "mac_addr", [](const ResolveContext& ctx) {
    return text(mac_text(ctx.parent_as<GatewayRecord>().mac));
  });
  parts.resolve_sync("Device", "ipv4", [](const ResolveContext& ctx) {
    return list_of(ctx.parent_as<GatewayRecord>().ipv4,
                   [](const Ipv4& a) { return text(ipv4_text(a)); });
  });
  parts.resolve_sync("Device", "ipv6", [](const ResolveContext& ctx) {
    return list_of(ctx.parent_as<GatewayRecord>().ipv6,
                   [](const Ipv6& a) { return text(ipv6_text(a)); });
  });
}

// --- Interface ----------------------------------------------------------------------------------

// The prefixes of MAC addresses that virtual machine and container platforms hand out.
constexpr std::array<std::array<std::uint8_t, 3>, 10> kVirtualMacPrefixes{{
    {0x00, 0x05, 0x69},
    {0x00, 0x0C, 0x29},
    {0x00, 0x1C, 0x14},
    {0x00, 0x50, 0x56},
    {0x00, 0x03, 0xFF},
    {0x00, 0x1C, 0x42},
    {0x00, 0x0F, 0x4B},
    {0x00, 0x16, 0x3E},
    {0x08, 0x00, 0x27},
    {0x02, 0x42, 0xAC},
}};

// The interface's speed, read on the device threads the first time either speed field asks.
awaitable<Resolved> speed(const ResolveContext& ctx) {
  const auto& o = ctx.parent_as<InterfaceObject>();
  // All that is needed from the parent and the context is copied before the first `co_await`;
  // after it neither `o` nor `ctx` is used again.
  const std::shared_ptr<SpeedRead> cell = o.speed;
  auto dir = std::make_pair(o.sys_class_net, o.record.name);
  auto reads = o.reads;
  const auto devices = graph_data(ctx).devices;
  // Stays locked until the coroutine returns, which covers the read, the store and the look at the
  // result.
  auto guard = co_await cell->mutex.lock();
  // A stored error counts as an answer too: the second speed field reports the same failure and
  // does not start another read.
  if (!cell->speed) {
    using Dir = std::pair<std::string, std::string>;
    auto read = co_await devices->read_one(
        std::move(reads), std::move(dir),
        [](const Dir& d) {
          // A Linux interface name may hold bytes that are not UTF-8, while this label is shown in
          // the error text of a read that is held up. The read itself uses the raw names.
          return ReadKey{common::text::to_lossy_utf8(d.first + "/" + d.second + "/speed"),
                         kNetworkLock};
        },
        [](const Dir& d) -> std::expected<std::optional<std::uint64_t>, ProcfsError> {
          // `speed_of` answers an absent speed, not an error, so an error in the result comes from
          // `read_one`.
          return speed_of(d.first, d.second);
        });
    cell->speed = std::move(read);
  }
  // Not read in time: no answer about the speed, which fails the field.
  if (!*cell->speed) co_return Resolved::error(cell->speed->error().display());
  // The first star opens the optional and the second the `expected`; both have been checked by
  // now. An absent value becomes null, not an error.
  const auto& value = **cell->speed;
  co_return value ? Resolved::leaf(Json(*value)) : Resolved::null();
}

bool is_physical(const InterfaceObject& o) {
  const auto& r = o.record;
  // With bit 0x10000 set, neither the loopback bit nor sysfs is looked at and the MAC address
  // alone decides. That is how a virtual device that is up can still answer true, while the
  // loopback interface fails below on its all-zero address.
  if (!(r.flags & 0x10000) && ((r.flags & 0x8) || is_virtual_device(o.sys_class_net, r.name))) {
    return false;
  }
  // A missing address is treated as all zeros, which the last line of the function refuses.
  const Mac mac = r.mac.value_or(Mac{});
  // Only the first three octets are compared: 08:00:27:00:00:01 matches {0x08, 0x00, 0x27}.
  for (const auto& p : kVirtualMacPrefixes) {
    if (std::equal(p.begin(), p.end(), mac.begin())) return false;
  }
  return mac != Mac{} && mac != Mac{0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50};
}

void register_interface(SchemaParts& parts) {
  parts.add_type(
      "Interface",
      "type Interface {\n  index: Int!\n  name: String!\n  friendly_name: String\n"
      "  description: String\n  if_type: String!\n  mac_addr: String\n"
      "  ipv4: [Ipv4Net!]!\n  ipv6: [Ipv6Net!]!\n  flags: Int!\n  transmit_speed: Int\n"
      "  receive_speed: Int\n  gateway: Device\n  dns_servers: [IpAddr!]!\n"
      "  default: Boolean!\n  is_up: Boolean!\n  is_loopback: Boolean!\n"
      "  is_point_to_point: Boolean!\n  is_multicast: Boolean!\n  is_broadcast: Boolean!\n"
      "  is_tun: Boolean!\n  is_running: Boolean!\n  is_physical: Boolean!\n}");
  using Field = std::function<Resolved(const InterfaceObject&)>;
  auto opt_text = [](const std::optional<std::string>& s) {
    return s ? text(*s) : Resolved::null();
  };
  // For a single bit, `mask` and `want` are the same. `is_tun` needs more: its mask 0x1B covers
  // bits 0x1, 0x2, 0x8 and 0x10, and its 0x11 asks for 0x1 and 0x10 set with 0x2 and 0x8 clear.
  auto flag = [](std::uint32_t mask, std::uint32_t want) {
    return
        [mask, want](const InterfaceObject& o) { return boolean((o.record.flags & mask) == want); };
  };
  // The fields that need no waiting, each a function of the stored object. A name here must match
  // a field of the type text above.
  const std::vector<std::pair<const char*, Field>> fields = {
      {"index", [](const InterfaceObject& o) { return Resolved::leaf(Json(o.record.index)); }},
      {"name", [](const InterfaceObject& o) { return text(o.record.name); }},
      {"friendly_name",
       [opt_text](const InterfaceObject& o) { return opt_text(o.record.friendly_name); }},
      {"description",
       [opt_text](const InterfaceObject& o) { return opt_text(o.record.description); }},
      {"if_type", [](const InterfaceObject& o) { return text(o.record.if_type); }},
      {"mac_addr",
       [](const InterfaceObject& o) {
         // Null means that the interface has no address at all, as with an alias label; an address
         // of zeros is shown as such.
         return o.record.mac ? text(mac_text(*o.record.mac)) : Resolved::null();
       }},
      {"ipv4",
       [](const InterfaceObject& o) {
         return list_of(o.record.ipv4, [](const Ipv4Network& n) { return object(n); });
       }},
      {"ipv6",
       [](const InterfaceObject& o) {
         return list_of(o.record.ipv6, [](const Ipv6Network& n) { return object(n); });
       }},
      {"flags", [](const InterfaceObject& o) { return Resolved::leaf(Json(o.record.flags)); }},
      {"gateway",
       [](const InterfaceObject& o) {
         return o.record.gateway ? object(*o.record.gateway) : Resolved::null();
       }},
      {"dns_servers",
       [](const InterfaceObject& o) {
         return list_of(o.record.dns_servers, [](const IpAddress& a) { return object(a); });
       }},
      {"default", [](const InterfaceObject& o) { return boolean(o.record.is_default); }},
      {"is_up", flag(0x1, 0x1)},
      {"is_loopback", flag(0x8, 0x8)},
      {"is_point_to_point", flag(0x10, 0x10)},
      {"is_multicast", flag(0x1000, 0x1000)},
      {"is_broadcast", flag(0x2, 0x2)},
      {"is_tun", flag(0x1B, 0x11)},
      {"is_running", flag(0x40, 0x40)},
  };
  // Each resolver takes its own copy of `fn`, because `fields` is gone once this function returns.
  for (const auto& [name, fn] : fields) {
    parts.resolve_sync("Interface", name, [fn](const ResolveContext& ctx) {
      return fn(ctx.parent_as<InterfaceObject>());
    });
  }
  // The same speed answers both.
  for (const char* name : {"transmit_speed", "receive_speed"})
    parts.resolve("Interface", name, speed);
  // A sysfs link, off the runtime threads (kernfs answers it; no driver is asked).
  parts.resolve("Interface", "is_physical", [](const ResolveContext& ctx) -> awaitable<Resolved> {
    // Copied and then moved into the job, which runs on another thread and so holds no reference
    // into the request's objects.
    InterfaceObject o = ctx.parent_as<InterfaceObject>();
    try {
      // Boost system errors, which Asio also uses to report cancellation, pass through. The
      // handler for them must stand before the catch-all, which turns other failures of the check
      // into a plain false.
      co_return boolean(
          co_await common::sync::blocking([o = std::move(o)] { return is_physical(o); }));
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      co_return boolean(false);
    }
  });
}

// --- InterfaceStats -----------------------------------------------------------------------------

// if_nametoindex of a name that may hold a NUL (which no interface has); 0 when unknown.
std::uint32_t index_of(const std::string& name) {
  // A C string ends at its first NUL, so without this test "lo" followed by a NUL and more text
  // would be looked up as "lo".
  if (name.find('\0') != std::string::npos) return 0;
  char stack[1024];
  // The strict comparison leaves room for the terminator: 1023 bytes still fit, and 1024 go
  // through `c_str`.
  if (name.size() < sizeof stack) {
    std::memcpy(stack, name.data(), name.size());
    stack[name.size()] = '\0';
    return ::if_nametoindex(stack);
  }
  return ::if_nametoindex(name.c_str());
}

// The type text and the counter resolvers both come from `kNetDevCounters`, and position i there
// is read from `counters[i]`. The order of that array must therefore stay the column order of the
// table.
void register_interface_stats(SchemaParts& parts) {
  std::string sdl = "type InterfaceStats {\n  index: Int\n  name: String!\n";
  for (const char* c : kNetDevCounters) sdl += fmt::format("  {}: Int!\n", c);
  parts.add_type("InterfaceStats", sdl + "}");
  parts.resolve_sync("InterfaceStats", "index", [](const ResolveContext& ctx) {
    // Looked up when the field is resolved, not when the table was read, so an interface that has
    // gone in between answers null.
    const auto index = index_of(ctx.parent_as<NetDevRow>().name);
    return index ? Resolved::leaf(Json(index)) : Resolved::null();
  });
  parts.resolve_sync("InterfaceStats", "name", [](const ResolveContext& ctx) {
    return text(ctx.parent_as<NetDevRow>().name);
  });
  for (std::size_t i = 0; i < kNetDevCounters.size(); ++i) {
    parts.resolve_sync("InterfaceStats", kNetDevCounters[i], [i](const ResolveContext& ctx) {
      return Resolved::leaf(Json(ctx.parent_as<NetDevRow>().counters[i]));
    });
  }
}

// --- roots --------------------------------------------------------------------------------------

// The `names` argument: nothing when absent or null. Sorted, so each interface costs one binary
// search however many names are given, and however they were chosen.
using Names = std::optional<SortedSet<std::string>>;
// An absent or null argument lets each interface through, while an empty list becomes an empty set
// and lets none through. The elements are read as strings without a test, which rests on the
// declared type [String!].
Names names_of(const ResolveContext& ctx) {
  const auto it = ctx.args.find("names");
  if (it == ctx.args.end() || it->is_null()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(it->size());
  for (const auto& n : *it) names.push_back(n.get<std::string>());
  return SortedSet<std::string>(std::move(names));
}

bool wanted(const Names& names, const std::string& name) { return !names || names->contains(name); }

// The arguments are taken by value so that they live in the coroutine's frame across the wait, not
// in the caller.
awaitable<Resolved> interfaces(NetRoots roots, Names names,
                               std::shared_ptr<const ReaderThreads> devices,
                               std::shared_ptr<ReadRequest> reads) {
  // `reads` is copied here and not moved, because each object made below keeps it for the later
  // read of its speed.
  auto records = co_await devices->read_one(
      reads, roots, [](const NetRoots&) { return ReadKey{"the interface list", kNetworkLock}; },
      [](const NetRoots& r) -> std::expected<std::vector<InterfaceRecord>, ProcfsError> {
        return enumerate_interfaces(r);
      });
  // The enumeration cannot fail, but its read can be held up past the request's deadline (or
  // refused while every device thread is): no answer about the interfaces, never an empty list.
  if (!records) co_return Resolved::error(records.error().display());
  std::vector<Resolved> out;
  for (auto& r : *records) {
    // The filter runs over the finished enumeration, so `names` narrows the answer but not the
    // read. A name given twice still yields one object, and the order is that of the enumeration.
    if (!wanted(names, r.name)) continue;
    // The name has to be tested before this line, which moves the record away.
    out.push_back(object(InterfaceObject{std::move(r), roots.sys_class_net, reads}));
  }
  co_return Resolved::list(std::move(out));
}

awaitable<Resolved> interface_stats(std::string proc_net, Names names) {
  std::optional<std::expected<NetDevTable, ProcfsError>> table;
  try {
    // This read goes to the blocking pool, not to the device threads that `interfaces` uses, and
    // is given no deadline here.
    table = co_await common::sync::blocking([proc_net] { return read_net_dev(proc_net); });
  } catch (const boost::system::system_error&) {
    // Rethrown so that a cancelled wait is not reported as a failed read; other standard
    // exceptions become an error of the field.
    throw;
  } catch (const std::exception& e) {
    co_return Resolved::error(ProcfsError::unknown(e.what()).display());
  }
  if (!*table) co_return Resolved::error((*table).error().display());
  std::vector<Resolved> out;
  for (auto& [name, row] : **table) {
    // Only the row is moved out; `name` is the map's key and stays intact. The rows come out in
    // name order, since the table is a `std::map`.
    if (wanted(names, name)) out.push_back(object(std::move(row)));
  }
  co_return Resolved::list(std::move(out));
}

NetRoots roots_of(const ResolveContext& ctx) {
  const auto& paths = graph_data(ctx).paths;
  NetRoots r;
  r.sys_class_net = paths.net.string();
  r.proc_net = (paths.proc / "net").string();
  r.resolv_conf = paths.resolv_conf.string();
  return r;
}

void register_roots(SchemaParts& parts) {
  parts.query_field(QueryField::NetworkInterfaces,
                    "network_interfaces(names: [String!]): [Interface!]!",
                    [](const ResolveContext& ctx) {
                      return interfaces(roots_of(ctx), names_of(ctx), graph_data(ctx).devices,
                                        request_reads(ctx));
                    });
  parts.query_field(QueryField::NetworkInterfaceStats,
                    "network_interface_stats(names: [String!]): [InterfaceStats!]!",
                    [](const ResolveContext& ctx) {
                      return interface_stats(roots_of(ctx).proc_net, names_of(ctx));
                    });
  parts.subscription_field(
      SubscriptionField::NetworkInterfaceStats,
      "network_interface_stats(names: [String!], interval_ms: Int! = 1000): [InterfaceStats!]!",
      interval_stream([](const ResolveContext& ctx) -> StepStart {
        // The paths and names are worked out once, when the subscription starts, and captured by
        // value because the step runs again at later ticks. Each run reads the table anew.
        TickStep step = [proc_net = roots_of(ctx).proc_net, names = names_of(ctx)]() {
          return interface_stats(proc_net, names);
        };
        return step;
      }));
  // GraphQL's Int has 32 bits by its standard; this gives the interval an unsigned 64-bit range
  // instead.
  parts.argument_width("Subscription", "network_interface_stats", "interval_ms",
                       graphql::IntWidth::U64);
}

}  // namespace

// `Word` must have at least eight bits for each octet, hence 32 bits for four octets and the
// compiler's 128-bit integer for sixteen. Another module may already have registered IpAddr, which
// its own guard allows for.
void register_net_objects(SchemaParts& parts) {
  register_interface(parts);
  register_net<Ipv4Network, std::uint32_t, 4>(parts, "Ipv4Net");
  register_net<Ipv6Network, unsigned __int128, 16>(parts, "Ipv6Net");
  register_device(parts);
  register_ip_addr(parts);
  register_interface_stats(parts);
  register_roots(parts);
}

}  // namespace zelkd::core::sys_graph::objects::net
