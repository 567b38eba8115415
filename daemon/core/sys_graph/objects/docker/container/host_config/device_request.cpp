// One request for devices handed to a device driver, an item of "DeviceRequests".
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {
// None of the outer types ends in "!", so each field may be null, though list items may not. In
// "Capabilities", [["a", "b"], ["c"]] asks for both a and b, or else c. "Options" has a key and a
// kind of its own, so unlike DriverData's "data" it is not External.
constexpr Field kDeviceRequestFields[] = {
    {"driver", "String", "Driver name", "Driver", Kind::Text},
    {"count", "Int", "Number of devices to request", "Count", Kind::I64},
    {"device_ids", "[String!]", "List of device IDs as recognized by the device driver",
     "DeviceIDs", Kind::TextList},
    {"capabilities", "[[String!]!]",
     "A list of capabilities; an OR list of AND lists of capabilities", "Capabilities",
     Kind::TextLists},
    {"options", "JSONObject",
     "Driver-specific options, specified as key/value pairs. These options are passed directly\n"
     "to the driver.",
     "Options", Kind::TextMap},
};
}  // namespace

// The table refers to the array above.
constexpr ObjectTable kDeviceRequest{
    "DeviceRequest", "A request for devices to be sent to device drivers.", kDeviceRequestFields};

}  // namespace zelkd::core::sys_graph::objects::docker
