/*
 * Builds one record per network interface from the system's address list, then completes it from
 * sysfs, the kernel's tables and the resolver file. The enumeration first groups addresses by
 * name, then adds index and type, then probes for the local address of outgoing traffic. Gateways,
 * the default mark and name servers are added only if that probe succeeds. The table parsers take
 * text, so an unreadable file reaches them as empty text and yields no entries. Speed and the
 * virtual-device check are separate calls that the enumeration does not make.
 */
#include "daemon/core/sys_graph/objects/net/enumerator.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph::objects::net {

namespace {

// An empty file gives an empty string, not nothing: inserting no characters marks only the string
// stream as failed, and that state is not checked.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The range runs from tab to carriage return, so it includes line feed, vertical tab and form
// feed, whatever the locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The parts are views into the text, which must outlive them. With drop_empty false, two
// separators in a row give an empty part, so column numbers stay fixed; with it true, a run of
// separators acts as one.
std::vector<std::string_view> split_char(std::string_view s, char sep, bool drop_empty) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    const auto part = s.substr(start, at == std::string_view::npos ? s.npos : at - start);
    if (!drop_empty || !part.empty()) out.push_back(part);
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing whitespace leaves start at the end of the text, and this test keeps that from
    // adding an empty word.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The lines of a kernel table: the whole text trimmed, then split at line feeds.
std::vector<std::string_view> table_lines(std::string_view text) {
  // The trim removes the final line feed, which would otherwise add an empty last line.
  return split_char(trim(text), '\n', false);
}

// Two hexadecimal digits as one octet; anything else is 0.
std::uint8_t hex_octet(std::string_view two) {
  std::uint8_t v = 0;
  // Both digits are checked first because from_chars stops at the first bad character and would
  // read "1g" as 1.
  if (two.size() != 2 || !std::isxdigit(static_cast<unsigned char>(two[0])) ||
      !std::isxdigit(static_cast<unsigned char>(two[1]))) {
    return 0;
  }
  std::from_chars(two.data(), two.data() + 2, v, 16);
  return v;
}

// Accepts one leading plus sign, which from_chars itself refuses, and then digits only. "-1",
// empty text and a number too large for T all give nothing.
template <typename T>
std::optional<T> unsigned_with_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Ipv4> dotted(std::string_view s) {
  const std::string copy(s);
  in_addr a{};
  if (::inet_pton(AF_INET, copy.c_str(), &a) != 1) return std::nullopt;
  Ipv4 out;
  std::memcpy(out.data(), &a, 4);
  return out;
}

// lstat looks at the entry itself, so a symbolic link counts even if its target is missing.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::uint8_t> prefix_of(const std::uint8_t* mask, std::size_t octets) {
  std::uint8_t bits = 0;
  bool zero_seen = false;
  for (std::size_t i = 0; i < octets; ++i) {
    for (int b = 7; b >= 0; --b) {
      const bool one = (mask[i] >> b) & 1;
      if (one && zero_seen) return std::nullopt;
      if (one) {
        ++bits;
      } else {
        zero_seen = true;
      }
    }
  }
  return bits;
}

// Step 1: records from an interface address list, in order of first appearance.
std::vector<InterfaceRecord> records_from_addresses(const ifaddrs* list) {
  std::vector<InterfaceRecord> records;
  // Name to position in `records`: one lookup per entry, not a scan of the records so far. The
  // keys view the list's own names, which live until the list is freed after this call.
  std::unordered_map<std::string_view, std::size_t> position;
  for (const ifaddrs* e = list; e; e = e->ifa_next) {
    if (!e->ifa_name) continue;
    // The current size is the position the new record is about to take; for a known name the
    // stored position stays as it was. Entries eth0, lo, eth0 give 0, 1, 0.
    const auto [at, fresh] = position.try_emplace(e->ifa_name, records.size());
    if (fresh) {
      InterfaceRecord r;
      r.name = e->ifa_name;
      r.flags = e->ifa_flags;
      records.push_back(std::move(r));
    }
    // Taken after the push, which may move the records and invalidate older iterators.
    const auto it = records.begin() + static_cast<std::ptrdiff_t>(at->second);
    const sockaddr* a = e->ifa_addr;
    // An entry without an address has still created its record, so an interface with no addresses
    // is listed.
    if (!a) continue;
    switch (a->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a);
        Mac mac{};
        std::copy_n(ll->sll_addr, 6, mac.begin());
        it->mac = mac;
        break;
      }
      case AF_INET: {
        Ipv4Network n;
        std::memcpy(n.addr.data(), &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
        const sockaddr* m = e->ifa_netmask;
        if (m && m->sa_family == AF_INET) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(
              &reinterpret_cast<const sockaddr_in*>(m)->sin_addr);
          auto p = prefix_of(bytes, 4);
          // A mask with a gap drops this address only, and the record stays. An entry without an
          // IPv4 mask is kept with prefix 0.
          if (!p) break;
          n.prefix = *p;
        }
        it->ipv4.push_back(n);
        break;
      }
      case AF_INET6: {
        Ipv6Network n;
        std::memcpy(n.addr.data(), &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, 16);
        const sockaddr* m = e->ifa_netmask;
        if (m && m->sa_family == AF_INET6) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(
              &reinterpret_cast<const sockaddr_in6*>(m)->sin6_addr);
          auto p = prefix_of(bytes, 16);
          // As for IPv4, a mask with a gap leaves out this network and nothing else.
          if (!p) break;
          n.prefix = *p;
        }
        it->ipv6.push_back(n);
        break;
      }
      default:
        break;
    }
  }
  return records;
}

