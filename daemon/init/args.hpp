#pragma once
// zelkd's settings: every long option with its default, parsed into one `Args` record at the start
// of the process, then overlaid with the configuration file's keys by `map_config`.
//
//   auto parsed = parse_args(argc, argv);   // Args, or the exit status of --help/--version/error

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/objects/config/mapper.hpp"

namespace CLI {
class App;
}

namespace zelkd::init {

inline constexpr const char* kDefaultHome = "/var/lib/zelk";
inline constexpr const char* kDefaultSocket = "/run/zelk/zelkd.sock";
inline constexpr const char* kDefaultUserSocket = "/run/zelk/zelkd.user.sock";
inline constexpr const char* kDefaultPidFile = "/run/zelk/zelkd.pid";
inline constexpr const char* kDefaultBpfFs = "/sys/fs/bpf";

struct Args : common::objects::config::ConfigMapper {
  std::string home = kDefaultHome;
  std::string config;
  std::string socket = kDefaultSocket;
  std::string user_socket = kDefaultUserSocket;
  std::string pid_file = kDefaultPidFile;
  std::string bpf_fs = kDefaultBpfFs;
  std::optional<std::string> btf_custom_path;
  std::string api_base_url;
  std::string ws_base_url;
  // Where installs put packages, and what the start-up's repair looks at: one daemon's alone.
  std::string package_index;
  // How long a mount that holds package directories may give no answer before a package read
  // there counts as held up.
  std::uint32_t package_read_deadline_ms = 5000;
  std::optional<std::string> key;
  bool enable_stats = false;
  bool disable_transponder = false;
  bool no_splash = false;
  bool no_map_config = false;
  // `--config` was given: a file missing there is then worth a warning, as it is not at the
  // default path, which may rightly hold none.
  bool config_named = false;
  bool dump_sym_tab = false;
  bool dump_sym_tab_tree = false;
  bool dump_hex = false;
  bool dump_dyn_obj = false;
  bool dump_dyn_obj_json = false;
  bool dump_btf = false;
  bool dump_bpf_obj = false;
  bool relaxed_maps = false;
  bool debug = false;

  Args();

  // Keys present in the file win over the command line; a false boolean switches a flag off and
  // an "auth" section without "key" clears the key. Never fails.
  void map_config(const common::objects::config::Config& config) override;
};

// What the command line asked for when it is not a run: the text to print, where, and the status.
struct ParseExit {
  int status = 0;
  std::string out;  // standard output (help, version)
  std::string err;  // standard error (usage errors)
};

// Parses the arguments after the program name as zelkd's command line.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments);

// Calls `visit` with the command definition that `parse_args` reads the arguments against, so that
// a check can walk its options.
void visit_command_definition(const std::function<void(const CLI::App&)>& visit);

}  // namespace zelkd::init
