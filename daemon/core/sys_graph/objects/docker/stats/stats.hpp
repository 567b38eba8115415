#pragma once
// One statistics sample of a container as the system graph shows it: `ContainerStats` and the nine
// types below it (CPU, usage, throttling, memory, block I/O and its entries, network, PIDs and
// storage), read-only views over the Engine's statistics record. The producers (the Docker root's
// and a container's `stats` fields, the `docker_stats` subscription) check each record as it
// arrives and hand the decoded record over:
//   if (auto ok = check_container_stats(json); !ok) fail(ok.error());
//   return container_stats_of(std::make_shared<const Json>(std::move(json)));

#include <expected>
#include <memory>
#include <string>

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

extern const ObjectTable kContainerStats;

// Adds "ContainerStats" and every type its fields name.
void register_container_stats(SchemaParts& parts);
// Whether a statistics record decodes: every member of its kind (counters unsigned 64-bit,
// `num_procs` and `online_cpus` unsigned 32-bit), absent or null.
std::expected<void, std::string> check_container_stats(const Json& record);
// A `ContainerStats` object that owns the record.
graphql::Resolved container_stats_of(std::shared_ptr<const Json> record);

}  // namespace zelkd::core::sys_graph::objects::docker
