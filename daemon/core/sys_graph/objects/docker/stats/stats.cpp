/*
 * Describes a Docker container statistics record as constant tables and offers three functions
 * that work from the root table. Each field row pairs a schema field with a record member and a
 * value kind, and a row for a nested type also points to that type's table. The tables therefore
 * stand in bottom-up order, leaf types first and the sample last. A producer registers the types,
 * checks an incoming record against the root table, and then hands the record over to be answered
 * from. The check has to come before the hand-over, because the hand-over has no way to report a
 * malformed record.
 */
#include "daemon/core/sys_graph/objects/docker/stats/stats.hpp"

#include <utility>

#include "daemon/core/sys_graph/objects/held_bytes.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// Every counter of a statistics record is an unsigned 64-bit integer that the schema writes at its
// full value, whether the field is typed Int or with a unit scalar.

// --- CPU
// ------------------------------------------------------------------------------------------

constexpr Field kCpuUsageFields[] = {
    {"total_usage", "Nanoseconds",
     "Total CPU time consumed.\n\nOn Linux, measured in nanoseconds.\nOn Windows, measured in "
     "100-nanosecond units.",
     "total_usage", Kind::U64},
    {"percpu_usage", "[Nanoseconds!]",
     "Per-core CPU usage in nanoseconds.\n\nOnly populated on Linux with cgroups v1.",
     "percpu_usage", Kind::U64List},
    {"usage_in_kernelmode", "Nanoseconds",
     "Time spent in kernel mode.\n\nOn Linux, measured in nanoseconds.\nOn Windows, measured in "
     "100-nanosecond units.",
     "usage_in_kernelmode", Kind::U64},
    {"usage_in_usermode", "Nanoseconds",
     "Time spent in user mode.\n\nOn Linux, measured in nanoseconds.\nOn Windows, measured in "
     "100-nanosecond units.",
     "usage_in_usermode", Kind::U64},
};
// The field array is passed without a count, so a new row needs no number updated here. The type
// name is plain text that is repeated in the `cpu_usage` row below. The compiler does not compare
// the two spellings, so rename both together.
constexpr ObjectTable kCpuUsage{
    "ContainerCpuUsage", "All CPU stats aggregated since container inception.", kCpuUsageFields};

// These counters accumulate over the container's life, so a rate needs two samples. If `periods`
// goes from 100 to 120 while `throttled_periods` goes from 10 to 15, the container hit its quota
// in 5 of the last 20 periods.
constexpr Field kThrottlingFields[] = {
    {"periods", "Int",
     "Number of periods with throttling active.\n\nRepresents how many CPU scheduling periods "
     "encountered active throttling.",
     "periods", Kind::U64},
    {"throttled_periods", "Int",
     "Number of periods when the container hit its throttling limit.\n\nIndicates how many times "
     "the container was throttled due to exceeding its CPU quota.",
     "throttled_periods", Kind::U64},
    {"throttled_time", "Nanoseconds",
     "Aggregated time (in nanoseconds) the container was throttled for.\n\nThis is the total "
     "duration the container spent in a throttled state.",
     "throttled_time", Kind::U64},
};
// Has to be defined before kCpuStatsFields, whose `throttling_data` row takes its address.
constexpr ObjectTable kThrottling{
    "ContainerThrottlingData",
    "CPU throttling stats of the container.\nThis type is Linux-specific and omitted for Windows "
    "containers.",
    kThrottlingFields};

// `online_cpus` is a 32-bit kind while the usage counters are 64-bit: 4294967296 is a valid
// `system_cpu_usage` but makes the record fail its check as `online_cpus`. On Linux, CPU load
// comes from these members of two samples: if `total_usage` grows by 50 while `system_cpu_usage`
// grows by 400 on 4 CPUs, the container used 50 / 400 * 4 = 0.5 of one CPU.
constexpr Field kCpuStatsFields[] = {
    {"cpu_usage", "ContainerCpuUsage", "Aggregated CPU usage stats for the container.", "cpu_usage",
     Kind::Object, &kCpuUsage},
    {"system_cpu_usage", "Nanoseconds",
     "System Usage. This field is Linux-specific and omitted for Windows containers.",
     "system_cpu_usage", Kind::U64},
    {"online_cpus", "Int",
     "Number of online CPUs. This field is Linux-specific and omitted for Windows containers.",
     "online_cpus", Kind::U32},
    {"throttling_data", "ContainerThrottlingData",
     "CPU throttling statistics. This field is Linux-specific and omitted for Windows containers.",
     "throttling_data", Kind::Object, &kThrottling},
};
// Both `cpu_stats` and `precpu_stats` of the sample point here, so a row added or changed above
// shows up in the current and the previous reading alike.
constexpr ObjectTable kCpuStats{"ContainerCpuStats", "CPU related statistics of the container.",
                                kCpuStatsFields};

