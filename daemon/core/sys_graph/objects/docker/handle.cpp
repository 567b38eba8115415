#include "daemon/core/sys_graph/objects/docker/handle.hpp"

#include "daemon/core/sys_graph/objects/docker/container/container.hpp"
#include "daemon/core/sys_graph/objects/docker/stats/stats.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

using boost::asio::awaitable;
using common::clients::container_path;
using common::clients::QueryParams;

template <typename T>
std::optional<QueryParams> params_of(const std::optional<T>& opts) {
  if (!opts) return std::nullopt;
  return to_params(*opts);
}

// A log stream whose answer does not say its framing inspects the container while its own
// connection is held: two descriptors, taken together.
constexpr std::size_t kLogStreamDescriptors = 2;

}  // namespace

awaitable<std::optional<std::expected<StatsRecord, DockerError>>> StatsStream::next() {
  if (refused_) {
    auto e = std::exchange(refused_, std::nullopt);
    if (!e) co_return std::nullopt;
    co_return std::unexpected(std::move(*e));
  }
  if (!inner_) co_return std::nullopt;
  if (!lease_) lease_ = co_await budget_->take(1);
  auto item = co_await inner_->next();
  if (!item) co_return std::nullopt;
  if (!*item) co_return std::unexpected(std::move(item->error()));
  if (auto ok = check_container_stats(**item); !ok) {
    co_return std::unexpected(DockerError::json(std::move(ok.error())));
  }
  co_return std::make_shared<const common::json::Value>(std::move(**item));
}

awaitable<std::expected<std::vector<Container>, DockerError>> DockerHandle::list_containers(
    std::optional<ListContainersOptions> opts) const {
  auto client = client_;
  auto budget = budget_;
  auto lease = co_await budget->take(1);
  auto answer = co_await client->get_json("/containers/json", params_of(opts));
  lease = {};
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->is_array()) {
    co_return std::unexpected(DockerError::json(common::json::invalid_type(*answer, "a sequence")));
  }
  std::vector<Container> out;
  out.reserve(answer->size());
  for (auto& element : *answer) {
    if (auto ok = check_container_summary(element); !ok) {
      co_return std::unexpected(DockerError::json(std::move(ok.error())));
    }
    out.push_back(
        Container::summary(std::make_shared<const common::json::Value>(std::move(element)), *this));
  }
  co_return out;
}

awaitable<std::expected<Container, DockerError>> DockerHandle::inspect_container(
    std::string name, std::optional<InspectContainerOptions> opts) const {
  auto client = client_;
  auto budget = budget_;
  auto path = container_path(name, "/json");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto lease = co_await budget->take(1);
  auto answer = co_await client->get_json(std::move(*path), params_of(opts));
  lease = {};
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto ok = check_container_inspect(*answer); !ok) {
    co_return std::unexpected(DockerError::json(std::move(ok.error())));
  }
  co_return Container::inspect(std::make_shared<const common::json::Value>(std::move(*answer)),
                               *this);
}

StatsStream DockerHandle::stats(std::string name, std::optional<StatsOptions> opts) const {
  auto path = container_path(name, "/stats");
  if (!path) return StatsStream(std::move(path.error()));
  std::optional<QueryParams> params;
  if (opts) {
    params = QueryParams{{"stream", opts->stream ? "true" : "false"},
                         {"one-shot", opts->one_shot ? "true" : "false"}};
  }
  return StatsStream(client_->json_stream(std::move(*path), std::move(params)), budget_);
}

LogStream DockerHandle::logs(std::string name, std::optional<LogsOptions> opts) const {
  auto path = container_path(name, "/logs");
  if (!path) return LogStream(std::move(path.error()));
  // Asked only when the answer cannot tell its framing by itself.
  auto inspection = container_path(name, "/json");
  return LogStream(client_->log_stream(std::move(*path), params_of(opts),
                                       inspection ? std::move(*inspection) : std::string()),
                   budget_);
}

awaitable<std::optional<std::expected<LogFrame, DockerError>>> LogStream::next() {
  if (refused_) {
    auto e = std::exchange(refused_, std::nullopt);
    if (!e) co_return std::nullopt;
    co_return std::unexpected(std::move(*e));
  }
  if (!inner_) co_return std::nullopt;
  if (!lease_) lease_ = co_await budget_->take(kLogStreamDescriptors);
  co_return co_await inner_->next();
}

}  // namespace zelkd::core::sys_graph::objects::docker
