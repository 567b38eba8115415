#pragma once
// The Docker view's one way to the container engine: a shared reference to the daemon's single
// engine client and the four read-only requests the graph makes. Copying a handle copies the
// reference; every `Container` holds a copy so its own fields can reach the engine later.
//   DockerHandle handle(client);
//   auto containers = co_await handle.list_containers(ListContainersOptions{.all = true});
//   auto stats = handle.stats("web", StatsOptions{.stream = false, .one_shot = true});
//   while (auto item = co_await stats.next()) { ... }

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clients/docker_client.hpp"
#include "daemon/core/sys_graph/objects/docker/options.hpp"

namespace zelkd::core::sys_graph::objects::docker {

class Container;

using DockerClient = common::clients::DockerClient;
using DockerError = common::clients::DockerClientError;
using LogFrame = common::clients::LogFrame;
using LogSource = common::clients::LogSource;

// The statistics request's two switches; the callers choose them.
struct StatsOptions {
  bool stream = false;
  bool one_shot = true;
};

// One decoded statistics record of the engine, kept whole.
using StatsRecord = std::shared_ptr<const common::json::Value>;

// The items of a statistics stream: records (checked as statistics records) or errors. A name the
// engine could not have is one error item and no request.
class StatsStream {
 public:
  explicit StatsStream(common::clients::DockerJsonStream inner) : inner_(std::move(inner)) {}
  explicit StatsStream(DockerError refused) : refused_(std::move(refused)) {}
  boost::asio::awaitable<std::optional<std::expected<StatsRecord, DockerError>>> next();

 private:
  std::optional<common::clients::DockerJsonStream> inner_;
  std::optional<DockerError> refused_;
};

// The items of a log stream: frames tagged with their source, or errors.
class LogStream {
 public:
  explicit LogStream(common::clients::DockerLogStream inner) : inner_(std::move(inner)) {}
  explicit LogStream(DockerError refused) : refused_(std::move(refused)) {}
  boost::asio::awaitable<std::optional<std::expected<LogFrame, DockerError>>> next();

 private:
  std::optional<common::clients::DockerLogStream> inner_;
  std::optional<DockerError> refused_;
};

class DockerHandle {
 public:
  explicit DockerHandle(std::shared_ptr<const DockerClient> client) : client_(std::move(client)) {}

  // GET /containers/json; one summary-form `Container` per element, in the engine's order.
  boost::asio::awaitable<std::expected<std::vector<Container>, DockerError>> list_containers(
      std::optional<ListContainersOptions> opts) const;
  // GET /containers/<name>/json as an inspect-form `Container`.
  boost::asio::awaitable<std::expected<Container, DockerError>> inspect_container(
      std::string name, std::optional<InspectContainerOptions> opts) const;
  // GET /containers/<name>/stats; sent at the stream's first pull.
  StatsStream stats(std::string name, std::optional<StatsOptions> opts) const;
  // GET /containers/<name>/logs; sent at the stream's first pull.
  LogStream logs(std::string name, std::optional<LogsOptions> opts) const;

  const std::shared_ptr<const DockerClient>& client() const { return client_; }

 private:
  std::shared_ptr<const DockerClient> client_;
};

}  // namespace zelkd::core::sys_graph::objects::docker