// --- Memory
// ---------------------------------------------------------------------------------------

constexpr Field kMemoryFields[] = {
    {"usage", "Bytes",
     "Current memory usage (Linux-only).\n\nThis is the value from `res_counter`. Omitted on "
     "Windows.",
     "usage", Kind::U64},
    {"max_usage", "Bytes",
     "Maximum memory usage ever recorded (Linux-only, cgroups v1).\n\nOmitted when using cgroups "
     "v2 or on Windows.",
     "max_usage", Kind::U64},
    {"stats", "JSONObject",
     "Memory stats from `memory.stat` (Linux-only, cgroups v2).\n\nKeyed metrics such as `rss`, "
     "`cache`, `mapped_file`, etc.",
     "stats", Kind::U64Map},
    {"failcnt", "Int",
     "Number of times memory usage hit the limit (Linux-only, cgroups v1).\n\nOmitted on cgroups "
     "v2 and Windows.",
     "failcnt", Kind::U64},
    {"limit", "Bytes",
     "Memory usage limit (Linux-only).\n\nThe configured maximum usage for the container's memory "
     "cgroup.",
     "limit", Kind::U64},
    {"commitbytes", "Bytes",
     "Committed bytes (Windows-only).\n\nThe amount of committed memory by the container.",
     "commitbytes", Kind::U64},
    {"commitpeakbytes", "Bytes",
     "Peak committed bytes (Windows-only).\n\nThe highest recorded committed memory usage.",
     "commitpeakbytes", Kind::U64},
    {"privateworkingset", "Bytes",
     "Private working set size (Windows-only).\n\nAmount of memory not shared with other "
     "processes.",
     "privateworkingset", Kind::U64},
};
// One table serves both platforms and both cgroup versions, so no single record fills it. The
// field types carry no exclamation mark, which lets a member the Engine leaves out answer null;
// the usage of an exited container does so. `stats` is a map because its keys are not fixed here:
// they pass through as the Engine names them, but their values still have to be unsigned 64-bit
// integers.
constexpr ObjectTable kMemory{
    "ContainerMemoryStats",
    "Aggregates all memory stats since container inception on Linux.\nWindows returns stats for "
    "commit and private working set only.",
    kMemoryFields};

// --- Block I/O
// ------------------------------------------------------------------------------------

constexpr Field kBlkioEntryFields[] = {
    {"major", "Int", "The major device number associated with the block I/O operation.", "major",
     Kind::U64},
    {"minor", "Int", "The minor device number associated with the block I/O operation.", "minor",
     Kind::U64},
    {"op", "String", "The type of block I/O operation (e.g., \"Read\", \"Write\").", "op",
     Kind::Text},
    {"value", "Bytes", "The value associated with this blkio entry (e.g., bytes transferred).",
     "value", Kind::U64},
};
// Shared by the eight lists below. What `value` measures depends on the list that holds the entry:
// 4096 is a number of bytes in `io_service_bytes_recursive` but a number of operations in
// `io_serviced_recursive`.
constexpr ObjectTable kBlkioEntry{"ContainerBlkioStatEntry",
                                  "A single blkio stats entry for a device operation.",
                                  kBlkioEntryFields};

