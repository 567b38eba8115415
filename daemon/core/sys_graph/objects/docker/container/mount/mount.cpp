/*
 * Describes a mount of a host configuration as constant tables, with no code of its own to run. A
 * row ties a graph field name and type text to the member key of the Engine's JSON and to the Kind
 * by which it is read. Rows for nested values hold the address of another table, so a reader that
 * starts at kMount reaches the option objects, the volume driver and the two enums. Those
 * addresses can be taken above the definitions because the header declares the tables first.
 */
#include "daemon/core/sys_graph/objects/docker/container/mount/mount.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// The first text is the value in the Engine's JSON, the second the name the graph shows, so
// "npipe" answers NPIPE. An empty text has an entry of its own and answers EMPTY.
constexpr EnumValue kMountTypes[] = {
    {"", "EMPTY", "\nEmpty/unspecified mount type."},
    {"bind", "BIND", "\nBind mounts a file or directory from the host into the container."},
    {"volume", "VOLUME", "\nVolume mount managed by Docker."},
    {"image", "IMAGE", "\nImage mount from container image."},
    {"tmpfs", "TMPFS", "\nTemporary filesystem mount."},
    {"npipe", "NPIPE", "\nNamed pipe mount (Windows)."},
    {"cluster", "CLUSTER", "\nSwarm cluster volume mount."},
};

// The recursive modes are separate values, not a flag beside the plain ones: "rshared" answers
// RSHARED, and nothing here links it to SHARED.
constexpr EnumValue kPropagations[] = {
    {"", "EMPTY", "\nEmpty/unspecified propagation mode."},
    {"private", "PRIVATE", "\nPrivate propagation - mount events are not shared."},
    {"rprivate", "RPRIVATE",
     "\nRecursive private propagation - mount events in this mount tree are not shared."},
    {"shared", "SHARED",
     "\nShared propagation - mount events are shared with other mounts in the same peer group."},
    {"rshared", "RSHARED",
     "\nRecursive shared propagation - mount events in this mount tree are shared."},
    {"slave", "SLAVE", "\nSlave propagation - mount receives mount events from its master."},
    {"rslave", "RSLAVE",
     "\nRecursive slave propagation - mount tree receives mount events from its master."},
};

// In the propagation row the nullptr fills the slot for an object table, which puts the enum table
// in the slot after it. Without it the enum's address would stand where an object table is
// expected. The default that depends on the client's version is description text only; the row
// carries no default.
constexpr Field kBindOptionsFields[] = {
    {"propagation", "MountBindOptionsPropagationEnum",
     "\nA propagation mode with the value [r]private, [r]shared, or [r]slave.", "Propagation",
     Kind::Enum, nullptr, &kMountBindOptionsPropagation},
    {"non_recursive", "Boolean", "\nDisable recursive bind mount.", "NonRecursive", Kind::Bool},
    {"create_mountpoint", "Boolean", "\nCreate mount point on host if missing.", "CreateMountpoint",
     Kind::Bool},
    {"read_only_non_recursive", "Boolean",
     "\nMake the mount non-recursively read-only, but still leave the mount recursive (unless\n"
     "NonRecursive is set to true in conjunction). Added in v1.44, before that version all\n"
     "read-only mounts were non-recursive by default. To match the previous behaviour this\n"
     "will default to true for clients on versions prior to v1.44.",
     "ReadOnlyNonRecursive", Kind::Bool},
    {"read_only_force_recursive", "Boolean",
     "\nRaise an error if the mount cannot be made recursively read-only.",
     "ReadOnlyForceRecursive", Kind::Bool},
};

constexpr Field kDriverConfigFields[] = {
    {"name", "String", "\nName of the driver to use to create the volume.", "Name", Kind::Text},
    {"options", "JSONObject", "\nKey/value map of driver specific options.", "Options",
     Kind::TextMap},
};

// The driver configuration is a third level: Mount, then VolumeOptions, then DriverConfig. Labels
// and driver options are text maps, so their keys are data and have no rows of their own.
constexpr Field kVolumeOptionsFields[] = {
    {"no_copy", "Boolean", "\nPopulate volume with data from the target.", "NoCopy", Kind::Bool},
    {"labels", "JSONObject", "\nUser-defined key/value metadata.", "Labels", Kind::TextMap},
    {"driver_config", "MountVolumeOptionsDriverConfig", "\nMap of driver specific options.",
     "DriverConfig", Kind::Object, &kMountVolumeOptionsDriverConfig},
    {"subpath", "String",
     "\nSource path inside the volume. Must be relative without any back traversals.", "Subpath",
     Kind::Text},
};

