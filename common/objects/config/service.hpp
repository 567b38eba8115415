#pragma once
// The "service" section of the configuration file: the daemon's paths and start-up switches (the
// sockets are read by the client too). Values are kept exactly as written; their users check them.

#include <optional>
#include <string>

namespace common::objects::config {

struct Service {
  std::optional<std::string> home;
  std::optional<std::string> socket;
  std::optional<std::string> user_socket;
  std::optional<std::string> bpf_fs;
  std::optional<std::string> btf_custom_path;
  std::optional<std::string> pid_file;
  std::optional<bool> enable_stats;
  std::optional<bool> relaxed_maps;
  std::optional<bool> debug;
  std::optional<std::string> package_index;

  bool operator==(const Service&) const = default;
};

}  // namespace common::objects::config
