#pragma once
// The client's command line: eight global options (long forms only) and the subcommands, parsed
// into `Args`; `map_config` lays the configuration file's "env" URLs and "service" sockets and
// package index over it.
//
//   auto parsed = cli::commands::parse_args({"--socket", "/run/s", "start", "happy_fox"});

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/objects/config/mapper.hpp"

namespace CLI {
class App;
}

namespace cli::commands {

inline constexpr const char* kDefaultSocket = "/run/zelk/zelkd.sock";
inline constexpr const char* kDefaultUserSocket = "/run/zelk/zelkd.user.sock";
inline constexpr const char* kDefaultCodeUrl = "https://app.zelk.io";

struct Status {};
struct Add {
  std::string blob_desc;
  bool cascade_delete = false;
};
struct Remove {
  std::string blob_id;
};
struct List {};
struct Get {
  std::string blob_id;
};
struct Start {
  std::string blob_id;
};
struct Stop {
  std::string blob_id;
  bool idempotent = false;
};
struct Restart {
  std::string blob_id;
};
struct Version {};
struct Whoami {};
struct Install {
  std::string query;
};
struct Trace {};
struct Login {
  std::optional<std::string> key;
};
struct Logout {
  bool delete_host = false;
};

using Commands = std::variant<Status, Add, Remove, List, Get, Start, Stop, Restart, Version, Whoami,
                              Install, Trace, Login, Logout>;

struct Args : common::objects::config::ConfigMapper {
  std::string socket = kDefaultSocket;
  std::string user_socket = kDefaultUserSocket;
  std::string config;
  std::string api_url;
  std::string ws_url;
  std::string code_url = kDefaultCodeUrl;
  // Where `install` puts packages: the daemon's own package index.
  std::string package_index;
  bool no_map_config = false;
  // `--config` was given: a file missing there is then worth a warning, as it is not at the
  // default path, which may rightly hold none.
  bool config_named = false;
  std::optional<Commands> command;

  Args();

  // Every "env" URL, "service" socket and "service" package index present in the file replaces the
  // option, command-line values included; nothing else of the file is used. Never fails.
  void map_config(const common::objects::config::Config& config) override;
};

// What the command line asked for when it is not a run: the text to print, where, and the status.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The arguments after the program name.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments);

// Calls `visit` with the command definition that `parse_args` reads the arguments against, so that
// a check can walk its options and subcommands.
void visit_command_definition(const std::function<void(const CLI::App&)>& visit);

}  // namespace cli::commands
