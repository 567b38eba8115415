// One device's throttle rate, an item of the four block-I/O throttle lists of a host configuration:
// bytes per second or operations per second by the list it stands in, never converted.
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {
constexpr Field kThrottleDeviceFields[] = {
    {"path", "String", "Device path", "Path", Kind::Text},
    {"rate", "Bytes",
     "Rate in bytes per second for BPS throttling, or operations per second for IOPS throttling",
     "Rate", Kind::I64},
};
}  // namespace

constexpr ObjectTable kThrottleDevice{"ThrottleDevice",
                                      "Device throttling configuration for block I/O operations.",
                                      kThrottleDeviceFields};

}  // namespace zelkd::core::sys_graph::objects::docker
