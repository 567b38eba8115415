/*
 * Describes Docker's host configuration as one constant table of fields and builds schema
 * registration, answering and checking on it. The table drives both the schema and the check, so
 * an entry added there takes effect in both. Port bindings are the exception: their entry is
 * marked External, and a hand-written resolver and a hand-written check serve them, which have to
 * stay in step. A container's resolver hands out a node paired with the record's form, and the
 * fields later read that form to decide what they may answer. The tables are constants; what
 * changes is the SchemaParts the caller passes in.
 */
#include "daemon/core/sys_graph/objects/docker/container/host_config/host_config.hpp"

#include <memory>

#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"
#include "daemon/core/sys_graph/objects/docker/container/mount/mount.hpp"
#include "daemon/core/sys_graph/objects/docker/container/port/binding.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// A member only an inspect answer's host configuration has: over a container list item's, which
// holds the network mode and the annotations alone, its field answers null and is not checked.
constexpr Field inspect_only(Field field) {
  // The entry arrives by value, so the flag is set on a copy, and constexpr lets this run while
  // the table itself is built as a constant. An entry left unwrapped is read in both forms: a list
  // item with a malformed value for it would then be refused instead of ignored.
  field.inspect_only = true;
  // The name, type, description, key and kind come back as they were given, so wrapping changes
  // nothing but the form an entry is read for. The two entries left unwrapped in the table are
  // network_mode and annotations.
  return field;
}

