#pragma once
// Port bindings: the Engine's port maps ({"80/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8080"}]})
// flattened into one `PortBinding` per host binding, the map key travelling along as its name. A
// host configuration's `port_bindings` and network settings' `ports` answer these lists.
//   register_port_binding(parts);                     // "PortBinding" and IpAddr
//   if (auto ok = check_port_map(map); !ok) fail(ok.error());
//   return port_bindings_of(map);                     // [PortBinding!]

#include <expected>
#include <string>

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

void register_port_binding(SchemaParts& parts);

// The flattened list of a checked port map: entries in the map's order, the bindings of one entry
// in their list order; an entry whose list is null or empty gives none. Each binding keeps copies
// of its texts, so the list does not hold the answer alive.
graphql::Resolved port_bindings_of(const Json& port_map);

// A port map as the decoder accepts it: an object whose values are null or arrays of binding
// objects, each with optional "HostIp" and "HostPort" texts. `path` is where the map stands in the
// answer ("HostConfig.PortBindings"), for the error's text.
std::expected<void, std::string> check_port_map(const Json& port_map, const std::string& path = {});

}  // namespace zelkd::core::sys_graph::objects::docker
