/*
 * Turns Engine JSON text into GraphQL answers with no Engine at hand, and compares such answers
 * with the record they came from. A probe maker parses and checks the text and fills one part of a
 * Probe; `answer` passes that to `run`, which builds a schema around it, executes the query on the
 * shared runtime and hands back plain JSON. A text that fails to parse or to pass its check
 * travels as the error side of an expected and comes out of `answer` as a string. The remaining
 * helpers rebuild from the Engine's record the values the graph should give, with an absent member
 * counted as null.
 */
#pragma once
// A small schema for the container types' tests: a probe root that answers containers of either
// form, a host configuration's mounts and a port map, each decoded and checked as the Engine client
// does before anything is answered.
//   auto got = answer(inspect_probe(text), "inspect { id config { env } }");

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/objects/docker/container/container.hpp"
#include "daemon/core/sys_graph/objects/docker/container/container_schema.hpp"
#include "daemon/core/sys_graph/objects/docker/container/mount/mount.hpp"
#include "daemon/core/sys_graph/objects/docker/container/port/binding.hpp"
#include "graphql/execution.hpp"

namespace zelkd::core::sys_graph::objects::docker::probe {

// Made at the first call and kept until the process ends. The function is inline, so its static is
// one object however many test sources include this header, and they share its single worker
// thread.
inline common::sync::Runtime& runtime() {
  static common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  return rt;
}

// What the probe root answers: containers of either form, a host configuration's mounts and a
// port map, each decoded and checked as the Engine client does before anything is answered.
struct Probe {
  // Summaries that point into one parsed array, which their nodes keep alive. An unfilled list is
  // empty and so answers [], whereas the three records below are null when unfilled and answer
  // null.
  std::vector<Container> list;
  std::shared_ptr<const Json> inspect;
  std::shared_ptr<const Json> mounts;
  std::shared_ptr<const Json> bindings;
};

// The record goes behind a shared pointer to const because nodes and containers refer to parts of
// it and need the whole to outlive them. Callers can tell this failure by its "parse: " prefix,
// where a failed check starts with "decode: ".
inline std::expected<std::shared_ptr<const Json>, std::string> decode(const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return std::unexpected("parse: " + parsed.error().display());
  return std::make_shared<const Json>(std::move(*parsed));
}

// Stops at the first entry that fails its check, so a single bad summary yields an error and no
// partial list. An empty array passes and gives an empty list.
inline std::expected<Probe, std::string> list_probe(const std::string& text) {
  auto record = decode(text);
  if (!record) return std::unexpected(record.error());
  if (!(*record)->is_array()) return std::unexpected("not an array");
  Probe probe;
  for (const Json& entry : **record) {
    if (auto ok = check_container_summary(entry); !ok) {
      return std::unexpected("decode: " + ok.error());
    }
    // The node pairs the owner of the whole array with the address of one entry, so no entry is
    // copied. The handle has neither client nor descriptor budget: these containers are for
    // answering from their record, not for requests to the Engine.
    probe.list.push_back(Container::summary(Node(*record, &entry), DockerHandle(nullptr, nullptr)));
  }
  return probe;
}

inline std::expected<Probe, std::string> inspect_probe(const std::string& text) {
  auto record = decode(text);
  if (!record) return std::unexpected(record.error());
  // The check has to pass before the record is stored, since the resolvers in `run` read it
  // without checking again.
  if (auto ok = check_container_inspect(**record); !ok) {
    return std::unexpected("decode: " + ok.error());
  }
  Probe probe;
  probe.inspect = *record;
  return probe;
}

inline std::expected<Probe, std::string> mounts_probe(const std::string& text) {
  auto record = decode(text);
  if (!record) return std::unexpected(record.error());
  // The text is the list itself, not an object that holds one: the resolver walks the record's own
  // elements. This row describes that bare value to the checker, with kMount as the shape of the
  // elements.
  const Field row{"mounts", "[Mount!]", "", "Mounts", Kind::ObjectList, &kMount};
  if (auto ok = check_member(**record, row); !ok) return std::unexpected("decode: " + ok.error());
  Probe probe;
  probe.mounts = *record;
  return probe;
}

inline std::expected<Probe, std::string> bindings_probe(const std::string& text) {
  auto record = decode(text);
  if (!record) return std::unexpected(record.error());
  // Here too the text is the bare map, handed whole to port_bindings_of later. "Ports" is merely
  // the name passed along to the check.
  if (auto ok = check_port_map(**record, "Ports"); !ok) {
    return std::unexpected("decode: " + ok.error());
  }
  Probe probe;
  probe.bindings = *record;
  return probe;
}

// Builds a new schema at every call, so calls share nothing but the runtime. A schema that does
// not build comes back as {"schema": <error>}, which makes the comparison in the test fail with
// the reason in view.
inline nlohmann::json run(const Probe& probe, const std::string& query) {
  SchemaParts parts;
  // The Probe type below names Container, Mount and PortBinding, so their types have to be
  // registered for the schema to build.
  register_container(parts);
  register_port_binding(parts);
  register_object(parts, kMount);
  parts.add_type("Probe",
                 "type Probe {\n  list: [Container!]\n  inspect: Container\n  mounts: [Mount!]\n"
                 "  bindings: [PortBinding!]\n}");
  parts.resolve_sync("Probe", "list", [](const graphql::ResolveContext& ctx) {
    std::vector<graphql::Resolved> items;
    // The parent is const and the answer needs an owner of its own, so each container is copied;
    // the record underneath stays shared through its node.
    for (const Container& c : ctx.parent_as<Probe>().list) {
      items.push_back(graphql::Resolved::object(std::make_shared<const Container>(c)));
    }
    return graphql::Resolved::list(std::move(items));
  });
  parts.resolve_sync("Probe", "inspect", [](const graphql::ResolveContext& ctx) {
    const auto& record = ctx.parent_as<Probe>().inspect;
    // A probe made from another kind of text leaves this record null. Answering null, instead of
    // following the pointer, lets one Probe type serve all four makers.
    if (!record) return graphql::Resolved::null();
    return graphql::Resolved::object(std::make_shared<const Container>(
        Container::inspect(record, DockerHandle(nullptr, nullptr))));
  });
  parts.resolve_sync("Probe", "mounts", [](const graphql::ResolveContext& ctx) {
    const auto& record = ctx.parent_as<Probe>().mounts;
    if (!record) return graphql::Resolved::null();
    std::vector<graphql::Resolved> items;
    // `record` goes along with each element so that the object made from it keeps the whole list
    // alive.
    for (const Json& mount : *record) items.push_back(object_of(record, mount));
    return graphql::Resolved::list(std::move(items));
  });
  parts.resolve_sync("Probe", "bindings", [](const graphql::ResolveContext& ctx) {
    const auto& record = ctx.parent_as<Probe>().bindings;
    return record ? port_bindings_of(*record) : graphql::Resolved::null();
  });
  // A copy with shared ownership: the resolver captures the pointer by value and the root object
  // holds it too, so neither depends on the caller's reference.
  auto shared = std::make_shared<const Probe>(probe);
  parts.query_field(
      QueryField::Docker, "probe: Probe!",
      [shared](const graphql::ResolveContext&) -> boost::asio::awaitable<graphql::Resolved> {
        co_return graphql::Resolved::object(shared);
      });
  // The context is empty because no resolver defined here asks for graph data.
  auto schema = parts.build(std::any{});
  if (!schema) return {{"schema", schema.error()}};
  graphql::Request request;
  request.query = query;
  auto response = runtime().block_on(graphql::execute(**schema, std::move(request)));
  // Written out and parsed again so that tests get a plain nlohmann value, whatever JSON type the
  // response uses.
  return nlohmann::json::parse(response.to_json().dump());
}

// The probe's answer to `{ probe { <selection> } }`, or the decoding error as text.
inline nlohmann::json answer(const std::expected<Probe, std::string>& probe,
                             const std::string& selection) {
  if (!probe) return probe.error();
  return run(*probe, "{ probe { " + selection + " } }");
}

// Makes an absent member and an explicit null the same, as a GraphQL answer shows null for both:
// {"Id":"a"} asked for "Name" gives null. `find` also returns the end for a record that is not an
// object, so a null record is fine here.
inline nlohmann::json engine_member(const nlohmann::json& record, const char* member) {
  auto it = record.find(member);
  return it == record.end() ? nlohmann::json() : *it;
}

inline std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Has to select the same eight names that mount_points_of writes, as whole mount objects are
// compared and a key on one side alone makes them differ.
inline constexpr const char* kMountPointSelection =
    "mounts { typ name source destination driver mode rw propagation }";

inline nlohmann::json mount_points_of(const nlohmann::json& engine_mounts) {
  // A null list stays null and does not become [], so the two remain distinct in a comparison.
  if (engine_mounts.is_null()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : engine_mounts) {
    // The type is the one value that is changed, since the graph writes it as an upper-case name:
    // {"Type":"bind"} is expected as "BIND". The other members pass through as they are.
    out.push_back({{"typ", m.contains("Type") ? nlohmann::json(upper(m["Type"])) : nullptr},
                   {"name", engine_member(m, "Name")},
                   {"source", engine_member(m, "Source")},
                   {"destination", engine_member(m, "Destination")},
                   {"driver", engine_member(m, "Driver")},
                   {"mode", engine_member(m, "Mode")},
                   {"rw", engine_member(m, "RW")},
                   {"propagation", engine_member(m, "Propagation")}});
  }
  return out;
}

// Mount points in destination order: the Engine lists a container's mounts in no fixed order
// from one answer to the next.
inline nlohmann::json by_destination(nlohmann::json mounts) {
  // A null answer has nothing to sort and is returned untouched, which leaves the comparison to
  // tell null from a list.
  if (!mounts.is_array()) return mounts;
  // Comparing the dumped text gives an order for null as well as for strings. A string's dump
  // opens with a quotation mark, which sorts before the n of null. Both sides are dumped alike, so
  // equal lists end up in equal order.
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) {
    return a["destination"].dump() < b["destination"].dump();
  });
  return mounts;
}