// The fields in the order the schema lists them. Numbers pass through as the Engine sent them: the
// unit scalars only name the unit the Engine already uses.
constexpr Field kHostConfigFields[] = {
    // CPU and memory.
    {"network_mode", "String",
     "Networking mode used by the container.\n"
     "\n"
     "Examples include `host`, `none`, `bridge`, or `container:<id>`.\n"
     "For backward compatibility — detailed network info is in `NetworkSettings.Networks`.",
     "NetworkMode", Kind::Text},
    {"annotations", "JSONObject",
     "Arbitrary key-value metadata (annotations) attached to the container.", "Annotations",
     Kind::TextMap},
    inspect_only({"cpu_shares", "Int",
                  "An integer value representing this container's relative CPU weight\n"
                  "versus other containers.",
                  "CpuShares", Kind::I64}),
    inspect_only({"cpu_period", "Microseconds", "The length of a CPU period in microseconds.",
                  "CpuPeriod", Kind::I64}),
    inspect_only({"cpu_quota", "Microseconds",
                  "Microseconds of CPU time that the container can get in a CPU period.",
                  "CpuQuota", Kind::I64}),
    inspect_only({"cpu_realtime_period", "Microseconds",
                  "The length of a CPU real-time period in microseconds. Set to 0 to\n"
                  "allocate no time allocated to real-time tasks.",
                  "CpuRealtimePeriod", Kind::I64}),
    inspect_only({"cpu_realtime_runtime", "Microseconds",
                  "The length of a CPU real-time runtime in microseconds. Set to 0 to\n"
                  "allocate no time allocated to real-time tasks.",
                  "CpuRealtimeRuntime", Kind::I64}),
    inspect_only({"cpuset_cpus", "String", "CPUs in which to allow execution (e.g., `0-3`, `0,1`).",
                  "CpusetCpus", Kind::Text}),
    inspect_only({"cpuset_mems", "String",
                  "Memory nodes (MEMs) in which to allow execution (0-3, 0,1). Only\n"
                  "effective on NUMA systems.",
                  "CpusetMems", Kind::Text}),
    inspect_only({"nano_cpus", "Int", "CPU quota in units of 10-9 CPUs.", "NanoCpus", Kind::I64}),
    inspect_only(
        {"cpu_count", "Int",
         "The number of usable CPUs (Windows only).\n"
         "On Windows Server containers, the processor resource controls are mutually exclusive.\n"
         "The order of precedence is `CPUCount` first, then `CPUShares`, and `CPUPercent` last.",
         "CpuCount", Kind::I64}),
    inspect_only(
        {"cpu_percent", "Percent",
         "The usable percentage of the available CPUs (Windows only).\n"
         "On Windows Server containers, the processor resource controls are mutually exclusive.\n"
         "The order of precedence is `CPUCount` first, then `CPUShares`, and `CPUPercent` last.",
         "CpuPercent", Kind::I64}),
    inspect_only({"memory", "Bytes", "Memory limit in bytes.", "Memory", Kind::I64}),
    inspect_only({"memory_reservation", "Bytes", "Memory soft limit in bytes.", "MemoryReservation",
                  Kind::I64}),
    inspect_only({"memory_swap", "Bytes",
                  "Total memory limit (memory + swap). Set as -1 to enable unlimited swap.",
                  "MemorySwap", Kind::I64}),
    inspect_only(
        {"memory_swappiness", "Int",
         "Tune a container's memory swappiness behavior. Accepts an integer between 0 and 100.",
         "MemorySwappiness", Kind::I64}),
    inspect_only(
        {"kernel_memory_tcp", "Bytes",
         "Hard limit for kernel TCP buffer memory (in bytes). Depending on the OCI runtime in "
         "use,\n"
         "this option may be ignored. It is no longer supported by the default (runc) runtime.\n"
         "This field is omitted when empty.",
         "KernelMemoryTCP", Kind::I64}),
    // Block I/O, devices and limits.
    inspect_only(
        {"blkio_weight", "Int", "Block IO weight (relative weight).", "BlkioWeight", Kind::U16}),
    inspect_only({"blkio_weight_device", "[BlkioWeightDevice!]",
                  "Block IO weight (relative device weight) in the form:\n"
                  "[{\"Path\": \"device_path\", \"Weight\": weight}]",
                  "BlkioWeightDevice", Kind::ObjectList, &kBlkioWeightDevice}),
    inspect_only({"blkio_device_read_bps", "[ThrottleDevice!]",
                  "Limit read rate (bytes per second) from a device, in the form:\n"
                  "[{\"Path\": \"device_path\", \"Rate\": rate}]",
                  "BlkioDeviceReadBps", Kind::ObjectList, &kThrottleDevice}),
    inspect_only({"blkio_device_write_bps", "[ThrottleDevice!]",
                  "Limit write rate (bytes per second) to a device, in the form:\n"
                  "[{\"Path\": \"device_path\", \"Rate\": rate}]",
                  "BlkioDeviceWriteBps", Kind::ObjectList, &kThrottleDevice}),
    inspect_only({"blkio_device_read_iops", "[ThrottleDevice!]",
                  "Limit read rate (IO per second) from a device, in the form:\n"
                  "[{\"Path\": \"device_path\", \"Rate\": rate}]",
                  "BlkioDeviceReadIOps", Kind::ObjectList, &kThrottleDevice}),
    inspect_only({"blkio_device_write_iops", "[ThrottleDevice!]",
                  "Limit write rate (IO per second) to a device, in the form:\n"
                  "[{\"Path\": \"device_path\", \"Rate\": rate}]",
                  "BlkioDeviceWriteIOps", Kind::ObjectList, &kThrottleDevice}),
    inspect_only({"io_maximum_iops", "Int",
                  "The units of this value are still to be worked out.\n"
                  "Maximum IOps for the container system drive (Windows only)",
                  "IOMaximumIOps", Kind::I64}),
    inspect_only({"io_maximum_bandwidth", "Bytes",
                  "Maximum IO in bytes per second for the container system drive (Windows only).",
                  "IOMaximumBandwidth", Kind::I64}),
    inspect_only(
        {"cgroup_parent", "String",
         "Path to `cgroups` under which the container's `cgroup` is created. If the path is not\n"
         "absolute, the path is considered to be relative to the `cgroups` path of the init "
         "process.\n"
         "Cgroups are created if they do not already exist.",
         "CgroupParent", Kind::Text}),
    inspect_only({"devices", "[DeviceMapping!]", "A list of devices to add to the container.",
                  "Devices", Kind::ObjectList, &kDeviceMapping}),
    inspect_only({"device_cgroup_rules", "[String!]",
                  "a list of cgroup rules to apply to the container", "DeviceCgroupRules",
                  Kind::TextList}),
    inspect_only({"device_requests", "[DeviceRequest!]",
                  "A list of requests for devices to be sent to device drivers.", "DeviceRequests",
                  Kind::ObjectList, &kDeviceRequest}),
    inspect_only({"oom_kill_disable", "Boolean", "Disable OOM Killer for the container.",
                  "OomKillDisable", Kind::Bool}),
    inspect_only(
        {"init", "Boolean",
         "Run an init inside the container that forwards signals and reaps processes. This field\n"
         "is omitted if empty, and the default (as configured on the daemon) is used.",
         "Init", Kind::Bool}),
    inspect_only(
        {"pids_limit", "Int",
         "Tune a container's PIDs limit. Set 0 or -1 for unlimited, or null to not change.",
         "PidsLimit", Kind::I64}),
    inspect_only({"ulimits", "[ResourcesUlimits!]",
                  "A list of resource limits to set in the container. For example:\n"
                  "{\"Name\": \"nofile\", \"Soft\": 1024, \"Hard\": 2048}",
                  "Ulimits", Kind::ObjectList, &kResourcesUlimits}),
    // Volumes, logging, restart, ports, DNS and capabilities.
    inspect_only({"binds", "[String!]",
                  "A list of volume bindings for this container. Each volume binding\n"
                  "is a string in one of these forms:\n"
                  "- host-src:container-dest[:options] to bind-mount a host path\n"
                  "  into the container. Both host-src, and container-dest must\n"
                  "  be an absolute path.\n"
                  "- volume-name:container-dest[:options] to bind-mount a volume\n"
                  "  managed by a volume driver into the container. container-dest\n"
                  "  must be an absolute path.\n"
                  "options is an optional, comma-delimited list of:\n"
                  "- nocopy disables automatic copying of data from the container\n"
                  "  path to the volume. The nocopy flag only applies to named volumes.\n"
                  "- [ro|rw] mounts a volume read-only or read-write, respectively.\n"
                  "  If omitted or set to rw, volumes are mounted read-write.\n"
                  "- [z|Z] applies SELinux labels to allow or deny multiple containers\n"
                  "  to read and write to the same volume.\n"
                  "    - z: a shared content label is applied to the content.\n"
                  "    - Z: a private unshared label is applied to the content.\n"
                  "- [[r]shared|[r]slave|[r]private] specifies mount propagation\n"
                  "  behavior. This only applies to bind-mounted volumes.",
                  "Binds", Kind::TextList}),
    inspect_only({"volume_driver", "String", "Driver that this container uses to mount volumes.",
                  "VolumeDriver", Kind::Text}),
    inspect_only({"volumes_from", "[String!]",
                  "A list of volumes to inherit from another container, specified in the form\n"
                  "<container name>[:<ro|rw>].",
                  "VolumesFrom", Kind::TextList}),
    inspect_only({"mounts", "[Mount!]", "Specification for mounts to be added to the container.",
                  "Mounts", Kind::ObjectList, &kMount}),
    inspect_only({"container_id_file", "String", "Path to a file where the container ID is written",
                  "ContainerIDFile", Kind::Text}),
    inspect_only({"log_config", "HostConfigLogConfig",
                  "The logging configuration for this container", "LogConfig", Kind::Object,
                  &kHostConfigLogConfig}),
    inspect_only(
        {"restart_policy", "RestartPolicy",
         "The behavior to apply when the container exits. The default is not to restart. An ever\n"
         "increasing delay (double the previous delay, starting at 100ms) is added before each\n"
         "restart to prevent flooding the server.",
         "RestartPolicy", Kind::Object, &kRestartPolicy}),
    inspect_only(
        {"auto_remove", "Boolean",
         "Automatically remove the container when the container's process exits. This has no\n"
         "effect if RestartPolicy is set.",
         "AutoRemove", Kind::Bool}),
    // The Engine's map of container ports to host bindings, flattened into one list; the only
    // field without a description. Answered and checked below.
    inspect_only({"port_bindings", "[PortBinding!]", "", "PortBindings", Kind::External}),
    inspect_only({"dns", "[String!]", "A list of DNS servers for the container to use.", "Dns",
                  Kind::TextList}),
    inspect_only(
        {"dns_options", "[String!]", "A list of DNS options.", "DnsOptions", Kind::TextList}),
    inspect_only(
        {"dns_search", "[String!]", "A list of DNS search domains.", "DnsSearch", Kind::TextList}),
    inspect_only({"extra_hosts", "[String!]",
                  "A list of hostnames/IP mappings to add to the container's `/etc/hosts`\n"
                  "file. Specified in the form `[\"hostname:IP\"]`.",
                  "ExtraHosts", Kind::TextList}),
    inspect_only({"links", "[String!]",
                  "A list of links for the container in the form `container_name:alias`.", "Links",
                  Kind::TextList}),
    inspect_only(
        {"publish_all_ports", "Boolean",
         "Allocates an ephemeral host port for all of a container's exposed ports.\n"
         "Ports are de-allocated when the container stops and allocated when the container "
         "starts.\n"
         "The allocated port might be changed when restarting the container.\n"
         "The port is selected from the ephemeral port range that depends on the kernel.\n"
         "For example, on Linux the range is defined by `/proc/sys/net/ipv4/ip_local_port_range`.",
         "PublishAllPorts", Kind::Bool}),
    inspect_only({"cap_add", "[String!]",
                  "A list of kernel capabilities to add to the container. Conflicts with option "
                  "'Capabilities'.",
                  "CapAdd", Kind::TextList}),
    inspect_only({"cap_drop", "[String!]",
                  "A list of kernel capabilities to drop from the container. Conflicts with option "
                  "'Capabilities'.",
                  "CapDrop", Kind::TextList}),
    inspect_only({"privileged", "Boolean", "Gives the container full access to the host.",
                  "Privileged", Kind::Bool}),
    inspect_only({"readonly_rootfs", "Boolean",
                  "Mount the container's root filesystem as read only.", "ReadonlyRootfs",
                  Kind::Bool}),
    // Security, namespaces and runtime.
    inspect_only({"security_opt", "[String!]",
                  "A list of string values to customize labels for MLS systems, such\n"
                  "as SELinux.",
                  "SecurityOpt", Kind::TextList}),
    inspect_only({"masked_paths", "[String!]",
                  "The list of paths to be masked inside the container (this overrides\n"
                  "the default set of paths).",
                  "MaskedPaths", Kind::TextList}),
    inspect_only({"readonly_paths", "[String!]",
                  "The list of paths to be set as read-only inside the container\n"
                  "(this overrides the default set of paths).",
                  "ReadonlyPaths", Kind::TextList}),
    inspect_only(
        {"ipc_mode", "String",
         "IPC sharing mode for the container. Possible values are:\n"
         "- \"none\": own private IPC namespace, with /dev/shm not mounted\n"
         "- \"private\": own private IPC namespace\n"
         "- \"shareable\": own private IPC namespace, with a possibility to share it with\n"
         "  other containers\n"
         "- \"container:<name|id>\": join another (shareable) container's IPC namespace\n"
         "- \"host\": use the host system's IPC namespace\n"
         "If not specified, daemon default is used, which can either be \"private\"\n"
         "or \"shareable\", depending on daemon version and configuration.",
         "IpcMode", Kind::Text}),
    inspect_only({"pid_mode", "String",
                  "Set the PID (Process) Namespace mode for the container. It can be\n"
                  "either:\n"
                  "- \"container:<name|id>\": joins another container's PID namespace\n"
                  "- \"host\": use the host's PID namespace inside the container",
                  "PidMode", Kind::Text}),
    inspect_only(
        {"uts_mode", "String", "UTS namespace to use for the container.", "UTSMode", Kind::Text}),
    inspect_only({"userns_mode", "String",
                  "Sets the usernamespace mode for the container when usernamespace\n"
                  "remapping option is enabled.",
                  "UsernsMode", Kind::Text}),
    inspect_only({"cgroupns_mode", "HostConfigCgroupnsModeEnum",
                  "cgroup namespace mode for the container. Possible values are:\n"
                  "- \"private\": the container runs in its own private cgroup namespace\n"
                  "- \"host\": use the host system's cgroup namespace\n"
                  "If not specified, the daemon default is used, which can either be \"private\"\n"
                  "or \"host\", depending on daemon version, kernel support and configuration.",
                  "CgroupnsMode", Kind::Enum, nullptr, &kHostConfigCgroupnsMode}),
    inspect_only({"isolation", "HostConfigIsolationEnum",
                  "Isolation technology of the container. (Windows only)", "Isolation", Kind::Enum,
                  nullptr, &kHostConfigIsolation}),
    inspect_only({"console_size", "[Int!]", "Initial console size, as an [height, width] array.",
                  "ConsoleSize", Kind::U64List}),
    inspect_only({"group_add", "[String!]",
                  "A list of additional groups that the container process will run as.", "GroupAdd",
                  Kind::TextList}),
    inspect_only({"cgroup", "String", "Cgroup to use for the container.", "Cgroup", Kind::Text}),
    inspect_only({"oom_score_adj", "Int",
                  "An integer value containing the score given to the container in\n"
                  "order to tune OOM killer preferences.",
                  "OomScoreAdj", Kind::I64}),
    inspect_only({"storage_opt", "JSONObject",
                  "Storage driver options for this container, in the form `{\"size\": \"120G\"}`.",
                  "StorageOpt", Kind::TextMap}),
    inspect_only({"tmpfs", "JSONObject",
                  "A map of container directories which should be replaced by tmpfs\n"
                  "mounts, and their corresponding mount options. For example:\n"
                  "{ \"/run\": \"rw,noexec,nosuid,size=65536k\" }",
                  "Tmpfs", Kind::TextMap}),
    inspect_only({"shm_size", "Bytes",
                  "Size of `/dev/shm` in bytes. If omitted, the system uses 64MB.", "ShmSize",
                  Kind::I64}),
    inspect_only({"sysctls", "JSONObject",
                  "A list of kernel parameters (sysctls) to set in the container.\n"
                  "For example:\n"
                  "{\"net.ipv4.ip_forward\": \"1\"}",
                  "Sysctls", Kind::TextMap}),
    inspect_only(
        {"runtime", "String", "Runtime to use with this container.", "Runtime", Kind::Text}),
};

