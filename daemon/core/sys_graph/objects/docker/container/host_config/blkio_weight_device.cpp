// One device's relative block-I/O weight, an item of a host configuration's "BlkioWeightDevice".
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {
constexpr Field kBlkioWeightDeviceFields[] = {
    {"path", "String", "Device path", "Path", Kind::Text},
    {"weight", "Int", "Block IO weight (relative device weight)", "Weight", Kind::U64},
};
}  // namespace

constexpr ObjectTable kBlkioWeightDevice{"BlkioWeightDevice",
                                         "Block IO weight configuration for a specific device.",
                                         kBlkioWeightDeviceFields};

}  // namespace zelkd::core::sys_graph::objects::docker
