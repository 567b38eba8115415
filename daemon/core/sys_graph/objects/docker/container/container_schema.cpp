/*
 * Answers one GraphQL type from two shapes of container record, the short one of a container list
 * and the long one of an inspect call. One table lists the schema's fields, and two more say which
 * record member a field reads in each shape. Registration matches fields to both tables by name,
 * and the resolver picks the row by the container's form while a query runs. The same two tables
 * drive the record checks, so changing a row changes what is accepted as well as what is answered.
 * The stats field stands apart: its value is in neither shape and is asked of the Engine.
 */
#include "daemon/core/sys_graph/objects/docker/container/container_schema.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/sys_graph/objects/docker/container/container.hpp"
#include "daemon/core/sys_graph/objects/docker/container/container_config/container_config.hpp"
#include "daemon/core/sys_graph/objects/docker/container/driver_data.hpp"
#include "daemon/core/sys_graph/objects/docker/container/host_config/host_config.hpp"
#include "daemon/core/sys_graph/objects/docker/container/mount_point/mount_point.hpp"
#include "daemon/core/sys_graph/objects/docker/container/network_settings/network_settings.hpp"
#include "daemon/core/sys_graph/objects/docker/container/oci_descriptor/oci_descriptor.hpp"
#include "daemon/core/sys_graph/objects/docker/container/port/port.hpp"
#include "daemon/core/sys_graph/objects/docker/container/state/state.hpp"
#include "daemon/core/sys_graph/objects/docker/stats/stats.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

using graphql::ResolveContext;
using graphql::Resolved;

// The GraphQL type: every field answers from the row of its container's form (below).
constexpr Field kContainerFields[] = {
    {"id", "String",
     "\nThe ID of this container as a 128-bit (64-character) hexadecimal string (32 bytes).", "",
     Kind::External},
    {"names", "[String!]",
     "\nThe names associated with this container. Most containers have a single name,\nbut when "
     "using legacy \"links\", the container can have multiple names.\nFor historic reasons, names "
     "are prefixed with a forward-slash (/).",
     "", Kind::External},
    {"name", "String",
     "\nThe name associated with this container. May be prefixed with a slash (/).", "",
     Kind::External},
    {"image", "String",
     "\nThe name or ID of the image used to create the container. This reflects what was\n"
     "specified at creation and may be canonical, short, or an image ID/digest.",
     "", Kind::External},
    {"image_id", "String", "\nThe ID (digest) of the image that this container was created from.",
     "", Kind::External},
    {"image_manifest_descriptor", "OciDescriptor",
     "\nOCI descriptor of the platform-specific manifest of the image the\ncontainer was created "
     "from.\n\nOnly available if the daemon provides a multi-platform image store.",
     "", Kind::External},
    {"command", "String", "\nCommand to run when starting the container.", "", Kind::External},
    {"created", "Int", "\nDate and time at which the container was created as a Unix timestamp.",
     "", Kind::External},
    {"created_str", "String",
     "\nDate and time at which the container was created, formatted in RFC 3339 format with "
     "nano-seconds.",
     "", Kind::External},
    {"path", "String", "\nThe path to the command being run.", "", Kind::External},
    {"args", "[String!]", "\nThe arguments to the command being run.", "", Kind::External},
    {"ports", "[Port!]", "\nPort-mappings for the container.", "", Kind::External},
    {"size_rw", "Bytes",
     "\nThe size of files that have been created or changed by this container in bytes.\nThis "
     "field is omitted by default and only set when size is requested in the API request.",
     "", Kind::External},
    {"size_root_fs", "Bytes",
     "\nThe total size of all files in the read-only layers from the image used\nby the container "
     "in bytes.\n\nThese layers may be shared among containers. This field is omitted by default.",
     "", Kind::External},
    {"labels", "JSONObject", "\nUser-defined key/value metadata labels.", "", Kind::External},
    {"state", "ContainerStateStatusEnum",
     "\nThe state of this container (e.g., running, exited, paused).", "", Kind::External},
    {"state_full", "ContainerState", "\nThe current state of the container (e.g. running, exited).",
     "", Kind::External},
    {"status", "String", "\nAdditional human-readable status of this container (e.g., Exit 0).", "",
     Kind::External},
    {"host_config", "HostConfig", "\nHost configuration used for the container.", "",
     Kind::External},
    {"network_settings", "NetworkSettings", "\nNetwork settings associated with the container.", "",
     Kind::External},
    {"mounts", "[MountPoint!]", "\nList of mounts used by the container.", "", Kind::External},
    {"resolv_conf_path", "String",
     "\nLocation of the /etc/resolv.conf generated for the container on the host.", "",
     Kind::External},
    {"hostname_path", "String",
     "\nLocation of the /etc/hostname generated for the container on the host.", "",
     Kind::External},
    {"hosts_path", "String",
     "\nLocation of the /etc/hosts generated for the container on the host.", "", Kind::External},
    {"log_path", "String", "\nLocation of the file used to buffer the container's logs.", "",
     Kind::External},
    {"restart_count", "Int",
     "\nNumber of times the container was restarted since it was created or since the daemon was "
     "started.",
     "", Kind::External},
    {"driver", "String",
     "\nThe storage-driver used for the container's filesystem (e.g. overlay2).", "",
     Kind::External},
    {"platform", "String",
     "\nThe platform (OS) for which the container was created (e.g. linux or windows).", "",
     Kind::External},
    {"mount_label", "String", "\nSELinux mount label set for the container.", "", Kind::External},
    {"process_label", "String", "\nSELinux process label set for the container.", "",
     Kind::External},
    {"app_armor_profile", "String", "\nThe AppArmor profile set for the container.", "",
     Kind::External},
    {"exec_ids", "[String!]", "\nIDs of exec instances that are running in the container.", "",
     Kind::External},
    {"graph_driver", "DriverData", "\nFilesystem driver data used by the container.", "",
     Kind::External},
    {"config", "ContainerConfig", "\nConfiguration values for the container.", "", Kind::External},
    {"stats", "ContainerStats", "\nA snapshot of the current stats for the container.", "",
     Kind::External},
};
// The rows above name no record member, because this table gives only the schema's names, types,
// descriptions and order. Values come from the two record tables below, matched by field name, so
// a field added here without a row in either of them answers null for every container, unless it
// gets a resolver of its own as stats does.
constexpr ObjectTable kContainer{"Container", "\nA container from the Docker API.",
                                 kContainerFields};