// The name given here serves twice: it is the GraphQL type name, and it is the struct name in
// refusals such as "invalid type: sequence, expected struct HostConfig". Parent::Form states that
// the fields receive a FormNode as their parent. That has to agree with what host_config_of hands
// out and with the cast in the port_bindings resolver, so change the three together.
constexpr ObjectTable kHostConfig{"HostConfig",
                                  "Host-specific runtime information of the container.",
                                  kHostConfigFields, Parent::Form};

}  // namespace

// Registration goes in order: the guard, the table's own type, the type of the port list, then the
// resolver that the table leaves open. The guard at the top covers all of it, so a caller may
// register the host configuration without knowing whether another part of the schema has done so
// already.
void register_host_config(SchemaParts& parts) {
  // The test asks for the same name that register_object adds next, so it turns true with the
  // first call. A repeated call leaves here before it can add the type or attach the port_bindings
  // resolver a second time.
  if (parts.has_type(kHostConfig.name)) return;
  // Entries that yield objects or enums carry a pointer to the table of that type, for example
  // &kMount, &kRestartPolicy or &kHostConfigIsolation. Starting from this one table, those types
  // can be reached and need no registration of their own here.
  register_object(parts, kHostConfig);
  // The port_bindings entry has no such pointer; it names PortBinding just as text inside
  // "[PortBinding!]". The type therefore has to be added by hand, or the field would refer to a
  // type the schema doesn't have.
  register_port_binding(parts);
  // An External entry declares the field but not how to answer it, so the answer is attached here.
  // Both strings are lookup keys: they have to match the table's type name and the entry's field
  // name exactly, and the compiler can't check that. A synchronous resolver is enough, since it
  // reads JSON that is already in memory.
  parts.resolve_sync("HostConfig", "port_bindings", [](const graphql::ResolveContext& ctx) {
    // The parent is the FormNode that host_config_of made. It is bound by reference, so no copy is
    // made for the one field.
    const auto& parent = ctx.parent_as<FormNode>();
    // This is the inspect_only rule written out for the hand-made resolver. A list item that
    // happens to carry a PortBindings member still answers null, in line with the other fields
    // outside the two a list item has.
    if (parent.form != RecordForm::Inspect) return graphql::Resolved::null();
    // The lookup uses the Engine's spelling of the key, not the schema's port_bindings. It gives a
    // pointer into the record, or a null pointer when there is no such member to read.
    const Json* map = member_of(*parent.node, "PortBindings");
    // A missing map answers null and not an empty list, so a client can tell "the Engine sent no
    // bindings member" from "it sent one". When the member is there, port_bindings_of turns the
    // map into the list.
    return map == nullptr ? graphql::Resolved::null() : port_bindings_of(*map);
  });
}

