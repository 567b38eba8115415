/*
 * Shows a container's network settings as graph objects that view the Engine's JSON in place, and
 * checks that JSON beforehand. The tables describe the settings, the endpoints and their address
 * configuration, while "ports" has a resolver of its own because its map is flattened into a list.
 * The record form travels with the parent node and decides whether members other than the networks
 * are answered. A caller registers the types once for a schema, checks the member with the same
 * form it will use, and then builds the object.
 */
#include "daemon/core/sys_graph/objects/docker/container/network_settings/network_settings.hpp"

#include <memory>

#include "daemon/core/sys_graph/objects/docker/container/port/binding.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

constexpr Field kIpamFields[] = {
    {"ipv_4_address", "IpAddr", "IPv4 address assigned to the endpoint.", "IPv4Address",
     Kind::IpAddr},
    {"ipv_6_address", "IpAddr", "IPv6 address assigned to the endpoint.", "IPv6Address",
     Kind::IpAddr},
    {"link_local_ips", "[IpAddr!]", "Link-local IP addresses assigned to the endpoint.",
     "LinkLocalIPs", Kind::IpAddrList},
};
constexpr ObjectTable kIpam{
    "EndpointIpamConfig",
    "Represents an endpoint’s IP Address Management (IPAM) configuration.\n\nThis includes "
    "optional IPv4/IPv6 addresses and link-local IPs associated with\nthe container endpoint.",
    kIpamFields};

// Each endpoint is listed under its network's name; it views the answer's record in place.
constexpr Field kEndpointFields[] = {
    {"name", "String!", "Name of the network in which this endpoint setting applies to.", "",
     Kind::MapKey},
    {"ipam_config", "EndpointIpamConfig",
     "IPAM (IP Address Management) configuration for the endpoint.", "IPAMConfig", Kind::Object,
     &kIpam},
    {"links", "[String!]", "List of links for the container in this network.", "Links",
     Kind::TextList},
    {"mac_address", "String", "MAC address for the endpoint on this network.", "MacAddress",
     Kind::Text},
    {"aliases", "[String!]", "Network-scoped aliases.", "Aliases", Kind::TextList},
    {"driver_opts", "JSONObject", "Driver-specific options.", "DriverOpts", Kind::TextMap},
    {"gw_priority", "Int", "Gateway priority.", "GwPriority", Kind::I64},
    {"network_id", "String", "Unique network ID.", "NetworkID", Kind::Text},
    {"endpoint_id", "String", "Unique endpoint ID.", "EndpointID", Kind::Text},
    {"gateway", "IpAddr", "Gateway address for this network.", "Gateway", Kind::IpAddr},
    {"ip_address", "IpAddr", "IPv4 address assigned to the container.", "IPAddress", Kind::IpAddr},
    {"ip_prefix_len", "Int", "Subnet prefix length of the IPv4 address.", "IPPrefixLen", Kind::I64},
    {"ipv_6_gateway", "IpAddr", "IPv6 gateway address.", "IPv6Gateway", Kind::IpAddr},
    {"global_ipv_6_address", "IpAddr", "Global IPv6 address.", "GlobalIPv6Address", Kind::IpAddr},
    {"global_ipv_6_prefix_len", "Int", "Prefix length of the global IPv6 address.",
     "GlobalIPv6PrefixLen", Kind::I64},
    {"dns_names", "[String!]", "DNS names associated with the endpoint on this network.",
     "DNSNames", Kind::TextList},
};
// Keyed goes with the MapKey row: an endpoint needs its map key as well as its record, since the
// network's name is not a member of the record. For {"none":{...}} the name is "none".
constexpr ObjectTable kEndpoint{"EndpointSettings", "Configuration for a network endpoint.",
                                kEndpointFields, Parent::Keyed};

// A listed container's settings carry only "Networks"; the other members answer null there.
constexpr Field kNetworkSettingsFields[] = {
    {"bridge", "String",
     "Name of the default bridge interface when dockerd’s `--bridge` flag is set.", "Bridge",
     Kind::Text, nullptr, nullptr, true},
    {"sandbox_id", "String", "Unique identifier representing the container’s network stack.",
     "SandboxID", Kind::Text, nullptr, nullptr, true},
    // The Engine's map of container ports to host bindings, flattened; answered below.
    {"ports", "[PortBinding!]", "Port bindings defined for the container.", "Ports", Kind::External,
     nullptr, nullptr, true},
    {"sandbox_key", "String", "Full path to the network namespace handle.", "SandboxKey",
     Kind::Text, nullptr, nullptr, true},
    {"networks", "[EndpointSettings!]",
     "Information about all networks that the container is connected to.", "Networks",
     Kind::ObjectMap, &kEndpoint},
};
// Form makes the parent a FormNode, which the rows flagged true need in order to answer null for a
// summary. The object built below and the cast in the "ports" resolver must agree with it.
constexpr ObjectTable kNetworkSettings{"NetworkSettings",
                                       "NetworkSettings exposes the network settings in the API.",
                                       kNetworkSettingsFields, Parent::Form};

}  // namespace

void register_network_settings(SchemaParts& parts) {
  // The type's name serves as the mark that all of this was done, so a second call adds nothing
  // and does not attach the resolver twice.
  if (parts.has_type(kNetworkSettings.name)) return;
  register_object(parts, kNetworkSettings);
  register_port_binding(parts);
  // The form is tested before the map is looked up, so a summary answers null even if its record
  // holds "Ports". An inspect answer without the map also gives null, not an empty list.
  parts.resolve_sync("NetworkSettings", "ports", [](const graphql::ResolveContext& ctx) {
    const auto& parent = ctx.parent_as<FormNode>();
    if (parent.form != RecordForm::Inspect) return graphql::Resolved::null();
    const Json* map = member_of(*parent.node, "Ports");
    return map == nullptr ? graphql::Resolved::null() : port_bindings_of(*map);
  });
}

// The member must lie inside the record that the owner belongs to, because the node refers to it
// there. Nothing is checked here; check_network_settings comes first.
graphql::Resolved network_settings_of(const Node& owner, const Json& member, RecordForm form) {
  return owned_object(FormNode{node_of(owner, member), form});
}

std::expected<void, std::string> check_network_settings(const Json& member, RecordForm form,
                                                        const std::string& path) {
  if (auto ok = check_record(member, kNetworkSettings, form, path); !ok) return ok;
  // A summary's ports are never answered, so they are not checked either. For an inspect answer
  // the map needs its own check, as its row is External.
  if (form != RecordForm::Inspect) return {};
  const Json* map = member_of(member, "Ports");
  if (map == nullptr) return {};
  // The dot is added only after a non-empty path: "" gives "Ports", and "NetworkSettings" gives
  // "NetworkSettings.Ports".
  return check_port_map(*map, path.empty() ? "Ports" : path + ".Ports");
}

}  // namespace zelkd::core::sys_graph::objects::docker
