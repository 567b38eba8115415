#pragma once
// HwmonsBy: how the `hwmons` root fields pick monitors out of the parsed set: by name (every
// monitor of that name), by index (at most one) or by device path (the first monitor, in ascending
// index, whose canonical device directory equals the given path component by component).
//   auto by = hwmons_by(ctx.args);                       // nothing: every monitor
//   auto picked = select_hwmons(*set, *by);              // blocking for a device path

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/core/sys_graph/sysfs/hwmon.hpp"
#include "graphql/error.hpp"

namespace zelkd::core::sys_graph::objects::hwmon {

struct ByName {
  std::string name;
};
struct ByIndex {
  std::uint16_t index = 0;
};
struct ByDevicePath {
  std::string path;
};
using HwmonsBy = std::variant<ByName, ByIndex, ByDevicePath>;

// The `by` argument of a field's coerced arguments: nothing when absent or null, else exactly one
// alternative; any other value is refused with the reason.
std::expected<std::optional<HwmonsBy>, std::string> hwmons_by(const graphql::Json& args);

// The monitors `by` selects, copied, in ascending index. Blocking when it selects by device path:
// device paths are resolved up to the first match, and a monitor whose device cannot be resolved
// matches nothing.
std::vector<sysfs::Hwmon> select_hwmons(const sysfs::HwmonSet& set,
                                        const std::optional<HwmonsBy>& by);

// Whether selecting with `by` touches the file system.
bool selection_blocks(const std::optional<HwmonsBy>& by);

}  // namespace zelkd::core::sys_graph::objects::hwmon
