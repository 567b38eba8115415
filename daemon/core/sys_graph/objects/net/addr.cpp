/*
 * Formats raw address octets, first octet first, as text. The variant formatter picks the IPv4 or
 * IPv6 one, and the IPv6 one hands mapped addresses to the IPv4 one before it looks for zero
 * groups to shorten.
 */
#include "daemon/core/sys_graph/objects/net/addr.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelkd::core::sys_graph::objects::net {

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

bool is_ipv4_mapped(const Ipv6& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

std::string ipv6_text(const Ipv6& a) {
  if (is_ipv4_mapped(a)) return "::ffff:" + ipv4_text(Ipv4{a[12], a[13], a[14], a[15]});
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of zero groups, the leftmost of equal ones, if it is at least two long.
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0; setting best to 8 puts it beyond the output loop.
  if (best_len < 2) best = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment takes the last step of the run. For 2001:db8:0:0:0:0:0:1, best is
      // 2 and best_len 5, so i goes from 2 to 6 and then 7, giving 2001:db8::1.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string ip_text(const IpAddress& a) {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Ipv4>) {
          return ipv4_text(v);
        } else {
          return ipv6_text(v);
        }
      },
      a);
}

std::string mac_text(const Mac& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

}  // namespace zelkd::core::sys_graph::objects::net