// Entries are separate per device and operation, so one disk that was both read and written gives
// two entries with the same `major` and `minor` but a different `op`. A total for the device is
// their sum. The list types are nullable, since cgroups v2 leaves the other seven lists unfilled
// and a null member is accepted.
constexpr Field kBlkioFields[] = {
    {"io_service_bytes_recursive", "[ContainerBlkioStatEntry!]",
     "Number of bytes transferred to/from the block device, recursively.\n\nThe only blkio field "
     "populated on cgroups v2.",
     "io_service_bytes_recursive", Kind::ObjectList, &kBlkioEntry},
    {"io_serviced_recursive", "[ContainerBlkioStatEntry!]",
     "Number of I/O operations serviced, recursively.\n\nOnly available on Linux with cgroups v1.",
     "io_serviced_recursive", Kind::ObjectList, &kBlkioEntry},
    {"io_queue_recursive", "[ContainerBlkioStatEntry!]",
     "Number of I/O requests queued, recursively.\n\nOnly available on Linux with cgroups v1.",
     "io_queue_recursive", Kind::ObjectList, &kBlkioEntry},
    {"io_service_time_recursive", "[ContainerBlkioStatEntry!]",
     "Time spent servicing I/O requests, recursively.\n\nOnly available on Linux with cgroups v1.",
     "io_service_time_recursive", Kind::ObjectList, &kBlkioEntry},
    {"io_wait_time_recursive", "[ContainerBlkioStatEntry!]",
     "Time spent waiting for I/O requests to be serviced, recursively.\n\nOnly available on Linux "
     "with cgroups v1.",
     "io_wait_time_recursive", Kind::ObjectList, &kBlkioEntry},
    {"io_merged_recursive", "[ContainerBlkioStatEntry!]",
     "Number of merged I/O requests, recursively.\n\nOnly available on Linux with cgroups v1.",
     "io_merged_recursive", Kind::ObjectList, &kBlkioEntry},
    {"io_time_recursive", "[ContainerBlkioStatEntry!]",
     "Total time spent doing I/O, recursively.\n\nOnly available on Linux with cgroups v1.",
     "io_time_recursive", Kind::ObjectList, &kBlkioEntry},
    {"sectors_recursive", "[ContainerBlkioStatEntry!]",
     "Number of sectors read/written, recursively.\n\nOnly available on Linux with cgroups v1.",
     "sectors_recursive", Kind::ObjectList, &kBlkioEntry},
};
constexpr ObjectTable kBlkio{
    "ContainerBlkioStats",
    "All blkio I/O statistics for a container (Linux only).\n\nOn cgroup v2, only "
    "`io_service_bytes_recursive` is populated.",
    kBlkioFields};

// --- Network, PIDs, storage
// -----------------------------------------------------------------------

constexpr Field kNetworkFields[] = {
    {"interface_name", "String!",
     "Name of the network interface of which these statistics were collected.", "", Kind::MapKey},
    {"rx_bytes", "Bytes", "Bytes received.\n\nAvailable on both Linux and Windows.", "rx_bytes",
     Kind::U64},
    {"rx_packets", "Int", "Packets received.\n\nAvailable on both Linux and Windows.", "rx_packets",
     Kind::U64},
    {"rx_errors", "Int", "Receive errors.\n\nLinux-only. Always zero on Windows.", "rx_errors",
     Kind::U64},
    {"rx_dropped", "Int", "Incoming packets dropped.\n\nAvailable on both Linux and Windows.",
     "rx_dropped", Kind::U64},
    {"tx_bytes", "Bytes", "Bytes sent.\n\nAvailable on both Linux and Windows.", "tx_bytes",
     Kind::U64},
    {"tx_packets", "Int", "Packets sent.\n\nAvailable on both Linux and Windows.", "tx_packets",
     Kind::U64},
    {"tx_errors", "Int", "Transmit errors.\n\nLinux-only. Always zero on Windows.", "tx_errors",
     Kind::U64},
    {"tx_dropped", "Int", "Outgoing packets dropped.\n\nAvailable on both Linux and Windows.",
     "tx_dropped", Kind::U64},
    {"endpoint_id", "String", "Endpoint ID.\n\nWindows-only. Not present on Linux.", "endpoint_id",
     Kind::Text},
    {"instance_id", "String", "Instance ID.\n\nWindows-only. Not present on Linux.", "instance_id",
     Kind::Text},
};
// The record holds networks as a map from interface name to counters, while the schema shows a
// list. Given {"eth0": {"rx_bytes": 5}}, the list has one element whose `interface_name` is "eth0"
// and whose `rx_bytes` is 5. The name comes from the key, which is why its row has the MapKey kind
// and an empty member name, and why it can be non-null. Parent::Keyed here, that row, and the
// ObjectMap kind of the `networks` row belong together; change them as a set.
constexpr ObjectTable kNetwork{"ContainerNetworkStats",
                               "Aggregates the network stats of one container.", kNetworkFields,
                               Parent::Keyed};

// For a shell with three children started under a limit of 64, `current` is 4 and `limit` is 64.
// Both use the full unsigned range, so a limit above 9223372036854775807 still decodes.
constexpr Field kPidsFields[] = {
    {"current", "Int",
     "Current number of PIDs in the container’s cgroup.\n\nThis field represents how many active "
     "process IDs are currently tracked in the container’s\nnamespace.",
     "current", Kind::U64},
    {"limit", "Int",
     "Maximum allowed number of PIDs in the container’s cgroup.\n\nA value of 0 means there is no "
     "enforced limit.",
     "limit", Kind::U64},
};
// An exited container still answers an object here, with both fields null, rather than a null
// `pids_stats`. Making either field non-null would break that answer.
constexpr ObjectTable kPids{
    "ContainerPidsStats",
    "PID stats contains Linux-specific stats of a container’s process-IDs (PIDs).\nThis type is "
    "Linux-specific and omitted for Windows containers.",
    kPidsFields};

