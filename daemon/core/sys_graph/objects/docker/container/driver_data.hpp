#pragma once
// The storage driver of an inspected container ("GraphDriver"): its name and the driver's own
// key/value data. "Data" must be there but may be null, which reads as an empty map, so it is
// checked and answered here rather than by the table alone.
//   register_driver_data(parts);
//   if (auto ok = check_driver_data(graph_driver, "GraphDriver"); !ok) fail(ok.error());

#include <expected>
#include <string>

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

extern const ObjectTable kDriverData;

void register_driver_data(SchemaParts& parts);
std::expected<void, std::string> check_driver_data(const Json& record, const std::string& path);

}  // namespace zelkd::core::sys_graph::objects::docker
