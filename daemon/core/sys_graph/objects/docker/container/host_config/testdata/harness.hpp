#pragma once
// What the host-configuration tests share: a schema whose root field `hc` answers the host
// configuration of one container record, and how `docker inspect` shows each field, written apart
// from the tables the module answers with so that a wrong member or kind there shows here.

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/objects/docker/container/host_config/host_config.hpp"
#include "graphql/execution.hpp"

namespace zelkd::core::sys_graph::objects::docker::testdata {

using nlohmann::json;

inline common::sync::Runtime& runtime() {
  static common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  return rt;
}

inline std::string run(const SchemaParts& parts, const std::string& query) {
  auto schema = parts.build(std::any{});
  if (!schema) return "schema: " + schema.error();
  graphql::Request request;
  request.query = query;
  auto response = runtime().block_on(graphql::execute(**schema, std::move(request)));
  return response.to_json().dump();
}

// The answer to `query` over a schema whose root field `hc` is the host configuration of the
// container record `container`, read as `form`'s record and checked first as the client does.
inline std::string answer(std::string_view container, RecordForm form, const std::string& query) {
  auto parsed = common::json::parse(container);
  if (!parsed) return "parse: " + parsed.error().display();
  auto record = std::make_shared<const Json>(std::move(*parsed));
  const Json* member = member_of(*record, "HostConfig");
  if (member != nullptr) {
    if (auto ok = check_host_config(*member, form); !ok) return "decode: " + ok.error();
  }
  SchemaParts parts;
  register_host_config(parts);
  parts.query_field(
      QueryField::Docker, "hc: HostConfig",
      [record, member,
       form](const graphql::ResolveContext&) -> boost::asio::awaitable<graphql::Resolved> {
        if (member == nullptr) co_return graphql::Resolved::null();
        co_return host_config_of(record, *member, form);
      });
  return run(parts, query);
}

// `data.hc` of an answer, or the whole answer where it has errors or none.
inline json hc_of(const std::string& answer) {
  auto parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || parsed.contains("errors") || !parsed.contains("data")) {
    return answer;
  }
  return parsed["data"]["hc"];
}

inline json inspect_host_config(std::string_view container) {
  return json::parse(container)["HostConfig"];
}

// How a field is seen in `docker inspect`: the member it shows, and for objects the members of
// their fields. Written apart from the tables the module answers with, so that a wrong member or
// kind there shows here.
struct Seen {
  const char* field;
  const char* member;
  std::vector<std::pair<const char*, const char*>> object = {};
  enum { Same, EnumText, ObjectOf, ObjectsOf } how = Same;
};