constexpr Field kImageOptionsFields[] = {
    {"subpath", "String",
     "\nSource path inside the image. Must be relative without any back traversals.", "Subpath",
     Kind::Text},
};

// Options are lists of texts inside a list, for example [["noexec"],["uid","1000"]], where the
// inner length tells a flag from a pair. The mode is a plain JSON number, so permissions written
// 1777 in octal stand there as 1023.
constexpr Field kTmpfsOptionsFields[] = {
    {"size_bytes", "Bytes", "\nThe size for the tmpfs mount in bytes.", "SizeBytes", Kind::I64},
    {"mode", "Int", "\nThe permission mode for the tmpfs mount in an integer.", "Mode", Kind::I64},
    {"options", "[[String!]!]",
     "\nThe options to be passed to the tmpfs mount. An array of arrays. Flag options should be\n"
     "provided as 1-length arrays. Other types should be provided as 2-length arrays, where\n"
     "the first item is the key and the second the value.",
     "Options", Kind::TextLists},
};

// The graph field is "typ" while the member read is "Type". The four option rows do not depend on
// the mount type: each looks at its own member. The types npipe and cluster have no options row
// here.
constexpr Field kMountFields[] = {
    {"target", "String", "\nContainer path.", "Target", Kind::Text},
    {"source", "String", "\nMount source (e.g. a volume name, a host path).", "Source", Kind::Text},
    {"typ", "MountTypeEnum", "\nThe mount type.", "Type", Kind::Enum, nullptr, &kMountType},
    {"read_only", "Boolean", "\nWhether the mount should be read-only.", "ReadOnly", Kind::Bool},
    {"consistency", "String",
     "\nThe consistency requirements for the mount. One of default, consistent, cached, or "
     "delegated.",
     "Consistency", Kind::Text},
    {"bind_options", "MountBindOptions", "\nOptional configuration for the bind type.",
     "BindOptions", Kind::Object, &kMountBindOptions},
    {"volume_options", "MountVolumeOptions", "\nOptional configuration for the volume type.",
     "VolumeOptions", Kind::Object, &kMountVolumeOptions},
    {"image_options", "MountImageOptions", "\nOptional configuration for the image type.",
     "ImageOptions", Kind::Object, &kMountImageOptions},
    {"tmpfs_options", "MountTmpfsOptions", "\nOptional configuration for the tmpfs type.",
     "TmpfsOptions", Kind::Object, &kMountTmpfsOptions},
};

}  // namespace

// A constexpr at namespace scope would be private to this source file, but the extern declaration
// in the header gives these tables external linkage. A table added here without such a declaration
// could not be named by other sources.
constexpr EnumTable kMountType{"MountTypeEnum", "\nThe mount type.", kMountTypes};
constexpr EnumTable kMountBindOptionsPropagation{
    "MountBindOptionsPropagationEnum", "\nMount propagation mode for bind mounts.", kPropagations};
constexpr ObjectTable kMountBindOptions{
    "MountBindOptions", "\nOptional configuration for the bind type.", kBindOptionsFields};
constexpr ObjectTable kMountVolumeOptionsDriverConfig{
    "MountVolumeOptionsDriverConfig", "\nMap of driver specific options.", kDriverConfigFields};
constexpr ObjectTable kMountVolumeOptions{
    "MountVolumeOptions", "\nOptional configuration for the volume type.", kVolumeOptionsFields};
constexpr ObjectTable kMountImageOptions{
    "MountImageOptions", "\nOptional configuration for the image type.", kImageOptionsFields};
constexpr ObjectTable kMountTmpfsOptions{
    "MountTmpfsOptions", "\nOptional configuration for the tmpfs type.", kTmpfsOptionsFields};
constexpr ObjectTable kMount{"Mount", "\nSpecification for mounts to be added to the container.",
                             kMountFields};

}  // namespace zelkd::core::sys_graph::objects::docker