std::string if_type_of(const std::string& sys_class_net, const std::string& name) {
  const std::string dir = sys_class_net + "/" + name;
  const auto text = read_whole(dir + "/type");
  if (!text) return "Unknown";
  const std::string decoded = common::text::to_lossy_utf8(*text);
  const auto number = unsigned_with_plus<std::uint32_t>(trim(decoded));
  if (!number) return "Unknown";
  switch (*number) {
    case 1:
      // Wireless interfaces can report type 1 as well, so these sysfs entries tell them from wired
      // ones.
      if (exists(dir + "/wireless") || exists(dir + "/phy80211")) return "Wireless IEEE 802.11";
      return "Ethernet";
    case 2:
      return "Ethernet 3 megabit";
    case 6:
      return "Token Ring";
    case 19:
      return "ATM";
    case 24:
      return "High Performance Serial Bus";
    case 256:
      return "SLIP";
    case 271:
      return "ISDN";
    case 280:
      return "CAN";
    case 512:
      return "PPP";
    case 768:
      return "Tunnel";
    case 772:
      return "Loopback";
    case 774:
      return "FDDI";
    case 801:
      return "Wireless IEEE 802.11";
    default:
      return "Unknown";
  }
}

// "1000" with a line feed gives 1,000,000,000, and "-1" gives nothing.
std::optional<std::uint64_t> parse_speed(std::string_view text) {
  const auto mbits = unsigned_with_plus<std::uint64_t>(trim(text));
  constexpr std::uint64_t kMega = 1'000'000;
  // A speed beyond what 64 bits hold in bits per second is no speed we can answer.
  if (!mbits || *mbits > std::numeric_limits<std::uint64_t>::max() / kMega) return std::nullopt;
  return *mbits * kMega;
}

std::optional<std::uint64_t> speed_of(const std::string& sys_class_net, const std::string& name) {
  const auto text = read_whole(sys_class_net + "/" + name + "/speed");
  // A file that opens but yields no text passes this test as an empty string, and parse_speed then
  // gives nothing.
  if (!text) return std::nullopt;
  return parse_speed(*text);
}

bool is_virtual_device(const std::string& sys_class_net, const std::string& name) {
  std::error_code ec;
  // Reads the link's text without following it; a loopback link usually leads through
  // devices/virtual/net. An entry that is missing or no link gives false.
  const auto target = std::filesystem::read_symlink(sys_class_net + "/" + name, ec);
  if (ec) return false;
  return common::text::to_lossy_utf8(target.string()).find("virtual") != std::string::npos;
}

std::map<Ipv4, Mac> parse_arp(std::string_view text) {
  std::map<Ipv4, Mac> out;
  for (auto line : table_lines(text)) {
    const auto cols = split_char(line, ' ', true);
    if (cols.size() < 6) continue;
    // This also drops the heading line, whose first word is not an address.
    const auto ip = dotted(cols[0]);
    if (!ip) continue;
    Mac mac{};
    // Six pairs and five separators make 17 characters, and pair i starts at 3 * i. An address of
    // another length keeps its entry with a MAC of zeros.
    if (cols[3].size() == 17) {
      for (std::size_t i = 0; i < 6; ++i) mac[i] = hex_octet(cols[3].substr(3 * i, 2));
    }
    out[*ip] = mac;
  }
  return out;
}

std::map<std::string, Ipv4> parse_route(std::string_view text) {
  std::map<std::string, Ipv4> out;
  const auto lines = table_lines(text);
  // Starts at 1 because the first line holds the column headings.
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const auto cols = split_char(lines[l], '\t', false);
    // A gateway of zeros marks a network reached directly, so the route names no gateway.
    if (cols.size() < 3 || cols[2] == "00000000") continue;
    Ipv4 gw{};
    if (cols[2].size() == 8) {
      // The table prints the last octet first, so the pairs are stored backwards: "0101A8C0"
      // becomes 192.168.1.1.
      for (std::size_t i = 0; i < 4; ++i) gw[3 - i] = hex_octet(cols[2].substr(2 * i, 2));
    }
    out[std::string(cols[0])] = gw;
  }
  return out;
}