// What a container list element carries, as the decoder reads it.
constexpr Field kSummaryRows[] = {
    {"id", "String", "", "Id", Kind::Text},
    {"names", "[String!]", "", "Names", Kind::TextList},
    {"image", "String", "", "Image", Kind::Text},
    {"image_id", "String", "", "ImageID", Kind::Text},
    {"image_manifest_descriptor", "OciDescriptor", "", "ImageManifestDescriptor", Kind::Object,
     &kOciDescriptor},
    {"command", "String", "", "Command", Kind::Text},
    {"created", "Int", "", "Created", Kind::I64},
    // Each entry is checked by `check_port`: the table's rules do not fit its "Type".
    {"ports", "[Port!]", "", "Ports", Kind::External},
    {"size_rw", "Bytes", "", "SizeRw", Kind::I64},
    {"size_root_fs", "Bytes", "", "SizeRootFs", Kind::I64},
    {"labels", "JSONObject", "", "Labels", Kind::TextMap},
    {"state", "ContainerStateStatusEnum", "", "State", Kind::Enum, nullptr, &kContainerStateStatus},
    {"status", "String", "", "Status", Kind::Text},
    // Two-form objects: their modules check and answer them in the summary's reduced form.
    {"host_config", "HostConfig", "", "HostConfig", Kind::External},
    {"network_settings", "NetworkSettings", "", "NetworkSettings", Kind::External},
    {"mounts", "[MountPoint!]", "", "Mounts", Kind::ObjectList, &kMountPoint},
};
// The name is not a GraphQL type. It is the text a refused record is reported with, as in
// "expected struct ContainerSummary".
constexpr ObjectTable kSummaryRecord{"ContainerSummary", "", kSummaryRows};

// What an inspect answer carries, as the decoder reads it.
constexpr Field kInspectRows[] = {
    {"id", "String", "", "Id", Kind::Text},
    {"name", "String", "", "Name", Kind::Text},
    {"image", "String", "", "Image", Kind::Text},
    {"image_manifest_descriptor", "OciDescriptor", "", "ImageManifestDescriptor", Kind::Object,
     &kOciDescriptor},
    {"created_str", "String", "", "Created", Kind::Text},
    {"path", "String", "", "Path", Kind::Text},
    {"args", "[String!]", "", "Args", Kind::TextList},
    {"state_full", "ContainerState", "", "State", Kind::Object, &kContainerState},
    {"size_rw", "Bytes", "", "SizeRw", Kind::I64},
    {"size_root_fs", "Bytes", "", "SizeRootFs", Kind::I64},
    {"mounts", "[MountPoint!]", "", "Mounts", Kind::ObjectList, &kMountPoint},
    {"resolv_conf_path", "String", "", "ResolvConfPath", Kind::Text},
    {"hostname_path", "String", "", "HostnamePath", Kind::Text},
    {"hosts_path", "String", "", "HostsPath", Kind::Text},
    {"log_path", "String", "", "LogPath", Kind::Text},
    {"restart_count", "Int", "", "RestartCount", Kind::I64},
    {"driver", "String", "", "Driver", Kind::Text},
    {"platform", "String", "", "Platform", Kind::Text},
    {"mount_label", "String", "", "MountLabel", Kind::Text},
    {"process_label", "String", "", "ProcessLabel", Kind::Text},
    {"app_armor_profile", "String", "", "AppArmorProfile", Kind::Text},
    {"exec_ids", "[String!]", "", "ExecIDs", Kind::TextList},
    {"host_config", "HostConfig", "", "HostConfig", Kind::External},
    {"network_settings", "NetworkSettings", "", "NetworkSettings", Kind::External},
    // "Data" may be null but not absent: `check_driver_data` adds that rule.
    {"graph_driver", "DriverData", "", "GraphDriver", Kind::Object, &kDriverData},
    {"config", "ContainerConfig", "", "Config", Kind::Object, &kContainerConfig},
};
// This form needs its own table because the same member can hold another type here. "State" is an
// object read by state_full, where the summary has a text read by state, and "Created" is a text
// read by created_str, where the summary has an integer read by created.
constexpr ObjectTable kInspectRecord{"ContainerInspectResponse", "", kInspectRows};

