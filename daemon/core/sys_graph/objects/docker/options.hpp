#pragma once
// The optional parameters of the engine requests the graph makes, as the GraphQL input objects
// ListContainersOptions, InspectContainerOptions and LogsOptions carry them: each field left out
// (or null) keeps the engine's or the client's default. Read from an argument's value, then mapped
// onto the request's query parameters in the order the engine is sent them.
//   auto opts = read_list_containers_options(ctx.args["opts"]);   // or the reader's message
//   auto params = to_params(*opts);   // all=false&size=false ...

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clients/docker_client.hpp"
#include "graphql/error.hpp"

namespace zelkd::core::sys_graph::objects::docker {

struct ListContainersOptions {
  std::optional<bool> all;
  std::optional<std::int32_t> limit;
  std::optional<bool> size;
  std::optional<std::map<std::string, std::vector<std::string>>> filters;
};

struct InspectContainerOptions {
  std::optional<bool> size;
};

struct LogsOptions {
  std::optional<bool> follow;
  std::optional<bool> stdout;
  std::optional<bool> stderr;
  std::optional<std::int32_t> since;
  std::optional<std::int32_t> until;
  std::optional<bool> timestamps;
  std::optional<std::string> tail;
};

// A GraphQL input value (as the engine hands it over) read into a record; the error is the text
// the field fails with ("Expected input type ...", "Failed to parse \"Int\": ...").
std::expected<ListContainersOptions, std::string> read_list_containers_options(
    const graphql::Json& value);
std::expected<InspectContainerOptions, std::string> read_inspect_container_options(
    const graphql::Json& value);
std::expected<LogsOptions, std::string> read_logs_options(const graphql::Json& value);

// The request parameters, in the order they are sent.
common::clients::QueryParams to_params(const ListContainersOptions& opts);
common::clients::QueryParams to_params(const InspectContainerOptions& opts);
common::clients::QueryParams to_params(const LogsOptions& opts);

// The argument `name` of a field's arguments: absent when missing or null, else read by `read`.
template <typename T, typename Read>
std::expected<std::optional<T>, std::string> optional_argument(const graphql::Json& args,
                                                               const char* name, Read read) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::optional<T>();
  auto value = read(*it);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace zelkd::core::sys_graph::objects::docker
