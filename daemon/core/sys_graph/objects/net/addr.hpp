#pragma once
// Addresses as the network objects hold and write them: IPv4 in dotted decimal, IPv6 in the
// canonical RFC 5952 form (IPv4-mapped addresses as "::ffff:" and dotted decimal), MAC addresses
// as six lower-case hexadecimal pairs.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace zelkd::core::sys_graph::objects::net {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using Mac = std::array<std::uint8_t, 6>;
using IpAddress = std::variant<Ipv4, Ipv6>;

std::string ipv4_text(const Ipv4& a);
std::string ipv6_text(const Ipv6& a);
std::string ip_text(const IpAddress& a);
std::string mac_text(const Mac& m);

// First ten octets zero, the next two 255.
bool is_ipv4_mapped(const Ipv6& a);

}  // namespace zelkd::core::sys_graph::objects::net