// Returns a pointer into the static tables, which is why the resolvers can keep it after
// registration ends. Null means that this form of record has no such field, and callers treat that
// as a normal case.
const Field* row_of(const ObjectTable& record, std::string_view field) {
  for (const Field& row : record.fields) {
    if (row.name == field) return &row;
  }
  return nullptr;
}

// The types a field leads to, entered in field order.
void register_types_of(SchemaParts& parts, std::string_view field) {
  // These five are settled before the tables are searched. The rows of ports, host_config and
  // network_settings are External and would fall to the default branch below, which registers
  // nothing, and stats has no row at all. The graph_driver row is an Object, but its type has a
  // registration function of its own.
  if (field == "ports") return register_port(parts);
  if (field == "graph_driver") return register_driver_data(parts);
  if (field == "host_config") return register_host_config(parts);
  if (field == "network_settings") return register_network_settings(parts);
  if (field == "stats") return register_container_stats(parts);
  // The first table that has the field decides, so a field found in both must lead to the same
  // type in both, as mounts does with kMountPoint. A field such as state_full has no summary row
  // and is settled by the inspect table.
  for (const ObjectTable* record : {&kSummaryRecord, &kInspectRecord}) {
    const Field* row = row_of(*record, field);
    if (row == nullptr) continue;
    switch (row->kind) {
      case Kind::Object:
      case Kind::ObjectList:
        return register_object(parts, *row->object);
      case Kind::Enum:
        return register_enum(parts, *row->enumeration);
      case Kind::TextMap:
        // Among the rows of both tables only labels is a TextMap, so this branch serves that field
        // alone.
        return parts.add_type(
            "JSONObject",
            "\"A scalar that can represent any JSON Object value.\"\nscalar JSONObject");
      // Text, text list and integer rows end here, since they name no object or enum table to
      // register.
      default:
        return;
    }
  }
}

// The rows the table does not answer itself: the summary's ports and the two-form objects, which
// are told the container's form.
Resolved external_of(const Node& record, const Field& row, RecordForm form) {
  // A record without the member is not an error here: the field answers null, whichever of the
  // three External fields it is.
  const Json* member = member_of(*record, row.member);
  if (member == nullptr) return Resolved::null();
  if (row.name == "network_settings") return network_settings_of(record, *member, form);
  if (row.name == "host_config") return host_config_of(record, *member, form);
  // Only ports is left at this point, because the other External rows of both tables have returned
  // above. A new External row needs its own branch before this line, or its member would be
  // answered as a list of ports.
  if (!member->is_array()) return Resolved::null();
  std::vector<Resolved> items;
  items.reserve(member->size());
  // Each entry is passed on together with the record it lies in, and the list keeps the record's
  // order.
  for (const Json& entry : *member) items.push_back(object_of(record, entry));
  return Resolved::list(std::move(items));
}

// A fresh one-shot sample of the container, asked for by its "Id". A failed request fails the
// container that holds the field; a stream that ends without a sample answers null.
boost::asio::awaitable<Resolved> stats_of(const ResolveContext& ctx) {
  const auto& container = ctx.parent_as<Container>();
  const Json* id = member_of(container.record(), "Id");
  if (id == nullptr || !id->is_string()) co_return Resolved::null();
  // The handle is held by value in the coroutine's frame, so it stays alive across the wait for
  // the sample.
  const DockerHandle handle = container.handle();
  if (!handle.client()) co_return Resolved::null();
  // The two options together ask for a single reading instead of a continuing series, so one call
  // to next is enough and the stream is dropped afterwards.
  auto stream =
      handle.stats(id->get<std::string>(), StatsOptions{.stream = false, .one_shot = true});
  auto first = co_await stream.next();
  // The result has two layers. The outer one is empty when the stream ended, which answers null,
  // and the inner one holds either a record or the error of a failed request.
  if (!first) co_return Resolved::null();
  if (!*first) co_return Resolved::parent_error(first->error().display());
  // The sample must pass its check before it is answered from. A failure is wrapped as a decoding
  // error, so it is reported in the same way as a failed request. Three dereferences reach the
  // JSON value to check, while two reach the holder that is moved into the answer below.
  if (auto ok = check_container_stats(***first); !ok) {
    co_return Resolved::parent_error(DockerError::json(ok.error()).display());
  }
  co_return container_stats_of(std::move(**first));
}

}  // namespace

