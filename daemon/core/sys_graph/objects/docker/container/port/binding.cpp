/*
 * Checks a Docker port map, flattens it into a list of bindings and registers the GraphQL type
 * that answers them. A map should pass check_port_map first, since port_bindings_of reports no
 * errors and merely skips what is not a list. The flattened items are PortBinding values holding
 * their own strings, and the resolvers set in register_port_binding read those values instead of
 * the JSON. Two tables share the name "PortBinding": one shapes the schema, the other drives the
 * decoding check.
 */
#include "daemon/core/sys_graph/objects/docker/container/port/binding.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/core/sys_graph/objects/held_bytes.hpp"
#include "daemon/core/sys_graph/objects/net/net_objects.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

using graphql::ResolveContext;
using graphql::Resolved;

// What one binding keeps: copies, made when the map is flattened.
struct PortBinding {
  // The map key, such as "80/tcp", repeated on each binding listed under that key.
  std::string name;
  // Kept as text and parsed only when the field is resolved, so a malformed address comes to light
  // in a query that asks for `host_ip`.
  std::optional<std::string> host_ip;
  std::optional<std::string> host_port;
};

// The GraphQL type; its values are copies, so every field answers from `PortBinding` above.
constexpr Field kPortBindingFields[] = {
    {"name", "String!", "\nThe name associated with this port binding.", "", Kind::External},
    {"host_ip", "IpAddr", "\nHost IP address that the container\u2019s port is mapped to.", "",
     Kind::External},
    {"host_port", "String", "\nHost port number that the container\u2019s port is mapped to.", "",
     Kind::External},
};
constexpr ObjectTable kPortBinding{
    "PortBinding",
    "\nRepresents a binding between a host IP address and a host port.\nThis struct is part of "
    "Docker container network settings and is returned\nwhen querying exposed or bound ports.",
    kPortBindingFields};

// One binding object of the Engine's map, as the decoder reads it.
constexpr Field kBindingMembers[] = {
    {"host_ip", "String", "", "HostIp", Kind::Text},
    {"host_port", "String", "", "HostPort", Kind::Text},
};
// Used only for check_record here and not registered as a type; its name matches the schema
// table's.
constexpr ObjectTable kBindingRecord{"PortBinding", "", kBindingMembers};

// Absent, null and non-string members all become nullopt, while an empty string stays a present
// value.
std::optional<std::string> text_of(const Json& binding, std::string_view member) {
  const Json* value = member_of(binding, member);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string at(const std::string& path, const std::string& message) {
  return message + " at `" + path + "`";
}

}  // namespace

void register_port_binding(SchemaParts& parts) {
  // Lets several owners of port lists ask for the type: a repeated call returns before the
  // resolvers would be set again.
  if (parts.has_type(kPortBinding.name)) return;
  register_object(parts, kPortBinding);
  objects::net::register_ip_addr(parts);
  parts.resolve_sync("PortBinding", "name", [](const ResolveContext& ctx) {
    return Resolved::leaf(ctx.parent_as<PortBinding>().name);
  });
  parts.resolve_sync("PortBinding", "host_ip", [](const ResolveContext& ctx) {
    const auto& text = ctx.parent_as<PortBinding>().host_ip;
    // A text that does not parse fails the binding itself, and with it the list that holds it.
    return text ? ip_addr_of(*text) : Resolved::null();
  });
  parts.resolve_sync("PortBinding", "host_port", [](const ResolveContext& ctx) {
    const auto& text = ctx.parent_as<PortBinding>().host_port;
    // An empty port text is still a value and answers "", not null.
    return text ? Resolved::leaf(*text) : Resolved::null();
  });
}

Resolved port_bindings_of(const Json& port_map) {
  // Anything but an object answers null, whereas an empty map answers an empty list.
  if (!port_map.is_object()) return Resolved::null();
  std::vector<Resolved> items;
  for (const auto& [key, bindings] : port_map.items()) {
    // {"80/tcp": null, "443/tcp": [a, b]} therefore gives two items, both named "443/tcp".
    if (!bindings.is_array()) continue;
    for (const Json& binding : bindings) {
      items.push_back(
          owned_object(PortBinding{key, text_of(binding, "HostIp"), text_of(binding, "HostPort")}));
    }
  }
  return Resolved::list(std::move(items));
}

std::expected<void, std::string> check_port_map(const Json& port_map, const std::string& path) {
  const std::string prefix = path.empty() ? std::string() : path + ".";
  if (!port_map.is_object()) {
    const std::string message = common::json::invalid_type(port_map, "a map").display();
    return std::unexpected(path.empty() ? message : at(path, message));
  }
  for (const auto& [key, bindings] : port_map.items()) {
    // Null is accepted as an entry without bindings, matching the skip in port_bindings_of.
    if (bindings.is_null()) continue;
    if (!bindings.is_array()) {
      return std::unexpected(
          at(prefix + key, common::json::invalid_type(bindings, "a sequence").display()));
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      // With path "HostConfig.PortBindings", the first binding of "80/tcp" is reported as
      // "HostConfig.PortBindings.80/tcp[0]".
      const std::string element = prefix + key + "[" + std::to_string(i) + "]";
      if (!bindings[i].is_object()) {
        return std::unexpected(
            at(element, common::json::invalid_type(bindings[i], "struct PortBinding").display()));
      }
      if (auto ok = check_record(bindings[i], kBindingRecord, element); !ok) return ok;
    }
  }
  return {};
}

}  // namespace zelkd::core::sys_graph::objects::docker
