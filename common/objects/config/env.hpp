#pragma once
// The "env" section of the configuration file: base URLs of the remote services. Each key is
// optional; a present one overrides the matching command-line option of the program that reads it.

#include <optional>
#include <string>

namespace common::objects::config {

struct Env {
  std::optional<std::string> api_url;   // API server
  std::optional<std::string> ws_url;    // web-socket gateway
  std::optional<std::string> code_url;  // login web site

  bool operator==(const Env&) const = default;
};

}  // namespace common::objects::config
