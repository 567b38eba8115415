#include "daemon/core/sys_graph/objects/docker/container/container.hpp"

#include "daemon/core/sys_graph/objects/held_bytes.hpp"

namespace zelkd::core::sys_graph::objects::docker {

Container Container::summary(std::shared_ptr<const common::json::Value> record,
                             DockerHandle handle) {
  return Container(Form::Summary, std::move(record), std::move(handle));
}

Container Container::inspect(std::shared_ptr<const common::json::Value> record,
                             DockerHandle handle) {
  return Container(Form::Inspect, std::move(record), std::move(handle));
}

graphql::Resolved container_object(Container container) {
  return owned_object(std::move(container), "Container");
}

// The two record checks live with the container's GraphQL type (container_schema.cpp), which
// reads the same tables.

}  // namespace zelkd::core::sys_graph::objects::docker
