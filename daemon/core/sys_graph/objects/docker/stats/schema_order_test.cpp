// The schema the statistics, state and network-settings types register: every type's name,
// description and fields (name and type reference, in registration order, without arguments), the
// enums' values in order, and the descriptions whose typography is easy to get wrong.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/core/sys_graph/objects/docker/container/network_settings/network_settings.hpp"
#include "daemon/core/sys_graph/objects/docker/container/state/state.hpp"
#include "daemon/core/sys_graph/objects/docker/record/test_schema.hpp"
#include "daemon/core/sys_graph/objects/docker/stats/stats.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

// Checks the schema built from the statistics, container state and network settings types by
// asking the schema itself. register_all puts the three sets of types into one SchemaParts,
// type_of runs an introspection query on a schema built anew for each call, and sdl turns a nested
// type answer back into text such as "[String!]". The tests then compare names, types, order and
// wording with literal tables, so an intended change to a registered type has to be made in those
// tables too.
void register_all(SchemaParts& parts) {
  register_container_stats(parts);
  register_object(parts, kContainerState);
  register_network_settings(parts);
}

// `__type(name: ...)` of the schema made of all three modules.
nlohmann::json type_of(const std::string& name) {
  // The field r is the root field that run_query adds, and its value is not used. Kind is selected
  // at three levels because sdl reads it at each level it visits: "[Bytes!]" is a LIST, then a
  // NON_NULL, then the scalar Bytes.
  const std::string query =
      R"({ r __type(name: ")" + name +
      R"(") { kind description fields { name description args { name } type { kind name )"
      R"(ofType { kind name ofType { kind name ofType { name } } } } } )"
      R"(enumValues { name description } } })";
  // This parse throws on text that is not JSON, so a "schema: ..." message from run_query ends the
  // test with an exception instead of passing as an answer. The root field is an Int leaf so that
  // it needs no type from the modules.
  auto answer = nlohmann::json::parse(
      testing::run_query(register_all, "Int", graphql::Resolved::leaf(0), query));
  // A name the schema does not have gives null here, as introspection defines it, and callers that
  // index into the result need an object.
  return answer["data"]["__type"];
}

// A type reference written as in SDL.
std::string sdl(const nlohmann::json& type) {
  // Unwraps from the outside in, one call per wrapper. For "[String!]" the LIST adds the brackets,
  // the NON_NULL inside adds the "!", and String, being neither, ends the recursion with its name.
  const std::string kind = type["kind"];
  if (kind == "NON_NULL") return sdl(type["ofType"]) + "!";
  if (kind == "LIST") return "[" + sdl(type["ofType"]) + "]";
  return type["name"];
}

TEST(DockerStatsStateNetworkSchemaTest, TypesListTheirFieldsInOrderWithTheirDescriptions) {
  // The fields stand in registration order and the order is compared, so a new field belongs at
  // the same place here as in its table. Descriptions must match byte for byte, including the
  // typographic apostrophe in "container’s", which is a different character from the plain one.
  const struct {
    const char* name;
    const char* description;
    std::vector<std::string> fields;  // "name: Type"
  } types[] = {
      {"ContainerStats",
       "Statistics sample for a container.",
       {"name: String", "id: String", "read: String", "preread: String",
        "pids_stats: ContainerPidsStats", "blkio_stats: ContainerBlkioStats", "num_procs: Int",
        "cpu_stats: ContainerCpuStats", "precpu_stats: ContainerCpuStats",
        "storage_stats: ContainerStorageStats", "memory_stats: ContainerMemoryStats",
        "networks: [ContainerNetworkStats!]"}},
      {"ContainerCpuStats",
       "CPU related statistics of the container.",
       {"cpu_usage: ContainerCpuUsage", "system_cpu_usage: Nanoseconds", "online_cpus: Int",
        "throttling_data: ContainerThrottlingData"}},
      {"ContainerCpuUsage",
       "All CPU stats aggregated since container inception.",
       {"total_usage: Nanoseconds", "percpu_usage: [Nanoseconds!]",
        "usage_in_kernelmode: Nanoseconds", "usage_in_usermode: Nanoseconds"}},
      {"ContainerThrottlingData",
       "CPU throttling stats of the container.\nThis type is Linux-specific and omitted for "
       "Windows containers.",
       {"periods: Int", "throttled_periods: Int", "throttled_time: Nanoseconds"}},
      {"ContainerMemoryStats",
       "Aggregates all memory stats since container inception on Linux.\nWindows returns stats "
       "for commit and private working set only.",
       {"usage: Bytes", "max_usage: Bytes", "stats: JSONObject", "failcnt: Int", "limit: Bytes",
        "commitbytes: Bytes", "commitpeakbytes: Bytes", "privateworkingset: Bytes"}},
      {"ContainerBlkioStats",
       "All blkio I/O statistics for a container (Linux only).\n\nOn cgroup v2, only "
       "`io_service_bytes_recursive` is populated.",
       {"io_service_bytes_recursive: [ContainerBlkioStatEntry!]",
        "io_serviced_recursive: [ContainerBlkioStatEntry!]",
        "io_queue_recursive: [ContainerBlkioStatEntry!]",
        "io_service_time_recursive: [ContainerBlkioStatEntry!]",
        "io_wait_time_recursive: [ContainerBlkioStatEntry!]",
        "io_merged_recursive: [ContainerBlkioStatEntry!]",
        "io_time_recursive: [ContainerBlkioStatEntry!]",
        "sectors_recursive: [ContainerBlkioStatEntry!]"}},
      {"ContainerBlkioStatEntry",
       "A single blkio stats entry for a device operation.",
       {"major: Int", "minor: Int", "op: String", "value: Bytes"}},
      {"ContainerNetworkStats",
       "Aggregates the network stats of one container.",
       {"interface_name: String!", "rx_bytes: Bytes", "rx_packets: Int", "rx_errors: Int",
        "rx_dropped: Int", "tx_bytes: Bytes", "tx_packets: Int", "tx_errors: Int",
        "tx_dropped: Int", "endpoint_id: String", "instance_id: String"}},
      {"ContainerPidsStats",
       "PID stats contains Linux-specific stats of a container’s process-IDs (PIDs).\nThis type "
       "is Linux-specific and omitted for Windows containers.",
       {"current: Int", "limit: Int"}},
      {"ContainerStorageStats",
       "Disk I/O statistics for a container (Windows only).",
       {"read_count_normalized: Int", "read_size_bytes: Bytes", "write_count_normalized: Int",
        "write_size_bytes: Bytes"}},
      {"ContainerState",
       "ContainerState stores container’s running state.\nIt is part of `ContainerJSONBase` and "
       "returned by the Docker `inspect` command.",
       {"status: ContainerStateStatusEnum", "running: Boolean", "paused: Boolean",
        "restarting: Boolean", "oom_killed: Boolean", "dead: Boolean", "pid: Int", "exit_code: Int",
        "error: String", "started_at: String", "finished_at: String", "health: Health"}},
      {"Health",
       "Health stores information about the container’s healthcheck results.",
       {"status: HealthStatusEnum", "failing_streak: Int", "log: [HealthcheckResult!]"}},
      {"HealthcheckResult",
       "HealthcheckResult stores information about a single run of a healthcheck probe",
       {"start: String", "end: String", "exit_code: Int", "output: String"}},
      {"NetworkSettings",
       "NetworkSettings exposes the network settings in the API.",
       {"bridge: String", "sandbox_id: String", "ports: [PortBinding!]", "sandbox_key: String",
        "networks: [EndpointSettings!]"}},
      {"EndpointSettings",
       "Configuration for a network endpoint.",
       {"name: String!", "ipam_config: EndpointIpamConfig", "links: [String!]",
        "mac_address: String", "aliases: [String!]", "driver_opts: JSONObject", "gw_priority: Int",
        "network_id: String", "endpoint_id: String", "gateway: IpAddr", "ip_address: IpAddr",
        "ip_prefix_len: Int", "ipv_6_gateway: IpAddr", "global_ipv_6_address: IpAddr",
        "global_ipv_6_prefix_len: Int", "dns_names: [String!]"}},
      {"EndpointIpamConfig",
       "Represents an endpoint’s IP Address Management (IPAM) configuration.\n\nThis includes "
       "optional IPv4/IPv6 addresses and link-local IPs associated with\nthe container endpoint.",
       {"ipv_4_address: IpAddr", "ipv_6_address: IpAddr", "link_local_ips: [IpAddr!]"}},
  };
  for (const auto& t : types) {
    const auto type = type_of(t.name);
    // ASSERT is used because the lines below index into the answer, which is null for an
    // unregistered type. It leaves the whole test, so the types after a missing one are not looked
    // at in that run.
    ASSERT_TRUE(type.is_object()) << t.name;
    EXPECT_EQ(type["kind"], "OBJECT") << t.name;
    EXPECT_EQ(type["description"], t.description) << t.name;
    // The fields are gathered first and compared as one list, so a failure prints both lists and
    // shows a moved, missing or retyped field in its context.
    std::vector<std::string> fields;
    for (const auto& f : type["fields"]) {
      // Builds the same "name: Type" text as the table, so a change from "Int" to "Int!" fails
      // just as a renamed field does.
      fields.push_back(f["name"].get<std::string>() + ": " + sdl(f["type"]));
      // The expected text has no place for arguments, so a field that gained one would go
      // unnoticed without this line.
      EXPECT_TRUE(f["args"].empty()) << t.name << "." << f["name"];
      // Stored trimmed: no description starts or ends with white space.
      const std::string d = f["description"].get<std::string>();
      // The empty test comes first because front() and back() need at least one character. The
      // casts matter since descriptions contain bytes above 127, which may be negative as char,
      // and isspace accepts only unsigned char values or EOF. Reading the description as a string
      // throws on null, so a field of these types cannot go without one.
      EXPECT_FALSE(d.empty() || std::isspace(static_cast<unsigned char>(d.front())) ||
                   std::isspace(static_cast<unsigned char>(d.back())))
          << t.name << "." << f["name"];
    }
    // Vector equality covers number, order and content, so an extra field at the end fails as
    // well.
    EXPECT_EQ(fields, t.fields) << t.name;
  }
}

TEST(DockerStatsStateNetworkSchemaTest, EnumsScalarsAndTypographicDescriptions) {
  // Gives the bare name for a value without a description and "NAME text" for one that has it. A
  // description that appears or vanishes therefore changes the string and fails the comparison, as
  // a change of order does.
  auto values = [](const nlohmann::json& type) {
    std::vector<std::string> out;
    for (const auto& v : type["enumValues"]) {
      out.push_back(v["name"].get<std::string>() +
                    (v["description"].is_null() ? "" : " " + v["description"].get<std::string>()));
    }
    return out;
  };
  const auto state = type_of("ContainerStateStatusEnum");
  EXPECT_EQ(state["description"],
            "The current state of the container.\n\nReflects a simplified lifecycle status based "
            "on Docker's container state model.");
  // These are bare names, which states that no value of this enum has a description, unlike those
  // of the health enum below.
  EXPECT_EQ(values(state), (std::vector<std::string>{"EMPTY", "CREATED", "RUNNING", "PAUSED",
                                                     "RESTARTING", "EXITED", "REMOVING", "DEAD"}));
  const auto health = type_of("HealthStatusEnum");
  EXPECT_EQ(health["description"], "The current health status of the container.");
  // Each entry is the value's name, one space and its description. EMPTY has a description here,
  // while the state enum's EMPTY has none.
  EXPECT_EQ(values(health),
            (std::vector<std::string>{"EMPTY Health status is empty for the container.",
                                      "NONE The container does not have a health check.",
                                      "STARTING The container is starting and is not yet ready.",
                                      "HEALTHY The container is healthy.",
                                      "UNHEALTHY The container is unhealthy and has a problem."}));

  // These two scalars must be registered without a description, which introspection shows as null
  // and not as an empty string.
  for (const char* scalar : {"Bytes", "Nanoseconds"}) {
    const auto t = type_of(scalar);
    EXPECT_EQ(t["kind"], "SCALAR") << scalar;
    EXPECT_TRUE(t["description"].is_null()) << scalar;
  }
  // In contrast to the two scalars above, JSONObject has a description, and its wording is fixed
  // here.
  EXPECT_EQ(type_of("JSONObject")["description"],
            "A scalar that can represent any JSON Object value.");
  // An address is an object type rather than a scalar, so a query must select inside it, and
  // fields such as "gateway: IpAddr" depend on that.
  EXPECT_EQ(type_of("IpAddr")["kind"], "OBJECT");

  // Picks texts with details that are easily lost when they are copied: quotes inside the text,
  // backquotes, dash lists, blank lines, and both kinds of apostrophe. The first test only
  // requires field descriptions to be present and trimmed, so the exact wording of these is fixed
  // here.
  const struct {
    const char* type;
    const char* field;
    const char* description;
  } texts[] = {
      {"ContainerStats", "preread",
       "Timestamp of the first sample collected. May be omitted or defaulted if \"one-shot\" is "
       "set."},
      {"ContainerPidsStats", "current",
       "Current number of PIDs in the container’s cgroup.\n\nThis field represents how many "
       "active process IDs are currently tracked in the container’s\nnamespace."},
      {"ContainerMemoryStats", "limit",
       "Memory usage limit (Linux-only).\n\nThe configured maximum usage for the container's "
       "memory cgroup."},
      {"ContainerBlkioStatEntry", "op",
       "The type of block I/O operation (e.g., \"Read\", \"Write\")."},
      {"ContainerState", "status",
       "String representation of the container state (e.g. \"created\", \"running\", "
       "\"paused\")."},
      {"ContainerState", "error", "Any error message associated with the container’s last state."},
      {"Health", "status",
       "Status is one of none, starting, healthy or unhealthy\n\n- NONE: Indicates there is no "
       "healthcheck\n- STARTING: Starting indicates that the container is not yet ready\n- "
       "HEALTHY: Healthy indicates that the container is running correctly\n- UNHEALTHY: "
       "Unhealthy indicates that the container has a problem"},
      {"HealthcheckResult", "exit_code",
       "ExitCode meanings:\n\n- 0 healthy\n- 1 unhealthy\n- 2 reserved (considered unhealthy)\n- "
       "other values: error running probe"},
      {"NetworkSettings", "bridge",
       "Name of the default bridge interface when dockerd’s `--bridge` flag is set."},
  };
  for (const auto& t : texts) {
    std::string found;
    for (const auto& f : type_of(t.type)["fields"]) {
      if (f["name"] == t.field) found = f["description"];
    }
    EXPECT_EQ(found, t.description) << t.type << "." << t.field;
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
