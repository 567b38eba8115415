#pragma once
// Addresses as the network objects hold and write them: IPv4 in dotted decimal, IPv6 in the
// canonical RFC 5952 form (IPv4-mapped addresses as "::ffff:" and dotted decimal), MAC addresses
// as six lower-case hexadecimal pairs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelkd::core::sys_graph::net {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using Mac = std::array<std::uint8_t, 6>;
using IpAddress = std::variant<Ipv4, Ipv6>;

std::string ipv4_text(const Ipv4& a);
std::string ipv6_text(const Ipv6& a);
std::string ip_text(const IpAddress& a);
std::string mac_text(const Mac& m);

// An address written whole in standard text form: IPv4 in dotted decimal (four parts of 0 to 255,
// no part of two or more digits starting with 0) or IPv6 as RFC 4291 section 2.2 writes it (an
// embedded dotted IPv4 address included). Nothing else: no blanks, brackets, zone or prefix.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// First ten octets zero, the next two 255.
bool is_ipv4_mapped(const Ipv6& a);

}  // namespace zelkd::core::sys_graph::net