void register_container(SchemaParts& parts) {
  // A second call does nothing, so other types that lead to a container can call this freely. The
  // type itself is entered before the types of its fields, which means that a field type leading
  // back here would stop at this test.
  if (parts.has_type(kContainer.name)) return;
  register_object(parts, kContainer);
  for (const Field& field : kContainer.fields) {
    register_types_of(parts, field.name);
    // This field needs the resolver that can wait, since it makes a request. It has no row in
    // either table, so the lookups below are skipped.
    if (field.name == "stats") {
      parts.resolve("Container", "stats", stats_of);
      continue;
    }
    // Both lookups are done once per field at registration. The resolver captures the two pointers
    // and only has to choose between them for each container.
    const Field* summary = row_of(kSummaryRecord, field.name);
    const Field* inspect = row_of(kInspectRecord, field.name);
    parts.resolve_sync(
        "Container", std::string(field.name), [summary, inspect](const ResolveContext& ctx) {
          const auto& container = ctx.parent_as<Container>();
          const Field* row = container.form() == Container::Form::Summary ? summary : inspect;
          // The container's form has no such member. For example, names has a summary row but no
          // inspect row, so an inspected container answers null for it.
          if (row == nullptr) return Resolved::null();
          const Node& record = container.shared_record();
          if (row->kind == Kind::External) {
            // The container's form is translated to the one the nested objects understand, so that
            // they too answer from the reduced or the full set of members.
            return external_of(record, *row,
                               container.form() == Container::Form::Summary ? RecordForm::Summary
                                                                            : RecordForm::Inspect);
          }
          return resolve_field(record, *row);
        });
  }
}

// The table check comes first and proves the record is an object with well-typed members. The
// members it leaves to others follow in a fixed order, and the first failure is returned, so a
// record with several faults names just one.
std::expected<void, std::string> check_container_summary(const common::json::Value& record) {
  if (auto ok = check_record(record, kSummaryRecord); !ok) return ok;
  // An absent member passes, here and in the checks below, because these members are optional in
  // both forms.
  if (const auto* ports = member_of(record, "Ports")) {
    if (!ports->is_array()) {
      return std::unexpected(common::json::invalid_type(*ports, "a sequence").display() +
                             " at `Ports`");
    }
    for (std::size_t i = 0; i < ports->size(); ++i) {
      // The index goes into the path, so a fault in the second entry is reported under `Ports[1]`.
      auto ok = check_port((*ports)[i], "Ports[" + std::to_string(i) + "]");
      if (!ok) return ok;
    }
  }
  if (const auto* host = member_of(record, "HostConfig")) {
    // The form tells the shared check which members to expect, and the last argument is the path
    // that its messages start from.
    if (auto ok = check_host_config(*host, RecordForm::Summary, "HostConfig"); !ok) return ok;
  }
  if (const auto* settings = member_of(record, "NetworkSettings")) {
    if (auto ok = check_network_settings(*settings, RecordForm::Summary, "NetworkSettings"); !ok)
      return ok;
  }
  return {};
}

// Works like the summary check but with the inspect table, the full form of the nested objects and
// no ports, which this form does not carry at its top level.
std::expected<void, std::string> check_container_inspect(const common::json::Value& record) {
  if (auto ok = check_record(record, kInspectRecord); !ok) return ok;
  // The table check has already dealt with the types inside this object. What is left is presence:
  // {"Name":"overlay2"} gets this far and is refused here for its missing `Data`.
  if (const auto* driver = member_of(record, "GraphDriver")) {
    if (auto ok = check_driver_data(*driver, "GraphDriver"); !ok) return ok;
  }
  if (const auto* host = member_of(record, "HostConfig")) {
    if (auto ok = check_host_config(*host, RecordForm::Inspect, "HostConfig"); !ok) return ok;
  }
  if (const auto* settings = member_of(record, "NetworkSettings")) {
    if (auto ok = check_network_settings(*settings, RecordForm::Inspect, "NetworkSettings"); !ok)
      return ok;
  }
  return {};
}

}  // namespace zelkd::core::sys_graph::objects::docker
