#pragma once
// One container as the engine described it: an element of the container list (summary form) or an
// inspect answer (inspect form), kept whole as the engine's JSON, with a copy of the Docker handle
// so the container's own fields can ask the engine more. The GraphQL fields are read-only views
// into the record.
//   auto c = Container::summary(record, handle);
//   const auto& id = c.record()["Id"];

#include <expected>
#include <memory>
#include <string>

#include "common/json/reader.hpp"
#include "daemon/core/sys_graph/objects/docker/handle.hpp"
#include "graphql/schema.hpp"

namespace zelkd::core::sys_graph::objects::docker {

class Container {
 public:
  enum class Form { Summary, Inspect };

  static Container summary(std::shared_ptr<const common::json::Value> record, DockerHandle handle);
  static Container inspect(std::shared_ptr<const common::json::Value> record, DockerHandle handle);

  Form form() const { return form_; }
  const common::json::Value& record() const { return *record_; }
  const std::shared_ptr<const common::json::Value>& shared_record() const { return record_; }
  const DockerHandle& handle() const { return handle_; }

 private:
  Container(Form form, std::shared_ptr<const common::json::Value> record, DockerHandle handle)
      : form_(form), record_(std::move(record)), handle_(std::move(handle)) {}

  Form form_;
  std::shared_ptr<const common::json::Value> record_;
  DockerHandle handle_;
};

// The GraphQL value of a container: resolvers of "Container" fields see it as
// `ctx.parent_as<Container>()`.
graphql::Resolved container_object(Container container);

// What the decoder asks of a container list element and of an inspect answer before it makes a
// `Container` of it; the error is the decoder's message ("Failed to deserialize JSON: " is put in
// front by the caller).
std::expected<void, std::string> check_container_summary(const common::json::Value& record);
std::expected<void, std::string> check_container_inspect(const common::json::Value& record);

}  // namespace zelkd::core::sys_graph::objects::docker
