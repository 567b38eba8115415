// The isolation technology of a container. The Engine's decoder knows these texts only; any other
// makes the whole inspect answer undecodable. Values are matched by text, never by position.
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {
constexpr EnumValue kIsolationValues[] = {
    {"", "EMPTY"}, {"default", "DEFAULT"}, {"process", "PROCESS"}, {"hyperv", "HYPERV"}};
}  // namespace

constexpr EnumTable kHostConfigIsolation{"HostConfigIsolationEnum",
                                         "Isolation technology of the container (Windows only).",
                                         kIsolationValues};

}  // namespace zelkd::core::sys_graph::objects::docker
