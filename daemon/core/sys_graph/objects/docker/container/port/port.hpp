#pragma once
// A container's ports as the container list reports them: one `Port` per entry of a summary's
// "Ports" array, its protocol as `PortTypeEnum`. The decoder's rules for an entry are stricter
// than a plain table's ("Type" must be there, its empty text means no protocol), so the entry has
// its own check.
//   register_port(parts);
//   if (auto ok = check_port(entry, "Ports[0]"); !ok) fail(ok.error());

#include <expected>
#include <string>

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

extern const EnumTable kPortType;
extern const ObjectTable kPort;

// "Port", "PortTypeEnum" and the resolvers of every field.
void register_port(SchemaParts& parts);

// One entry as the decoder accepts it: "PrivatePort" a port number; "PublicPort" absent, null or
// a port number; "Type" present, and null, "" or one of "tcp", "udp", "sctp" exactly.
std::expected<void, std::string> check_port(const Json& entry, const std::string& path);

}  // namespace zelkd::core::sys_graph::objects::docker
