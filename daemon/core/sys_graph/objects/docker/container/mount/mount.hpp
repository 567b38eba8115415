#pragma once
// The mounts of an inspected container's host configuration ("HostConfig.Mounts"): one `Mount`
// per entry, with the options of each mount type (bind, volume and its driver, image, tmpfs).
// The host configuration answers its `mounts` field with these as an ObjectList row:
//   {"mounts", "[Mount!]", "...", "Mounts", Kind::ObjectList, &kMount}

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

extern const EnumTable kMountType;
extern const EnumTable kMountBindOptionsPropagation;
extern const ObjectTable kMountBindOptions;
extern const ObjectTable kMountVolumeOptionsDriverConfig;
extern const ObjectTable kMountVolumeOptions;
extern const ObjectTable kMountImageOptions;
extern const ObjectTable kMountTmpfsOptions;
extern const ObjectTable kMount;

}  // namespace zelkd::core::sys_graph::objects::docker
