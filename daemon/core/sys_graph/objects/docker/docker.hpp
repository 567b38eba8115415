#pragma once
// The Docker view's entry objects. `Docker<op::Query>` is the GraphQL object "Docker" that the
// query root's `docker` field makes per resolution: list, inspect and a one-shot statistics
// sample. `Docker<op::Subscription>` opens the streams behind `docker_stats` and `docker_logs`.
// `DockerSample` is the item of the `docker` subscription: list and inspect anew at every tick.
//   Docker<op::Query> docker(DockerHandle(client, graph_data(ctx).descriptors));
//   auto first = co_await docker.stats("web");   // null when the engine sent nothing

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/sys_graph/objects/docker/container/container.hpp"
#include "daemon/core/sys_graph/objects/docker/handle.hpp"
#include "daemon/core/sys_graph/roots/op.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph::objects::docker {

template <typename Op>
class Docker;

// What the query object and the sample share: the two container requests.
class ContainerRequests {
 public:
  explicit ContainerRequests(DockerHandle handle) : handle_(std::move(handle)) {}

  boost::asio::awaitable<std::expected<std::vector<Container>, DockerError>> list_containers(
      std::optional<ListContainersOptions> opts) const {
    return handle_.list_containers(std::move(opts));
  }
  boost::asio::awaitable<std::expected<Container, DockerError>> inspect_container(
      std::string name, std::optional<InspectContainerOptions> opts) const {
    return handle_.inspect_container(std::move(name), std::move(opts));
  }
  const DockerHandle& handle() const { return handle_; }

 private:
  DockerHandle handle_;
};

template <>
class Docker<op::Query> : public ContainerRequests {
 public:
  using ContainerRequests::ContainerRequests;
  // The first item of a one-shot statistics request (stream=false, one-shot=true), read no
  // further; nothing when the engine ended the answer without a record.
  boost::asio::awaitable<std::expected<std::optional<StatsRecord>, DockerError>> stats(
      std::string name) const;
};

template <>
class Docker<op::Subscription> {
 public:
  explicit Docker(DockerHandle handle) : handle_(std::move(handle)) {}
  // The records the engine keeps pushing (stream=true, one-shot=false).
  StatsStream stats(std::string name) const;
  // The log frames, with the options as given (none: no query at all).
  LogStream logs(std::string name, std::optional<LogsOptions> opts) const;

 private:
  DockerHandle handle_;
};

class DockerSample : public ContainerRequests {
 public:
  using ContainerRequests::ContainerRequests;
};

// The Docker types ("Docker", "DockerSample", the options, "LogOutput" and its members) and the
// root fields `docker` (query and subscription) and `docker_logs`. "Container" is registered by
// the container module.
void register_docker_objects(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::docker