inline const std::vector<Seen>& seen_fields() {
  static const std::vector<Seen> fields = {
      {"network_mode", "NetworkMode"},
      {"annotations", "Annotations"},
      {"cpu_shares", "CpuShares"},
      {"cpu_period", "CpuPeriod"},
      {"cpu_quota", "CpuQuota"},
      {"cpu_realtime_period", "CpuRealtimePeriod"},
      {"cpu_realtime_runtime", "CpuRealtimeRuntime"},
      {"cpuset_cpus", "CpusetCpus"},
      {"cpuset_mems", "CpusetMems"},
      {"nano_cpus", "NanoCpus"},
      {"cpu_count", "CpuCount"},
      {"cpu_percent", "CpuPercent"},
      {"memory", "Memory"},
      {"memory_reservation", "MemoryReservation"},
      {"memory_swap", "MemorySwap"},
      {"memory_swappiness", "MemorySwappiness"},
      {"kernel_memory_tcp", "KernelMemoryTCP"},
      {"blkio_weight", "BlkioWeight"},
      {"blkio_weight_device",
       "BlkioWeightDevice",
       {{"path", "Path"}, {"weight", "Weight"}},
       Seen::ObjectsOf},
      {"blkio_device_read_bps",
       "BlkioDeviceReadBps",
       {{"path", "Path"}, {"rate", "Rate"}},
       Seen::ObjectsOf},
      {"blkio_device_write_bps",
       "BlkioDeviceWriteBps",
       {{"path", "Path"}, {"rate", "Rate"}},
       Seen::ObjectsOf},
      {"blkio_device_read_iops",
       "BlkioDeviceReadIOps",
       {{"path", "Path"}, {"rate", "Rate"}},
       Seen::ObjectsOf},
      {"blkio_device_write_iops",
       "BlkioDeviceWriteIOps",
       {{"path", "Path"}, {"rate", "Rate"}},
       Seen::ObjectsOf},
      {"io_maximum_iops", "IOMaximumIOps"},
      {"io_maximum_bandwidth", "IOMaximumBandwidth"},
      {"cgroup_parent", "CgroupParent"},
      {"devices",
       "Devices",
       {{"path_on_host", "PathOnHost"},
        {"path_in_container", "PathInContainer"},
        {"cgroup_permissions", "CgroupPermissions"}},
       Seen::ObjectsOf},
      {"device_cgroup_rules", "DeviceCgroupRules"},
      {"device_requests",
       "DeviceRequests",
       {{"driver", "Driver"},
        {"count", "Count"},
        {"device_ids", "DeviceIDs"},
        {"capabilities", "Capabilities"},
        {"options", "Options"}},
       Seen::ObjectsOf},
      {"oom_kill_disable", "OomKillDisable"},
      {"init", "Init"},
      {"pids_limit", "PidsLimit"},
      {"ulimits",
       "Ulimits",
       {{"name", "Name"}, {"soft", "Soft"}, {"hard", "Hard"}},
       Seen::ObjectsOf},
      {"binds", "Binds"},
      {"volume_driver", "VolumeDriver"},
      {"volumes_from", "VolumesFrom"},
      {"container_id_file", "ContainerIDFile"},
      {"log_config", "LogConfig", {{"typ", "Type"}, {"config", "Config"}}, Seen::ObjectOf},
      {"restart_policy",
       "RestartPolicy",
       {{"maximum_retry_count", "MaximumRetryCount"}},
       Seen::ObjectOf},
      {"auto_remove", "AutoRemove"},
      {"dns", "Dns"},
      {"dns_options", "DnsOptions"},
      {"dns_search", "DnsSearch"},
      {"extra_hosts", "ExtraHosts"},
      {"links", "Links"},
      {"publish_all_ports", "PublishAllPorts"},
      {"cap_add", "CapAdd"},
      {"cap_drop", "CapDrop"},
      {"privileged", "Privileged"},
      {"readonly_rootfs", "ReadonlyRootfs"},
      {"security_opt", "SecurityOpt"},
      {"masked_paths", "MaskedPaths"},
      {"readonly_paths", "ReadonlyPaths"},
      {"ipc_mode", "IpcMode"},
      {"pid_mode", "PidMode"},
      {"uts_mode", "UTSMode"},
      {"userns_mode", "UsernsMode"},
      {"cgroupns_mode", "CgroupnsMode", {}, Seen::EnumText},
      {"isolation", "Isolation", {}, Seen::EnumText},
      {"console_size", "ConsoleSize"},
      {"group_add", "GroupAdd"},
      {"cgroup", "Cgroup"},
      {"oom_score_adj", "OomScoreAdj"},
      {"storage_opt", "StorageOpt"},
      {"tmpfs", "Tmpfs"},
      {"shm_size", "ShmSize"},
      {"sysctls", "Sysctls"},
      {"runtime", "Runtime"},
  };
  return fields;
}

// The Engine's text as an enum value name: upper case, "-" as "_", the empty text as EMPTY.
inline json enum_value(const json& text) {
  if (text.is_null()) return nullptr;
  std::string name = text.get<std::string>();
  if (name.empty()) return "EMPTY";
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return name;
}

inline json object_seen(const Seen& field, const json& record) {
  json out = json::object();
  for (const auto& [sub, member] : field.object) {
    out[sub] = record.contains(member) ? record[member] : json(nullptr);
  }
  return out;
}

// What `docker inspect`'s host configuration shows for each field, as the graph should answer it.
inline json seen_in(const json& host_config) {
  json out = json::object();
  for (const Seen& field : seen_fields()) {
    const json value = host_config.contains(field.member) ? host_config[field.member] : json();
    json& slot = out[field.field];
    if (value.is_null()) {
      slot = nullptr;
    } else if (field.how == Seen::EnumText) {
      slot = enum_value(value);
    } else if (field.how == Seen::ObjectOf) {
      slot = object_seen(field, value);
      if (field.member == std::string_view("RestartPolicy")) {
        slot["name"] = enum_value(value.contains("Name") ? value["Name"] : json());
      }
    } else if (field.how == Seen::ObjectsOf) {
      slot = json::array();
      for (const json& item : value) slot.push_back(object_seen(field, item));
    } else {
      slot = value;
    }
  }
  return out;
}

// A selection of every field, with every field of the objects they yield.
inline std::string all_fields_query() {
  std::string query = "{ hc { ";
  for (const Seen& field : seen_fields()) {
    query += field.field;
    if (field.member == std::string_view("RestartPolicy")) query += " { name";
    if (!field.object.empty()) {
      query += field.member == std::string_view("RestartPolicy") ? " " : " { ";
      for (const auto& [sub, member] : field.object) query += std::string(sub) + " ";
      query += "}";
    }
    query += " ";
  }
  return query + "} }";
}

}  // namespace zelkd::core::sys_graph::objects::docker::testdata