// Every field of an inspected container selected by `kInspectSelection`, against the inspect
// record `want` as the Engine (or `docker inspect`) writes it; `skip` names fields whose members
// change between two looks at a live container (health checks come and go as exec instances).
inline constexpr const char* kInspectSelection =
    "id name image created_str path args size_rw size_root_fs resolv_conf_path hostname_path "
    "hosts_path log_path restart_count driver platform mount_label process_label "
    "app_armor_profile exec_ids image_manifest_descriptor { digest } "
    "mounts { typ name source destination driver mode rw propagation } "
    "graph_driver { name data } config { hostname domainname user attach_stdin attach_stdout "
    "attach_stderr exposed_ports tty open_stdin stdin_once env cmd healthcheck { test interval "
    "timeout retries start_period start_interval } args_escaped image volumes working_dir "
    "entrypoint network_disabled mac_address on_build labels stop_signal stop_timeout shell }";

// Uses EXPECT checks throughout, so one run reports all the fields that differ and not just the
// first. `skip` applies to the table right below; mounts, graph driver and configuration are
// compared regardless.
inline void expect_inspect_fields(const nlohmann::json& have, const nlohmann::json& want,
                                  std::initializer_list<std::string_view> skip = {}) {
  const std::pair<const char*, const char*> same[] = {
      {"id", "Id"},
      {"name", "Name"},
      {"image", "Image"},
      {"created_str", "Created"},
      {"path", "Path"},
      {"args", "Args"},
      {"size_rw", "SizeRw"},
      {"size_root_fs", "SizeRootFs"},
      {"resolv_conf_path", "ResolvConfPath"},
      {"hostname_path", "HostnamePath"},
      {"hosts_path", "HostsPath"},
      {"log_path", "LogPath"},
      {"restart_count", "RestartCount"},
      {"driver", "Driver"},
      {"platform", "Platform"},
      {"mount_label", "MountLabel"},
      {"process_label", "ProcessLabel"},
      {"app_armor_profile", "AppArmorProfile"},
      {"exec_ids", "ExecIDs"},
      {"image_manifest_descriptor", "ImageManifestDescriptor"},
  };
  for (const auto& [field, member] : same) {
    // The comparison with a string_view is by content, not by address. The names to skip are the
    // graph's, such as "exec_ids", not the Engine's "ExecIDs".
    if (std::find(skip.begin(), skip.end(), field) != skip.end()) continue;
    EXPECT_EQ(have[field], engine_member(want, member)) << field;
  }
  EXPECT_EQ(by_destination(have["mounts"]), by_destination(mount_points_of(want["Mounts"])));
  // These are read with the const subscript, which requires the key to exist. So `want` must
  // contain Mounts, GraphDriver with Name and Data, and Config, while members in the tables may be
  // absent.
  EXPECT_EQ(have["graph_driver"]["name"], want["GraphDriver"]["Name"]);
  EXPECT_EQ(have["graph_driver"]["data"], want["GraphDriver"]["Data"]);
  const auto& config = want["Config"];
  const std::pair<const char*, const char*> config_same[] = {
      {"hostname", "Hostname"},
      {"domainname", "Domainname"},
      {"user", "User"},
      {"attach_stdin", "AttachStdin"},
      {"attach_stdout", "AttachStdout"},
      {"attach_stderr", "AttachStderr"},
      {"exposed_ports", "ExposedPorts"},
      {"tty", "Tty"},
      {"open_stdin", "OpenStdin"},
      {"stdin_once", "StdinOnce"},
      {"env", "Env"},
      {"cmd", "Cmd"},
      {"args_escaped", "ArgsEscaped"},
      {"image", "Image"},
      {"volumes", "Volumes"},
      {"working_dir", "WorkingDir"},
      {"entrypoint", "Entrypoint"},
      {"network_disabled", "NetworkDisabled"},
      {"mac_address", "MacAddress"},
      {"on_build", "OnBuild"},
      {"labels", "Labels"},
      {"stop_signal", "StopSignal"},
      {"stop_timeout", "StopTimeout"},
      {"shell", "Shell"},
  };
  for (const auto& [field, member] : config_same) {
    EXPECT_EQ(have["config"][field], engine_member(config, member)) << field;
  }
  // A container without a health check must give a null object in the graph, not an object full of
  // nulls, hence the separate branch.
  const auto health = engine_member(config, "Healthcheck");
  if (health.is_null()) {
    EXPECT_TRUE(have["config"]["healthcheck"].is_null());
  } else {
    // The durations are compared as the very numbers the Engine writes, so a change of unit in the
    // graph would show here.
    const std::pair<const char*, const char*> health_same[] = {{"test", "Test"},
                                                               {"interval", "Interval"},
                                                               {"timeout", "Timeout"},
                                                               {"retries", "Retries"},
                                                               {"start_period", "StartPeriod"},
                                                               {"start_interval", "StartInterval"}};
    for (const auto& [field, member] : health_same) {
      EXPECT_EQ(have["config"]["healthcheck"][field], engine_member(health, member)) << field;
    }
  }
}

}  // namespace zelkd::core::sys_graph::objects::docker::probe
