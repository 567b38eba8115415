#pragma once
// Network interfaces in the system graph: the types Interface, Device, IpAddr, Ipv4Net, Ipv6Net
// and InterfaceStats, and the root fields `network_interfaces` (Query) and
// `network_interface_stats` (Query, and Subscription with `interval_ms`). Every resolution of a
// root enumerates the host afresh.

#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph::objects::net {

void register_net_objects(SchemaParts& parts);
// The IpAddr type alone (its objects hold a `net::IpAddress`), for the modules that
// answer addresses of their own.
void register_ip_addr(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::net
