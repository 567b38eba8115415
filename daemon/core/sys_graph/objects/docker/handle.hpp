#pragma once
// The Docker view's one way to the container engine: a shared reference to the daemon's single
// engine client and the four read-only requests the graph makes. Copying a handle copies the
// reference; every `Container` holds a copy so its own fields can reach the engine later. Each
// request holds one descriptor of the graph's budget while its connection is in use (a whole
// answer until it is read, a stream from its first pull until it is dropped or ends), taken
// before the request is sent: a request waits a bounded time for it; a stream that lives as long
// as a subscription takes it from the streams' share, and is one error item at once when that
// share has none free.
//   DockerHandle handle(client, budget);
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
#include "daemon/core/sys_graph/descriptor_budget.hpp"
#include "daemon/core/sys_graph/objects/docker/options.hpp"

namespace zelkd::core::sys_graph::objects::docker {

class Container;

using DockerClient = common::clients::DockerClient;
using DockerError = common::clients::DockerClientError;
using LogFrame = common::clients::LogFrame;
using LogSource = common::clients::LogSource;

// The statistics request's two switches; the callers choose them. A streamed one lives as long as
// its subscription.
struct StatsOptions {
  bool stream = false;
  bool one_shot = true;
};

// Where a request's descriptors come from: the requests' pool, waited for, or the streams' share,
// never waited for.
enum class DescriptorShare : std::uint8_t { Request, Stream };

// One decoded statistics record of the engine, kept whole.
using StatsRecord = std::shared_ptr<const common::json::Value>;

// The items of a statistics stream: records (checked as statistics records) or errors. A name the
// engine could not have is one error item and no request.
class StatsStream {
 public:
  StatsStream(common::clients::DockerJsonStream inner, std::shared_ptr<const DescriptorBudget> b,
              DescriptorShare share)
      : budget_(std::move(b)), share_(share), inner_(std::move(inner)) {}
  explicit StatsStream(DockerError refused) : refused_(std::move(refused)) {}
  boost::asio::awaitable<std::optional<std::expected<StatsRecord, DockerError>>> next();

 private:
  std::shared_ptr<const DescriptorBudget> budget_;
  DescriptorShare share_ = DescriptorShare::Request;
  std::optional<DescriptorLease> lease_;  // declared before the stream: given back after it
  std::optional<common::clients::DockerJsonStream> inner_;
  std::optional<DockerError> refused_;
};

// The items of a log stream: frames tagged with their source, or errors.
class LogStream {
 public:
  LogStream(common::clients::DockerLogStream inner, std::shared_ptr<const DescriptorBudget> b)
      : budget_(std::move(b)), inner_(std::move(inner)) {}
  explicit LogStream(DockerError refused) : refused_(std::move(refused)) {}
  boost::asio::awaitable<std::optional<std::expected<LogFrame, DockerError>>> next();

 private:
  std::shared_ptr<const DescriptorBudget> budget_;
  std::optional<DescriptorLease> lease_;
  std::optional<common::clients::DockerLogStream> inner_;
  std::optional<DockerError> refused_;
};

class DockerHandle {
 public:
  DockerHandle(std::shared_ptr<const DockerClient> client,
               std::shared_ptr<const DescriptorBudget> budget)
      : client_(std::move(client)), budget_(std::move(budget)) {}

  // GET /containers/json; one summary-form `Container` per element, in the engine's order.
  boost::asio::awaitable<std::expected<std::vector<Container>, DockerError>> list_containers(
      std::optional<ListContainersOptions> opts) const;
  // GET /containers/<name>/json as an inspect-form `Container`.
  boost::asio::awaitable<std::expected<Container, DockerError>> inspect_container(
      std::string name, std::optional<InspectContainerOptions> opts) const;
  // GET /containers/<name>/stats; sent at the stream's first pull. A streamed one's descriptor
  // comes from the streams' share.
  StatsStream stats(std::string name, std::optional<StatsOptions> opts) const;
  // GET /containers/<name>/logs; sent at the stream's first pull. Its descriptors come from the
  // streams' share.
  LogStream logs(std::string name, std::optional<LogsOptions> opts) const;

  const std::shared_ptr<const DockerClient>& client() const { return client_; }

 private:
  std::shared_ptr<const DockerClient> client_;
  std::shared_ptr<const DescriptorBudget> budget_;
};

}  // namespace zelkd::core::sys_graph::objects::docker
