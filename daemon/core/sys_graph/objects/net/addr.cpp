#include "daemon/core/sys_graph/objects/net/addr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace zelkd::core::sys_graph::net {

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
  if (best_len < 2) best = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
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

namespace {

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  for (std::size_t part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    const std::string_view digits = part == 3 ? text : text.substr(0, dot);
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The groups of one side of an IPv6 address (no "::" inside), as 16-bit words; the last group may
// be a dotted IPv4 address when `v4_allowed`. An empty side has no groups.
std::optional<std::vector<std::uint16_t>> ipv6_groups(std::string_view side, bool v4_allowed) {
  std::vector<std::uint16_t> words;
  if (side.empty()) return words;
  while (true) {
    const std::size_t colon = side.find(':');
    const std::string_view group = side.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && v4_allowed && group.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(group);
      if (!v4) return std::nullopt;
      words.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      words.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return words;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      const int d = hex_digit(c);
      if (d < 0) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(d);
    }
    words.push_back(static_cast<std::uint16_t>(value));
    if (last || words.size() > 8) return words;
    side.remove_prefix(colon + 1);
  }
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  std::vector<std::uint16_t> words;
  if (gap == std::string_view::npos) {
    auto all = ipv6_groups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    words = std::move(*all);
  } else {
    const std::string_view tail_text = text.substr(gap + 2);
    if (tail_text.find("::") != std::string_view::npos) return std::nullopt;
    auto head = ipv6_groups(text.substr(0, gap), false);
    auto tail = ipv6_groups(tail_text, true);
    // The double colon stands for one group of zeros at least.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    words = std::move(*head);
    words.resize(8 - tail->size(), 0);
    words.insert(words.end(), tail->begin(), tail->end());
  }
  Ipv6 out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xff);
  }
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (auto v6 = parse_ipv6(text)) return IpAddress(*v6);
    return std::nullopt;
  }
  if (auto v4 = parse_ipv4(text)) return IpAddress(*v4);
  return std::nullopt;
}

}  // namespace zelkd::core::sys_graph::net
