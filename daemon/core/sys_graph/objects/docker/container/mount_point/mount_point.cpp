/*
 * Describes a container's reported mount as one flat object table and one enum table, both
 * constant data. The "Type" row leads to the enum table by address, which the header's earlier
 * declaration allows; the other rows read plain texts and one boolean, with no nested objects.
 */
#include "daemon/core/sys_graph/objects/docker/container/mount_point/mount_point.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

constexpr EnumValue kMountPointTypes[] = {
    {"", "EMPTY"},      {"bind", "BIND"},   {"volume", "VOLUME"},   {"image", "IMAGE"},
    {"tmpfs", "TMPFS"}, {"npipe", "NPIPE"}, {"cluster", "CLUSTER"},
};

// Propagation is plain text here, whereas the host configuration's Mount ties it to an enum. "RW"
// has the opposite sense to that type's "ReadOnly": a read-only mount has "RW" false.
constexpr Field kMountPointFields[] = {
    {"typ", "MountPointTypeEnum",
     "\nThe mount type.\n\nOne of: `BIND`, `VOLUME`, `IMAGE`, `TMPFS`, `NPIPE`, `CLUSTER`.", "Type",
     Kind::Enum, nullptr, &kMountPointType},
    {"name", "String", "\nName of the volume or reference data source.", "Name", Kind::Text},
    {"source", "String", "\nSource location of the mount (host path or volume path).", "Source",
     Kind::Text},
    {"destination", "String", "\nDestination path inside the container.", "Destination",
     Kind::Text},
    {"driver", "String", "\nVolume driver used (if applicable).", "Driver", Kind::Text},
    {"mode", "String", "\nMount mode (comma-separated string of options).", "Mode", Kind::Text},
    {"rw", "Boolean", "\nWhether the mount is writable.", "RW", Kind::Bool},
    {"propagation", "String", "\nMount propagation behavior (Linux only).", "Propagation",
     Kind::Text},
};

}  // namespace

constexpr EnumTable kMountPointType{"MountPointTypeEnum",
                                    "\nThe type of mount point associated with a container.",
                                    kMountPointTypes};
constexpr ObjectTable kMountPoint{
    "MountPoint",
    "\nRepresents a mount point configuration inside a container.\n\nThis includes metadata about "
    "the mount's source, destination, type, driver, and options.",
    kMountPointFields};

}  // namespace zelkd::core::sys_graph::objects::docker
