/*
 * Turns the JSON value under `by` into one alternative of a variant, then walks the monitor set
 * with it. Parsing keeps three outcomes apart: an error text, an empty optional that selects the
 * whole set, and a selector. A caller asks selection_blocks before selecting, because a device
 * path is the one selector that has to be resolved on disk; name and index are answered from
 * memory.
 */
#include "daemon/core/sys_graph/objects/hwmon/by.hpp"

#include <limits>

namespace zelkd::core::sys_graph::objects::hwmon {

namespace {

constexpr const char* kNotHwmonsBy =
    "Expected an input object of type \"HwmonsBy\" with exactly one of \"name\", \"index\" or "
    "\"devicePath\".";

}  // namespace

std::expected<std::optional<HwmonsBy>, std::string> hwmons_by(const graphql::Json& args) {
  const auto it = args.find("by");
  if (it == args.end() || it->is_null()) return std::nullopt;
  const graphql::Json& by = *it;
  // The engine has checked the one-of rule already; a value that slips past it is still refused.
  if (!by.is_object() || by.size() != 1) return std::unexpected(kNotHwmonsBy);
  const auto entry = by.begin();
  const std::string& key = entry.key();
  const graphql::Json& value = entry.value();
  if (key == "name") {
    if (!value.is_string()) return std::unexpected("HwmonsBy.name must be a string.");
    return HwmonsBy(ByName{value.get<std::string>()});
  }
  if (key == "index") {
    // A JSON integer may be held as signed or unsigned depending on how it was built, so both
    // forms are tried. The range is checked before the narrowing cast: 65535 passes, while 70000
    // fails both tests instead of wrapping to 4464.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max()) {
      return HwmonsBy(ByIndex{static_cast<std::uint16_t>(value.get<std::uint64_t>())});
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= std::numeric_limits<std::uint16_t>::max()) {
      return HwmonsBy(ByIndex{static_cast<std::uint16_t>(value.get<std::int64_t>())});
    }
    return std::unexpected("HwmonsBy.index must be an integer from 0 to 65535.");
  }
  if (key == "devicePath") {
    if (!value.is_string()) return std::unexpected("HwmonsBy.devicePath must be a string.");
    return HwmonsBy(ByDevicePath{value.get<std::string>()});
  }
  return std::unexpected(kNotHwmonsBy);
}

bool selection_blocks(const std::optional<HwmonsBy>& by) {
  return by && std::holds_alternative<ByDevicePath>(*by);
}

std::vector<sysfs::Hwmon> select_hwmons(const sysfs::HwmonSet& set,
                                        const std::optional<HwmonsBy>& by) {
  std::vector<sysfs::Hwmon> out;
  if (!by) {
    for (const auto& [index, monitor] : set) out.push_back(monitor);
    return out;
  }
  if (const auto* name = std::get_if<ByName>(&*by)) {
    for (const auto& [index, monitor] : set) {
      if (monitor.name == name->name) out.push_back(monitor);
    }
    return out;
  }
  if (const auto* index = std::get_if<ByIndex>(&*by)) {
    if (auto it = set.find(index->index); it != set.end()) out.push_back(it->second);
    return out;
  }
  const auto& wanted = std::get<ByDevicePath>(*by).path;
  for (const auto& [index, monitor] : set) {
    // A monitor whose device does not resolve is passed over, so it cannot hide a later match. The
    // wanted path is compared as given and is not resolved itself.
    auto device = sysfs::device_path_of(monitor.path);
    if (device && sysfs::same_path(device->native(), wanted)) {
      out.push_back(monitor);
      break;
    }
  }
  return out;
}

}  // namespace zelkd::core::sys_graph::objects::hwmon
