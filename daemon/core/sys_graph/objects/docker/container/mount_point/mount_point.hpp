#pragma once
// A container's mounts as both the list and the inspect answers report them: one `MountPoint` per
// entry of the record's "Mounts" array, its kind as `MountPointTypeEnum`.

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

extern const EnumTable kMountPointType;
extern const ObjectTable kMountPoint;

}  // namespace zelkd::core::sys_graph::objects::docker