// The two counts are typed Int but decoded as 64-bit, so a value such as 5000000000 is written in
// full even though it exceeds the 32 bits that GraphQL gives Int. A client has to read them with a
// wide enough integer.
constexpr Field kStorageFields[] = {
    {"read_count_normalized", "Int", "Normalized count of read operations.",
     "read_count_normalized", Kind::U64},
    {"read_size_bytes", "Bytes", "Total bytes read.", "read_size_bytes", Kind::U64},
    {"write_count_normalized", "Int", "Normalized count of write operations.",
     "write_count_normalized", Kind::U64},
    {"write_size_bytes", "Bytes", "Total bytes written.", "write_size_bytes", Kind::U64},
};
// The fields are nullable so that a Linux record, which has no such figures, still passes the
// check.
constexpr ObjectTable kStorage{
    "ContainerStorageStats", "Disk I/O statistics for a container (Windows only).", kStorageFields};

// --- The sample
// -----------------------------------------------------------------------------------

constexpr Field kStatsFields[] = {
    {"name", "String", "Name of the container.", "name", Kind::Text},
    {"id", "String", "ID of the container.", "id", Kind::Text},
    {"read", "String",
     "Timestamp when this sample was collected, formatted as RFC 3339 with nanoseconds.", "read",
     Kind::Text},
    {"preread", "String",
     "Timestamp of the first sample collected. May be omitted or defaulted if \"one-shot\" is "
     "set.",
     "preread", Kind::Text},
    {"pids_stats", "ContainerPidsStats",
     "Statistics on the number of processes (PIDs) in the container.", "pids_stats", Kind::Object,
     &kPids},
    {"blkio_stats", "ContainerBlkioStats", "Block I/O statistics for the container.", "blkio_stats",
     Kind::Object, &kBlkio},
    {"num_procs", "Int", "Number of processors on the system. Always zero for Linux containers.",
     "num_procs", Kind::U32},
    {"cpu_stats", "ContainerCpuStats", "Current CPU usage statistics for the container.",
     "cpu_stats", Kind::Object, &kCpuStats},
    {"precpu_stats", "ContainerCpuStats",
     "Previous CPU usage statistics collected before the current sample.", "precpu_stats",
     Kind::Object, &kCpuStats},
    {"storage_stats", "ContainerStorageStats",
     "Disk I/O statistics for read / write operations on Windows.\nThis field is Windows specific "
     "and is omitted for Linux containers.",
     "storage_stats", Kind::Object, &kStorage},
    {"memory_stats", "ContainerMemoryStats", "Memory usage statistics for the container.",
     "memory_stats", Kind::Object, &kMemory},
    {"networks", "[ContainerNetworkStats!]", "Network statistics for the container per interface.",
     "networks", Kind::ObjectMap, &kNetwork},
};

}  // namespace

// The header's extern declaration gives this constant external linkage; a constexpr at namespace
// scope would otherwise be private to this source, and other users of the table would fail to
// link. The two timestamps are Text, so they keep the Engine's spelling with its nanoseconds, and
// their format is not checked.
constexpr ObjectTable kContainerStats{"ContainerStats", "Statistics sample for a container.",
                                      kStatsFields};

// The root table is enough because the nested types are reached through the table pointers in its
// rows. A new type that no row points to would not be registered. Some tables are reached more
// than once, kCpuStats through two rows and kBlkioEntry through eight.
void register_container_stats(SchemaParts& parts) { register_object(parts, kContainerStats); }

// Uses the same table that answers queries, so the check and the fields cannot drift apart. A
// missing `online_cpus` passes, whereas a negative one or one above 4294967295 gives the error
// text.
std::expected<void, std::string> check_container_stats(const Json& record) {
  return check_record(record, kContainerStats);
}

// Expects a record that has already passed check_container_stats, since nothing is checked again
// here. The caller may keep its own pointer and go on reading the record, which is const on both
// sides.
graphql::Resolved container_stats_of(std::shared_ptr<const Json> record) {
  // Decoded for the one answer or event it is: what it holds is the answer's.
  return owned_object_of(std::move(record));
}

}  // namespace zelkd::core::sys_graph::objects::docker
