#pragma once
// For the Docker view's tests: a schema of the Docker types alone over an engine socket (a live
// engine's proxy or a scripted stand-in), with answers as JSON text. Where the container module has
// not registered "Container", a container here answers only `id` (its "Id").
//   DockerGraph graph(proxy.socket());
//   graph.query("{ docker { list_containers { id } } }");   // {"data":{...}} or with "errors"
//   graph.subscribe("subscription { docker_logs(container_name: \"x\") { __typename } }", 5);

#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/objects/docker/container/container.hpp"
#include "daemon/core/sys_graph/objects/docker/docker.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"
#include "graphql/execution.hpp"

namespace zelkd::core::sys_graph::objects::docker::testing {

inline common::sync::Runtime& runtime() {
  static common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 2});
  return rt;
}

class DockerGraph {
 public:
  // `descriptors`: the budget the requests and streams take from (none: the open-file limit's).
  explicit DockerGraph(const std::filesystem::path& socket,
                       std::shared_ptr<const DescriptorBudget> descriptors = nullptr) {
    // The engine is the one given, whatever the environment says.
    ::unsetenv("DOCKER_HOST");
    SysGraphPaths paths;
    paths.docker_socket = socket;
    data_ = SysGraphData::make(paths, std::move(descriptors));
    SchemaParts parts;
    register_docker_objects(parts);
    if (!parts.has_type("Container")) {
      parts.add_type("Container", "type Container {\n  id: String\n}");
      parts.resolve_sync("Container", "id", [](const graphql::ResolveContext& ctx) {
        const auto& record = ctx.parent_as<Container>().record();
        auto it = record.find("Id");
        return it == record.end() ? graphql::Resolved::null() : graphql::Resolved::leaf(*it);
      });
    }
    auto schema = parts.build(data_);
    if (!schema) throw std::logic_error("docker test schema: " + schema.error());
    schema_ = std::move(*schema);
  }

  const SysGraphData& data() const { return *data_; }
  const graphql::Schema& schema() const { return *schema_; }

  // The response as JSON text: {"data":...,"errors":[...]}.
  std::string query(std::string text) const {
    graphql::Request request;
    request.query = std::move(text);
    return runtime().block_on(graphql::execute(*schema_, std::move(request))).to_json().dump();
  }

  // At most `limit` responses of a subscription, each as JSON text.
  std::vector<std::string> subscribe(std::string text, int limit) const {
    return runtime().block_on([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      graphql::Request request;
      request.query = std::move(text);
      auto stream = graphql::execute_stream(*schema_, std::move(request));
      std::vector<std::string> out;
      while (static_cast<int>(out.size()) < limit) {
        auto item = co_await stream->next();
        if (!item) break;
        out.push_back(item->to_json().dump());
      }
      co_return out;
    }());
  }

 private:
  std::shared_ptr<const SysGraphData> data_;
  std::unique_ptr<graphql::Schema> schema_;
};

}  // namespace zelkd::core::sys_graph::objects::docker::testing
