// The cgroup namespace mode of a container. The Engine's decoder knows these texts only; any other
// makes the whole inspect answer undecodable.
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {
constexpr EnumValue kCgroupnsModeValues[] = {
    {"", "EMPTY"}, {"private", "PRIVATE"}, {"host", "HOST"}};
}  // namespace

constexpr EnumTable kHostConfigCgroupnsMode{
    "HostConfigCgroupnsModeEnum", "Cgroup namespace mode for the container.", kCgroupnsModeValues};

}  // namespace zelkd::core::sys_graph::objects::docker
