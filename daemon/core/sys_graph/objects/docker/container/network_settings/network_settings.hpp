#pragma once
// A container's network settings as the graph shows them: `NetworkSettings` over the
// "NetworkSettings" object of either Engine answer (a listed container's carries only its
// networks), with one `EndpointSettings` per attached network and its `EndpointIpamConfig`.
// Address texts become IpAddr objects when their field is selected; one that does not parse fails
// the object that holds it ("invalid IP address syntax").
//   if (auto ok = check_network_settings(member, RecordForm::Inspect); !ok) fail(ok.error());
//   return network_settings_of(record_node, member, RecordForm::Inspect);

#include <expected>
#include <string>

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

// Adds "NetworkSettings" and the types its fields name.
void register_network_settings(SchemaParts& parts);
// A `NetworkSettings` object over `member`, a JSON object inside the answer `owner` belongs to.
graphql::Resolved network_settings_of(const Node& owner, const Json& member, RecordForm form);
// Whether a "NetworkSettings" object decodes as the given form reads it: a summary's networks
// only, an inspect answer's texts and networks.
// Errors name members from `path` on: the member's own key in the record that holds it.
std::expected<void, std::string> check_network_settings(const Json& member, RecordForm form,
                                                        const std::string& path = {});

}  // namespace zelkd::core::sys_graph::objects::docker
