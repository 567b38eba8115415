/*
 * Turns the command line into an `Args` record, or into the text and status of a run that ends at
 * once, and overlays the configuration file on that record. `build_command` is the one definition
 * of the options, shared by `parse_args` and `visit_command_definition`. It binds options to the
 * fields of an `Args` by reference, so that record must stay in place while the `CLI::App` is
 * parsing. Settings build up in a fixed order: defaults at construction, then `parse_args`, then
 * `map_config`, each step replacing what an earlier one set.
 */
#include "daemon/init/args.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <system_error>

#include "common/objects/config/endpoints.hpp"
#include "common/zlm/package.hpp"
#include "zelk/build_info.hpp"

namespace zelkd::init {

namespace config = common::objects::config;

// These defaults come from constants of the shared headers; the class's own initialisers set the
// rest. They must be in place before `build_command` runs, which copies the field values into the
// help text.
Args::Args()
    : config(config::kDefaultConfigPath),
      api_base_url(config::kDefaultApiBaseUrl),
      ws_base_url(config::kDefaultWsBaseUrl),
      package_index(common::zlm::kDefaultIndexDir) {}

// A field changes only when its section and key are both present, except for the auth key.
// `no_map_config` is not looked at here, so the caller decides whether to make this call.
void Args::map_config(const config::Config& file) {
  if (file.env) {
    if (file.env->api_url) api_base_url = *file.env->api_url;
    if (file.env->ws_url) ws_base_url = *file.env->ws_url;
  }
  // Unlike the other keys, the inner optional is assigned without testing it first, which is how a
  // section without a key empties a field that `--key` had filled.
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
    // The condition tests presence, not truth: `enable_stats = false` passes it and overwrites a
    // true set by the command line.
    if (s.enable_stats) enable_stats = *s.enable_stats;
    if (s.relaxed_maps) relaxed_maps = *s.relaxed_maps;
    if (s.debug) debug = *s.debug;
  }
}

