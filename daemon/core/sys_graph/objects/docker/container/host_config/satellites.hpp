#pragma once
// The tables of the objects and enums a container's host configuration yields: per-device block-I/O
// weights and throttles, device mappings and requests, ulimits, the log configuration and the
// restart policy, and the cgroup-namespace and isolation enums. Each is defined in its own module
// beside the host configuration and named here for its table.

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

extern const ObjectTable kBlkioWeightDevice;
extern const ObjectTable kThrottleDevice;
extern const ObjectTable kDeviceMapping;
extern const ObjectTable kDeviceRequest;
extern const ObjectTable kResourcesUlimits;
extern const ObjectTable kHostConfigLogConfig;
extern const ObjectTable kRestartPolicy;
extern const EnumTable kRestartPolicyName;
extern const EnumTable kHostConfigCgroupnsMode;
extern const EnumTable kHostConfigIsolation;

}  // namespace zelkd::core::sys_graph::objects::docker
