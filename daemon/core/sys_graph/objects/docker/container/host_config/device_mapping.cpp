// One host device mapped into a container, an item of a host configuration's "Devices".
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {
constexpr Field kDeviceMappingFields[] = {
    {"path_on_host", "String", "The path on the host system", "PathOnHost", Kind::Text},
    {"path_in_container", "String", "The path inside the container", "PathInContainer", Kind::Text},
    {"cgroup_permissions", "String", "Permissions for the device in the cgroup (e.g., \"rwm\")",
     "CgroupPermissions", Kind::Text},
};
}  // namespace

constexpr ObjectTable kDeviceMapping{
    "DeviceMapping", "A device mapping between the host and container.", kDeviceMappingFields};

}  // namespace zelkd::core::sys_graph::objects::docker