namespace {

// `capture_default_str` reads `field` during this call, so the field must already hold its
// default; a later change would not reach the help text.
void add_valued(CLI::App& app, const std::string& name, const std::string& value_name,
                std::string& field, const std::string& description) {
  app.add_option(name, field, description)->type_name(value_name)->capture_default_str();
}

// No default is captured here, as an unset optional has none to show: the field stays `nullopt`
// when the option is left out.
void add_optional(CLI::App& app, const std::string& name, const std::string& value_name,
                  std::optional<std::string>& field, const std::string& description) {
  app.add_option(name, field, description)->type_name(value_name);
}

// Disabling the override makes CLI11 refuse `=false`, but `=true` still passes it;
// `refuse_flag_values` covers that case.
void add_flag(CLI::App& app, const std::string& name, bool& field, const std::string& description) {
  app.add_flag(name, field, description)->disable_flag_override();
}

// Registration leaves the fields as they are; they are filled when `app.parse` runs.
void build_command(CLI::App& app, Args& args) {
  app.name("zelkd");
  app.description(
      "The zelk host agent's daemon (runs as root): loads eBPF packages, serves the local API on "
      "two Unix sockets and links the host to the gateway.");
  app.footer(
      "Keys of the configuration file win over these options unless --no-map-config is given. "
      "Exit status: 0 after a graceful shutdown (SIGTERM, SIGINT, SIGQUIT, SIGHUP), 1 on a "
      "failure, 2 on a usage error.");
  // CLI11 answers a version or help request by throwing from the parse with a success code, so
  // both arrive in the handler of `parse_args`.
  app.set_version_flag("--version", std::string("zelkd ") + zelk::build_info::kVersion);
  add_valued(app, "--home", "HOME", args.home,
             "Directory of the daemon's state: BLOB records (blobs/) and the host's identity "
             "(whoami/); made, root's alone, when missing");
  add_valued(app, "--config", "CONFIG", args.config,
             "Path of the configuration file (TOML), read once at start-up. Optional at the "
             "default path");
  add_valued(app, "--socket", "SOCKET", args.socket,
             "Path of the root socket (mode 0600, uid 0 only), for the routes that change state");
  add_valued(app, "--user-socket", "USER_SOCKET", args.user_socket,
             "Path of the user socket (mode 0666), for the reading routes");
  add_valued(app, "--pid-file", "PID_FILE", args.pid_file,
             "Path of the PID file, locked while the daemon runs; taken before the configuration "
             "file is read, so only this option moves it");
  add_valued(app, "--bpf-fs", "BPF_FS", args.bpf_fs,
             "Mount point of the BPF file system, under which programs and maps are pinned");
  add_valued(app, "--package-index", "PACKAGE_INDEX", args.package_index,
             "Directory of the packages installed from the registry; one daemon's alone");
  // Registered directly because the field is a number and needs a range check. The upper bound of
  // 3600000 fits its 32 bits.
  app.add_option("--package-read-deadline-ms", args.package_read_deadline_ms,
                 "How long (1 to 3600000 ms) a mount holding package directories may go without "
                 "answering anything before a read of a package there counts as held up; a read "
                 "that waits its turn behind answered reads of its mount, or a removal's walk "
                 "that keeps getting answers, is waited for")
      ->type_name("MS")
      ->check(
          [](const std::string& value) {
            std::uint64_t ms = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            // The whole text must be a number: `250` passes, `250ms` stops at the `m`, `0` is
            // below the range, and an empty or overflowing text sets `ec`.
            const bool ok = ec == std::errc() && end == value.data() + value.size() && ms >= 1 &&
                            ms <= 3'600'000;
            // CLI11 reads an empty string from a check as acceptance and other text as the error
            // message.
            return ok ? std::string() : "Value " + value + " not in range 1 to 3600000";
          },
          "")
      ->capture_default_str();
  add_optional(app, "--btf-custom-path", "BTF_CUSTOM_PATH", args.btf_custom_path,
               "BTF file used instead of the kernel's own (/sys/kernel/btf/vmlinux), for a "
               "kernel built without BTF");
  add_valued(app, "--api-base-url", "API_BASE_URL", args.api_base_url,
             "Base URL of the API server (https): identity tokens and package downloads");
  add_valued(app, "--ws-base-url", "WS_BASE_URL", args.ws_base_url,
             "Base URL of the gateway (wss), linked to once the host has an identity");
  add_optional(app, "--key", "KEY", args.key,
               "Login key that gives the host an identity at start-up when none is stored");
  add_flag(app, "--enable-stats", args.enable_stats,
           "Collect BPF run-time statistics from start-up (they cost every program run a little)");
  add_flag(app, "--disable-transponder", args.disable_transponder,
           "Open no link to the gateway, even with an identity");
  add_flag(app, "--no-splash", args.no_splash, "Print no start-up banner on standard output");
  add_flag(app, "--no-map-config", args.no_map_config,
           "Read the configuration file, but let none of its keys replace an option");
  add_flag(app, "--dump-sym-tab", args.dump_sym_tab,
           "Log the flat symbol table of each bound map when a BLOB starts (debugging)");
  add_flag(app, "--dump-sym-tab-tree", args.dump_sym_tab_tree,
           "Log the symbol tree of each bound map when a BLOB starts (debugging)");
  add_flag(app, "--dump-hex", args.dump_hex,
           "Log the bytes of every ring-buffer record in hex (debugging; one line per record)");
  add_flag(app, "--dump-dyn-obj", args.dump_dyn_obj,
           "Log every decoded ring-buffer record as a tree, one line per field");
  add_flag(app, "--dump-dyn-obj-json", args.dump_dyn_obj_json,
           "Log every decoded ring-buffer record as one line of JSON");
  add_flag(app, "--dump-btf", args.dump_btf,
           "Log the BTF types of a BLOB's object file when it starts (debugging)");
  add_flag(app, "--dump-bpf-obj", args.dump_bpf_obj,
           "Log the programs and maps of a BLOB's object file when it starts (debugging)");
  add_flag(app, "--relaxed-maps", args.relaxed_maps,
           "Open BPF objects with libbpf's relaxed maps: map definitions with fields it does not "
           "know are accepted");
  add_flag(app, "--debug", args.debug,
           "Log at debug level, and have libbpf pass on its debug messages");
}

// CLI11 lets a flag take "=true"; the daemon's flags take no value at all.
void refuse_flag_values(const CLI::App& app, const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const auto equals = argument.find('=');
    // Without an `=`, `equals` is `npos` and the whole argument is kept; `--debug=true` gives
    // `--debug`.
    const std::string name = argument.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(name);
    // Unknown names and arguments without two leading dashes are left for `app.parse` to judge.
    if (option == nullptr || !argument.starts_with("--")) continue;
    const bool flag = option->get_expected_max() == 0;
    if (flag && equals != std::string::npos) throw CLI::ArgumentMismatch::FlagOverride(name);
    // In `--home --debug=true` the second argument is the value of `--home`, so it is stepped over
    // and not refused. `--home=/h` carries its value and skips nothing.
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
    // This throws a `ParseError` as well, so it has to stay inside the `try`. Running before the
    // parse, it refuses `--debug=true` even next to `--help`.
    refuse_flag_values(app, arguments);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    app.exit(e, out, err);
    // CLI11 has separate codes for its kinds of error; they all become 2, the usage status
    // promised in the footer.
    const bool asked = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
    return ParseExit{.status = asked ? 0 : 2, .out = out.str(), .err = err.str()};
  }
  // Counting occurrences, not comparing paths, makes `--config` with the default path count as
  // named too.
  args.config_named = app.get_option("--config")->count() > 0;
  return args;
}

// The app and its `Args` are locals, so `visit` must not keep references to the app or its options
// after it returns.
void visit_command_definition(const std::function<void(const CLI::App&)>& visit) {
  Args args;
  CLI::App app;
  build_command(app, args);
  visit(app);
}

}  // namespace zelkd::init
