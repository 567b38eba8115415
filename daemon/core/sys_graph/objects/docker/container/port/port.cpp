/*
 * Defines the schema and the decoding check for one entry of a container's port list. The kPort
 * table serves both sides: register_port builds the GraphQL type from it and check_port runs it
 * over the entry. The protocol is handled by hand on both sides, as its row is External:
 * check_port validates "Type", and the `typ` resolver later turns the same text into an enum name.
 * The resolver reads the JSON entry directly, with no copied struct in between.
 */
#include "daemon/core/sys_graph/objects/docker/container/port/port.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

constexpr EnumValue kPortTypes[] = {
    {"", "EMPTY"}, {"tcp", "TCP"}, {"udp", "UDP"}, {"sctp", "SCTP"}};

constexpr Field kPortFields[] = {
    {"ip", "String", "\nHost IP address that the container\u2019s port is mapped to.", "IP",
     Kind::Text},
    {"private_port", "Int!", "\nPort on the container.", "PrivatePort", Kind::U16},
    {"public_port", "Int", "\nPort exposed on the host.", "PublicPort", Kind::U16},
    // The empty text is no protocol at all, so the table's enum rule does not fit.
    {"typ", "PortTypeEnum", "\nProtocol type of the port (`TCP`, `UDP`, or `SCTP`).", "Type",
     Kind::External},
};

// An empty path leaves the message without its " at ..." suffix.
std::string port_at(const std::string& path, const std::string& message) {
  return path.empty() ? message : message + " at `" + path + "`";
}

}  // namespace

constexpr EnumTable kPortType{"PortTypeEnum", "\nThe type of port protocol used by the container.",
                              kPortTypes};
constexpr ObjectTable kPort{"Port", "\nRepresents an open port on a container.", kPortFields};

void register_port(SchemaParts& parts) {
  if (parts.has_type(kPort.name)) return;
  register_object(parts, kPort);
  register_enum(parts, kPortType);
  parts.resolve_sync("Port", "typ", [](const graphql::ResolveContext& ctx) {
    const Json* type = member_of(ctx.parent_as<Json>(), "Type");
    if (type == nullptr || !type->is_string()) return graphql::Resolved::null();
    const std::string_view name = enum_name(kPortType, type->get_ref<const std::string&>());
    // "" is no protocol: EMPTY is listed by the schema but never answered.
    if (name.empty() || name == "EMPTY") return graphql::Resolved::null();
    return graphql::Resolved::leaf(std::string(name));
  });
}

std::expected<void, std::string> check_port(const Json& entry, const std::string& path) {
  if (!entry.is_object()) {
    return std::unexpected(
        port_at(path, common::json::invalid_type(entry, "struct Port").display()));
  }
  // Runs the table's rules for the address and the two port numbers; "Type" is left to the steps
  // below.
  if (auto ok = check_record(entry, kPort, path); !ok) return ok;
  auto type = entry.find("Type");
  // A missing "Type" is an error although a null one passes, so the two cases must stay apart.
  if (type == entry.end()) {
    return std::unexpected(port_at(path, common::json::missing_field("Type").display()));
  }
  if (type->is_null()) return {};
  const std::string type_path = path.empty() ? "Type" : path + ".Type";
  if (!type->is_string()) {
    return std::unexpected(
        port_at(type_path, common::json::invalid_type(*type, "a string").display()));
  }
  const auto& text = type->get_ref<const std::string&>();
  // enum_name gives an empty name for an unknown text. "" itself maps to EMPTY and so passes,
  // while "TCP" in capitals fails with "Invalid enum type: TCP at `Ports[0].Type`" when path is
  // "Ports[0]".
  if (enum_name(kPortType, text).empty()) {
    return std::unexpected(port_at(type_path, "Invalid enum type: " + text));
  }
  return {};
}

}  // namespace zelkd::core::sys_graph::objects::docker
