#pragma once
// A container's host configuration as a GraphQL object: a read-only view over the "HostConfig"
// member of the container's record. A container list item's member holds only the network mode and
// the annotations; an inspect answer's member holds everything, so over a list item every other
// field answers null, whatever the member holds.
//   register_host_config(parts);   // HostConfig and every type its fields yield
//   if (auto ok = check_host_config(member, RecordForm::Inspect); !ok) fail(ok.error());
//   return host_config_of(record_node, member, form);   // the container's `host_config` field

#include <expected>
#include <string>

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

// Adds "HostConfig" with its fields in order, and the types they yield, to the schema.
void register_host_config(SchemaParts& parts);

// A HostConfig over `member` (the "HostConfig" member inside `owner`'s answer) read as `form`'s
// record; null when the member is JSON null.
graphql::Resolved host_config_of(const Node& owner, const Json& member, RecordForm form);

// Checks that `member` decodes as the host configuration of `form`'s record: only the members that
// record has are read, and so checked. Paths in the error start inside the member ("... at
// `Ulimits[0].Soft`"), as the network settings' do.
// Errors name members from `path` on: the member's own key in the record that holds it.
std::expected<void, std::string> check_host_config(const Json& member, RecordForm form,
                                                   const std::string& path = {});

}  // namespace zelkd::core::sys_graph::objects::docker
