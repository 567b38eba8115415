#include "daemon/core/sys_graph/objects/docker/container/container.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

std::expected<void, std::string> check_object(const common::json::Value& record,
                                              const char* what) {
  if (record.is_object()) return {};
  return std::unexpected(common::json::invalid_type(record, what).message);
}

}  // namespace

Container Container::summary(std::shared_ptr<const common::json::Value> record,
                             DockerHandle handle) {
  return Container(Form::Summary, std::move(record), std::move(handle));
}

Container Container::inspect(std::shared_ptr<const common::json::Value> record,
                             DockerHandle handle) {
  return Container(Form::Inspect, std::move(record), std::move(handle));
}

graphql::Resolved container_object(Container container) {
  return graphql::Resolved::object(std::make_shared<const Container>(std::move(container)),
                                   "Container");
}

std::expected<void, std::string> check_container_summary(const common::json::Value& record) {
  return check_object(record, "struct ContainerSummary");
}

std::expected<void, std::string> check_container_inspect(const common::json::Value& record) {
  return check_object(record, "struct ContainerInspectResponse");
}

}  // namespace zelkd::core::sys_graph::objects::docker
