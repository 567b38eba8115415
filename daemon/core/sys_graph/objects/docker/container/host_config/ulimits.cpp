// One resource limit set in a container, an item of a host configuration's "Ulimits".
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {
constexpr Field kUlimitsFields[] = {
    {"name", "String", "Name of ulimit (e.g., \"nofile\", \"nproc\")", "Name", Kind::Text},
    {"soft", "Int", "Soft limit", "Soft", Kind::I64},
    {"hard", "Int", "Hard limit", "Hard", Kind::I64},
};
}  // namespace

constexpr ObjectTable kResourcesUlimits{"ResourcesUlimits",
                                        "Resource limits to set in the container.", kUlimitsFields};

}  // namespace zelkd::core::sys_graph::objects::docker