// Nothing is decoded or checked here. The result is a view made of a node and a form, and fields
// are read from the JSON when a query selects them. The form has to match the record that `member`
// came from: passing Summary for an inspect answer would turn every field but the network mode and
// the annotations into null.
graphql::Resolved host_config_of(const Node& owner, const Json& member, RecordForm form) {
  // JSON null makes the whole object null. An empty object is different: {"HostConfig":{}} goes on
  // to the next line and answers an object whose fields are each null.
  if (member.is_null()) return graphql::Resolved::null();
  // The FormNode is a temporary that is gone once this function returns, so the resolved value has
  // to hold it itself; handing out a reference would leave the field resolvers with a dangling
  // parent. The node is made from the owner together with the member because the member lies
  // inside the owner's answer.
  return owned_object(FormNode{node_of(owner, member), form});
}

// Checking takes two steps, the table first and the port map second, and the first failure is
// returned as it stands. A member that belongs to the other form isn't looked at, so a list item
// with "Isolation":"bogus" passes as Summary, while the same text is refused as Inspect.
std::expected<void, std::string> check_host_config(const Json& member, RecordForm form,
                                                   const std::string& path) {
  // This has to come first because it refuses a member that isn't an object, such as [] or 5,
  // before the lookup below treats it as one. The error already holds the full path, so it is
  // passed on without any rewording.
  if (auto ok = check_record(member, kHostConfig, form, path); !ok) return ok;
  // Success for a list item ends here. The resolver tests the same condition, which keeps the
  // checked members and the answered members the same set: what isn't checked isn't answered
  // either.
  if (form != RecordForm::Inspect) return {};
  // The table's check leaves External entries alone, so the map is looked up again under the same
  // key that the resolver uses. If one of the two keys changed, the field could answer from data
  // that was not checked.
  const Json* map = member_of(member, "PortBindings");
  // A missing map is valid and matches the null that the resolver gives for it.
  if (map == nullptr) return {};
  // The key is joined to the path by hand because this step is outside the table. With the default
  // empty path, errors start at "PortBindings"; with path "HostConfig" they start at
  // "HostConfig.PortBindings". Without the test for empty, the first case would begin with a stray
  // dot.
  return check_port_map(*map, path.empty() ? "PortBindings" : path + ".PortBindings");
}

}  // namespace zelkd::core::sys_graph::objects::docker
