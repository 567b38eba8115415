#include "daemon/init/args.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

#include "common/objects/config/endpoints.hpp"
#include "common/zlm/package.hpp"
#include "zelk/build_info.hpp"

namespace zelkd::init {

namespace config = common::objects::config;

Args::Args()
    : config(config::kDefaultConfigPath),
      api_base_url(config::kDefaultApiBaseUrl),
      ws_base_url(config::kDefaultWsBaseUrl),
      package_index(common::zlm::kDefaultIndexDir) {}

void Args::map_config(const config::Config& file) {
  if (file.env) {
    if (file.env->api_url) api_base_url = *file.env->api_url;
    if (file.env->ws_url) ws_base_url = *file.env->ws_url;
  }
  if (file.auth) key = file.auth->key;
  if (file.service) {
    const auto& s = *file.service;
    if (s.home) home = *s.home;
    if (s.socket) socket = *s.socket;
    if (s.user_socket) user_socket = *s.user_socket;
    if (s.bpf_fs) bpf_fs = *s.bpf_fs;
    if (s.btf_custom_path) btf_custom_path = *s.btf_custom_path;
    if (s.pid_file) pid_file = *s.pid_file;
    if (s.package_index) package_index = *s.package_index;
    if (s.enable_stats) enable_stats = *s.enable_stats;
    if (s.relaxed_maps) relaxed_maps = *s.relaxed_maps;
    if (s.debug) debug = *s.debug;
  }
}

namespace {

void add_valued(CLI::App& app, const std::string& name, const std::string& value_name,
                std::string& field) {
  app.add_option(name, field)->type_name(value_name)->capture_default_str();
}

void add_optional(CLI::App& app, const std::string& name, const std::string& value_name,
                  std::optional<std::string>& field) {
  app.add_option(name, field)->type_name(value_name);
}

void add_flag(CLI::App& app, const std::string& name, bool& field) {
  app.add_flag(name, field)->disable_flag_override();
}

void build_command(CLI::App& app, Args& args) {
  app.name("zelkd");
  app.set_version_flag("--version", std::string("zelkd ") + zelk::build_info::kVersion);
  add_valued(app, "--home", "HOME", args.home);
  add_valued(app, "--config", "CONFIG", args.config);
  add_valued(app, "--socket", "SOCKET", args.socket);
  add_valued(app, "--user-socket", "USER_SOCKET", args.user_socket);
  add_valued(app, "--pid-file", "PID_FILE", args.pid_file);
  add_valued(app, "--bpf-fs", "BPF_FS", args.bpf_fs);
  add_valued(app, "--package-index", "PACKAGE_INDEX", args.package_index);
  add_optional(app, "--btf-custom-path", "BTF_CUSTOM_PATH", args.btf_custom_path);
  add_valued(app, "--api-base-url", "API_BASE_URL", args.api_base_url);
  add_valued(app, "--ws-base-url", "WS_BASE_URL", args.ws_base_url);
  add_optional(app, "--key", "KEY", args.key);
  add_flag(app, "--enable-stats", args.enable_stats);
  add_flag(app, "--disable-transponder", args.disable_transponder);
  add_flag(app, "--no-splash", args.no_splash);
  add_flag(app, "--no-map-config", args.no_map_config);
  add_flag(app, "--dump-sym-tab", args.dump_sym_tab);
  add_flag(app, "--dump-sym-tab-tree", args.dump_sym_tab_tree);
  add_flag(app, "--dump-hex", args.dump_hex);
  add_flag(app, "--dump-dyn-obj", args.dump_dyn_obj);
  add_flag(app, "--dump-dyn-obj-json", args.dump_dyn_obj_json);
  add_flag(app, "--dump-btf", args.dump_btf);
  add_flag(app, "--dump-bpf-obj", args.dump_bpf_obj);
  add_flag(app, "--relaxed-maps", args.relaxed_maps);
  add_flag(app, "--debug", args.debug);
}

// CLI11 lets a flag take "=true"; the daemon's flags take no value at all.
void refuse_flag_values(const CLI::App& app, const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const auto equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option == nullptr || !argument.starts_with("--")) continue;
    const bool flag = option->get_expected_max() == 0;
    if (flag && equals != std::string::npos) throw CLI::ArgumentMismatch::FlagOverride(name);
    if (!flag && equals == std::string::npos) ++i;  // its value may look like an option
  }
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments) {
  Args args;
  CLI::App app;
  build_command(app, args);
  // CLI11 takes the arguments in reverse order when given as a vector.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    refuse_flag_values(app, arguments);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    app.exit(e, out, err);
    const bool asked = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
    return ParseExit{.status = asked ? 0 : 2, .out = out.str(), .err = err.str()};
  }
  return args;
}

}  // namespace zelkd::init
