#include "common/objects/blob/flags.hpp"

#include <array>
#include <charconv>

namespace common::objects::blob {
namespace {

struct NamedFlag {
  std::string_view name;
  BlobFlags flag;
};

constexpr std::array<NamedFlag, 2> kNamed = {
    {{"NONE", BlobFlags::NONE}, {"BROKEN", BlobFlags::BROKEN}}};

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

std::expected<BlobFlags, common::json::Error> parse_part(std::string_view part) {
  if (part.empty()) return std::unexpected(common::json::custom("encountered empty flag"));
  if (part.starts_with("0x")) {
    const auto digits = part.substr(2);
    std::uint64_t bits = 0;
    const bool all_hex = !digits.empty() && digits.find_first_not_of("0123456789abcdefABCDEF") ==
                                                std::string_view::npos;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), bits, 16);
    if (!all_hex || res.ec != std::errc{} || res.ptr != digits.data() + digits.size()) {
      return std::unexpected(common::json::custom("invalid hex flag `" + std::string(part) + "`"));
    }
    return BlobFlags::from_bits(bits);
  }
  for (const auto& named : kNamed) {
    if (named.name == part) return named.flag;
  }
  return std::unexpected(
      common::json::custom("unrecognized named flag `" + std::string(part) + "`"));
}

}  // namespace

std::string to_string(BlobFlags flags) {
  std::string out;
  std::uint64_t remaining = flags.bits();
  for (const auto& named : kNamed) {
    // NONE has no bits and so is never written.
    if (named.flag.empty() || !flags.contains(named.flag)) continue;
    if (!out.empty()) out += " | ";
    out += named.name;
    remaining &= ~named.flag.bits();
  }
  if (remaining != 0) {
    if (!out.empty()) out += " | ";
    char buf[17];
    const auto res = std::to_chars(buf, buf + sizeof buf, remaining, 16);
    out += "0x";
    out.append(buf, res.ptr);
  }
  return out;
}

std::expected<BlobFlags, common::json::Error> parse_blob_flags(std::string_view text) {
  BlobFlags flags;
  text = trim(text);
  if (text.empty()) return flags;
  for (;;) {
    const auto bar = text.find('|');
    auto part = parse_part(trim(text.substr(0, bar)));
    if (!part) return std::unexpected(part.error());
    flags.insert(*part);
    if (bar == std::string_view::npos) return flags;
    text = text.substr(bar + 1);
  }
}

void write_json(common::json::Writer& w, BlobFlags flags) { w.value(to_string(flags)); }

std::expected<BlobFlags, common::json::Error> read_blob_flags(const common::json::Value& v) {
  if (!v.is_string()) {
    return std::unexpected(common::json::invalid_type(v, "a string value of `|` separated flags"));
  }
  return parse_blob_flags(v.get_ref<const std::string&>());
}

}  // namespace common::objects::blob
