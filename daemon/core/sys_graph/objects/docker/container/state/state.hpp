#pragma once
// A container's run state as the graph shows it: `ContainerState` over the "State" object of an
// inspect answer, with its `Health` and the `HealthcheckResult` of each probe run, and the status
// enum that a listed container's state word maps through. The container object names the tables in
// its own (`Kind::Object` over "State", `Kind::Enum` over a list entry's "State").

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

// "ContainerStateStatusEnum": the Engine's eight state words, the empty one included.
extern const EnumTable kContainerStateStatus;
// "ContainerState", which registers "ContainerStateStatusEnum", "Health", "HealthStatusEnum" and
// "HealthcheckResult" with it.
extern const ObjectTable kContainerState;

}  // namespace zelkd::core::sys_graph::objects::docker
