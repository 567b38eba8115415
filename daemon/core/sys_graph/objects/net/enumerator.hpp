#pragma once
// The network-interface enumeration: one record per interface of the host, from the interface
// address list, if_nametoindex, sysfs (type), the kernel's ARP and route tables and the resolver
// configuration; an interface's speed is read apart (`speed_of`), only when it is asked for, since
// the kernel answers it from the driver under its network lock. Every file is found under a root
// given by the caller, so tests feed fixtures. Nothing fails: what cannot be read stays absent.
// All calls block.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/sys_graph/objects/net/addr.hpp"

struct ifaddrs;

namespace zelkd::core::sys_graph::objects::net {

struct NetRoots {
  std::string sys_class_net = "/sys/class/net";
  std::string proc_net = "/proc/net";
  std::string resolv_conf = "/etc/resolv.conf";
};

struct Ipv4Network {
  Ipv4 addr{};
  std::uint8_t prefix = 0;
  bool operator==(const Ipv4Network&) const = default;
};

struct Ipv6Network {
  Ipv6 addr{};
  std::uint8_t prefix = 0;
  bool operator==(const Ipv6Network&) const = default;
};

struct GatewayRecord {
  Mac mac{};
  std::vector<Ipv4> ipv4;
  std::vector<Ipv6> ipv6;
  bool operator==(const GatewayRecord&) const = default;
};

struct InterfaceRecord {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> friendly_name;
  std::optional<std::string> description;
  std::string if_type = "Unknown";
  std::optional<Mac> mac;
  std::vector<Ipv4Network> ipv4;
  std::vector<Ipv6Network> ipv6;
  std::uint32_t flags = 0;
  std::optional<GatewayRecord> gateway;
  std::vector<IpAddress> dns_servers;
  bool is_default = false;
};

std::vector<InterfaceRecord> enumerate_interfaces(const NetRoots& roots = {});

// The pieces of the enumeration, each over text or one list so tests can feed them directly.

// Step 1: one record per interface name of an interface address list, in order of first
// appearance, with its flags, MAC and networks; one name lookup per entry.
std::vector<InterfaceRecord> records_from_addresses(const ifaddrs* list);

// The prefix length of a netmask whose one bits are contiguous from the top.
std::optional<std::uint8_t> prefix_of(const std::uint8_t* mask, std::size_t octets);

// The type text of /sys/class/net/NAME/type ("Ethernet", "Loopback", "Unknown", ...).
std::string if_type_of(const std::string& sys_class_net, const std::string& name);
// The speed file read as megabits per second, in bits per second, both the transmit and the
// receive speed; absent when unreadable.
std::optional<std::uint64_t> speed_of(const std::string& sys_class_net, const std::string& name);
std::optional<std::uint64_t> parse_speed(std::string_view text);
// Whether /sys/class/net/NAME points at a virtual device.
bool is_virtual_device(const std::string& sys_class_net, const std::string& name);

// IPv4 address (as the four octets) to the MAC address of its ARP entry.
std::map<Ipv4, Mac> parse_arp(std::string_view text);
// Interface name to the gateway of its last route with one.
std::map<std::string, Ipv4> parse_route(std::string_view text);
std::map<std::string, GatewayRecord> gateway_table(std::string_view arp, std::string_view route,
                                                   std::string_view ipv6_route);

// The name servers of a resolver configuration, resolved with port 53; a server that does not
// resolve is reported on standard error and left out.
std::vector<IpAddress> parse_resolv_conf(std::string_view text);

}  // namespace zelkd::core::sys_graph::objects::net
