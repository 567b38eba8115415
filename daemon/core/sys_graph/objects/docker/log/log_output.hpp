#pragma once
// One frame of a container's log as the GraphQL union LogOutput: exactly one of the four message
// objects "stdin", "stdout", "stderr" and "console", each with the frame's text in `message`
// (lossy UTF-8, nothing trimmed).
//   LogOutput out = LogOutput::from_frame(std::move(frame));
//   graphql::Resolved item = out.resolved();   // an object of type "stdout", ...

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clients/docker_client.hpp"
#include "common/json/reader.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"
#include "graphql/schema.hpp"

namespace zelkd::core::sys_graph::objects::docker {

class LogOutput {
 public:
  // In the union's member order.
  enum class Alternative : std::uint8_t { Stdin, Stdout, Stderr, Console };

  // Takes the frame's payload: decoded as UTF-8 with each ill-formed part replaced by U+FFFD.
  static LogOutput from_frame(common::clients::LogFrame frame);

  const std::string& message() const;
  // The GraphQL member type's name: "stdin", "stdout", "stderr" or "console".
  std::string_view type_name() const;
  // The member object, typed, for the engine to resolve.
  graphql::Resolved resolved() const;

 private:
  friend struct LogOutputTestPeer;

  LogOutput(Alternative a, std::shared_ptr<const common::json::Value> record)
      : alternative_(a), record_(std::move(record)) {}
  Alternative alternative_;
  // {"message": text}: what the member's table reads.
  std::shared_ptr<const common::json::Value> record_;
};

// The four member objects (stdin, stdout, stderr, console) and then the union.
void register_log_output(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::docker