std::map<std::string, Ipv6> parse_ipv6_route(std::string_view text) {
  std::map<std::string, Ipv6> out;
  for (auto line : table_lines(text)) {
    const auto cols = split_ws(line);
    // This table has no heading line. Column 4 is the next hop, where zeros mean none, and column
    // 9 is the interface name.
    if (cols.size() < 10 || cols[4] == std::string(32, '0')) continue;
    Ipv6 hop{};
    if (cols[4].size() == 32) {
      // Unlike the IPv4 table, the digits are in address order, so nothing is reversed.
      for (std::size_t i = 0; i < 16; ++i) hop[i] = hex_octet(cols[4].substr(2 * i, 2));
    }
    out[std::string(cols[9])] = hop;
  }
  return out;
}

std::map<std::string, GatewayRecord> gateway_table(std::string_view arp, std::string_view route,
                                                   std::string_view ipv6_route) {
  const auto macs = parse_arp(arp);
  std::map<std::string, GatewayRecord> out;
  for (const auto& [name, gw] : parse_route(route)) {
    GatewayRecord r;
    // A gateway without an ARP entry keeps a MAC of zeros.
    if (auto it = macs.find(gw); it != macs.end()) r.mac = it->second;
    r.ipv4.push_back(gw);
    out[name] = std::move(r);
  }
  // Runs after the IPv4 routes because those assign whole records and would erase these hops. An
  // interface with only an IPv6 gateway gets a new record here, with a MAC of zeros.
  for (const auto& [name, hop] : parse_ipv6_route(ipv6_route)) out[name].ipv6.push_back(hop);
  return out;
}

std::vector<IpAddress> parse_resolv_conf(std::string_view text) {
  std::vector<IpAddress> out;
  for (auto line : table_lines(text)) {
    const auto words = split_ws(line);
    if (words.size() < 2 || words[0] != "nameserver") continue;
    const std::string host(words[1]);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // The hints do not demand a numeric address, so a host name is looked up and may block on the
    // network. Only the first result is used.
    if (::getaddrinfo(host.c_str(), "53", &hints, &res) != 0 || !res) {
      std::fprintf(stderr, "Invalid IP address format: %s\n", host.c_str());
      continue;
    }
    if (res->ai_family == AF_INET) {
      Ipv4 a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, 4);
      out.emplace_back(a);
    } else if (res->ai_family == AF_INET6) {
      Ipv6 a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
      out.emplace_back(a);
    }
    ::freeaddrinfo(res);
  }
  return out;
}

// The local address the kernel would use to reach 10.254.254.254; nothing is sent.
std::optional<Ipv4> default_route_probe() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(1);
  far.sin_addr.s_addr = htonl(0x0AFEFEFE);  // 10.254.254.254
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::optional<Ipv4> out;
  // Order matters: binding to the any address leaves the choice open, connecting a datagram socket
  // makes the kernel pick a route and local address, and getsockname reads that address. Without a
  // route, connect fails and the result is empty.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    Ipv4 a;
    std::memcpy(a.data(), &local.sin_addr, 4);
    out = a;
  }
  ::close(fd);
  return out;
}

std::vector<InterfaceRecord> enumerate_interfaces(const NetRoots& roots) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The records copy names and addresses, so the list can be freed right after.
  auto records = records_from_addresses(list);
  ::freeifaddrs(list);

  for (auto& r : records) {
    // Gives 0 if the interface has vanished since the list was taken.
    r.index = ::if_nametoindex(r.name.c_str());
    // The type does not depend on routing (nor does the speed, read apart): a host without a
    // route still shows it.
    r.if_type = if_type_of(roots.sys_class_net, r.name);
  }
  const auto local = default_route_probe();
  if (!local) return records;

  // The tables are read once for all interfaces.
  const auto gateways = gateway_table(read_whole(roots.proc_net + "/arp").value_or(""),
                                      read_whole(roots.proc_net + "/route").value_or(""),
                                      read_whole(roots.proc_net + "/ipv6_route").value_or(""));
  for (auto& r : records) {
    if (auto it = gateways.find(r.name); it != gateways.end()) r.gateway = it->second;
    // The default interface is the one that holds the probed address; if several hold it, each is
    // marked and gets the name servers.
    const bool holds = std::any_of(r.ipv4.begin(), r.ipv4.end(),
                                   [&](const Ipv4Network& n) { return n.addr == *local; });
    if (holds) {
      r.is_default = true;
      r.dns_servers = parse_resolv_conf(read_whole(roots.resolv_conf).value_or(""));
    }
  }
  return records;
}

}  // namespace zelkd::core::sys_graph::objects::net
