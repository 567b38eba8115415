// How a container's output is logged: the host configuration's "LogConfig".
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {
// The "typ" name is spelled differently from the Engine's key "Type", so the two texts are not
// interchangeable.
constexpr Field kLogConfigFields[] = {
    {"typ", "String",
     "Name of the logging driver used for the container or \"none\" if logging is disabled", "Type",
     Kind::Text},
    {"config", "JSONObject", "Driver-specific configuration options for the logging driver",
     "Config", Kind::TextMap},
};
}  // namespace

// The earlier extern declaration in satellites.hpp gives this constexpr table external linkage;
// without it, other modules could not link to it.
constexpr ObjectTable kHostConfigLogConfig{
    "HostConfigLogConfig", "The logging configuration for this container.", kLogConfigFields};

}  // namespace zelkd::core::sys_graph::objects::docker
