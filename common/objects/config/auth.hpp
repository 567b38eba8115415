#pragma once
// The "auth" section of the configuration file: the auth key with which the daemon provisions its
// identity when none is stored yet.

#include <optional>
#include <string>

namespace common::objects::config {

struct Auth {
  std::optional<std::string> key;

  bool operator==(const Auth&) const = default;
};

}  // namespace common::objects::config
