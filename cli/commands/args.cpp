#include "cli/commands/args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>

#include "common/objects/config/config.hpp"
#include "common/objects/config/endpoints.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/package.hpp"
#include "zelk/build_info.hpp"

namespace cli::commands {

namespace config = common::objects::config;

Args::Args()
    : config(config::kDefaultConfigPath),
      api_url(config::kDefaultApiBaseUrl),
      ws_url(config::kDefaultWsBaseUrl),
      package_index(common::zlm::kDefaultIndexDir) {}

void Args::map_config(const config::Config& file) {
  if (file.env) {
    if (file.env->api_url) api_url = *file.env->api_url;
    if (file.env->ws_url) ws_url = *file.env->ws_url;
    if (file.env->code_url) code_url = *file.env->code_url;
  }
  if (file.service) {
    if (file.service->socket) socket = *file.service->socket;
    if (file.service->user_socket) user_socket = *file.service->user_socket;
    if (file.service->package_index) package_index = *file.service->package_index;
  }
}

namespace {

// Subcommands that, given without any argument, show their own help instead of a parse error.
constexpr std::array<std::string_view, 6> kHelpWhenBare = {"add",   "remove", "get",
                                                           "start", "stop",   "restart"};

// Everything the subcommands can fill; the variant is built once the parse is done.
struct Fields {
  std::string blob_desc;
  std::string blob_id;
  std::string query;
  std::optional<std::string> key;
  bool cascade_delete = false;
  bool idempotent = false;
  bool delete_host = false;
};

struct Command {
  CLI::App* app;
  Commands (*make)(const Fields&);
};

void add_valued(CLI::App& app, const std::string& name, const std::string& value_name,
                std::string& field) {
  app.add_option(name, field)->type_name(value_name)->capture_default_str();
}

void add_flag(CLI::App& app, const std::string& name, bool& field) {
  app.add_flag(name, field)->disable_flag_override();
}

CLI::App* positional(CLI::App* sub, const std::string& name, std::string& field) {
  sub->add_option(name, field)->required()->type_name("");
  return sub;
}

std::vector<Command> build_command(CLI::App& app, Args& args, Fields& f) {
  app.name("zelk");
  app.set_version_flag("-V,--version", std::string("zelk ") + zelk::build_info::kVersion);
  app.require_subcommand(0, 1);
  add_valued(app, "--socket", "SOCKET", args.socket);
  add_valued(app, "--user-socket", "USER_SOCKET", args.user_socket);
  add_valued(app, "--config", "CONFIG", args.config);
  add_valued(app, "--api-url", "API_URL", args.api_url);
  add_valued(app, "--ws-url", "WS_URL", args.ws_url);
  add_valued(app, "--code-url", "CODE_URL", args.code_url);
  add_valued(app, "--package-index", "PACKAGE_INDEX", args.package_index);
  add_flag(app, "--no-map-config", args.no_map_config);

  std::vector<Command> commands;
  auto sub = [&](const char* name, Commands (*make)(const Fields&)) {
    CLI::App* s = app.add_subcommand(name);
    commands.push_back({s, make});
    return s;
  };
  sub("status", [](const Fields&) -> Commands { return Status{}; });
  auto* add = positional(
      sub("add", [](const Fields& x) -> Commands { return Add{x.blob_desc, x.cascade_delete}; }),
      "BLOB_DESC", f.blob_desc);
  add_flag(*add, "--cascade-delete", f.cascade_delete);
  positional(sub("remove", [](const Fields& x) -> Commands { return Remove{x.blob_id}; }),
             "BLOB_ID", f.blob_id);
  sub("list", [](const Fields&) -> Commands { return List{}; });
  positional(sub("get", [](const Fields& x) -> Commands { return Get{x.blob_id}; }), "BLOB_ID",
             f.blob_id);
  positional(sub("start", [](const Fields& x) -> Commands { return Start{x.blob_id}; }), "BLOB_ID",
             f.blob_id);
  auto* stop = positional(
      sub("stop", [](const Fields& x) -> Commands { return Stop{x.blob_id, x.idempotent}; }),
      "BLOB_ID", f.blob_id);
  add_flag(*stop, "--idempotent", f.idempotent);
  positional(sub("restart", [](const Fields& x) -> Commands { return Restart{x.blob_id}; }),
             "BLOB_ID", f.blob_id);
  sub("version", [](const Fields&) -> Commands { return Version{}; });
  sub("whoami", [](const Fields&) -> Commands { return Whoami{}; });
  positional(sub("install", [](const Fields& x) -> Commands { return Install{x.query}; }), "QUERY",
             f.query);
  sub("trace", [](const Fields&) -> Commands { return Trace{}; });
  auto* login = sub("login", [](const Fields& x) -> Commands { return Login{x.key}; });
  login->add_option("--key", f.key)->type_name("KEY");
  auto* logout = sub("logout", [](const Fields& x) -> Commands { return Logout{x.delete_host}; });
  add_flag(*logout, "--delete-host", f.delete_host);
  return commands;
}

// Where the subcommand stands: the first argument that is neither a global option nor its value.
std::optional<std::size_t> subcommand_position(const CLI::App& app,
                                               const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (!a.starts_with("-")) return i;
    const CLI::Option* o = app.get_option_no_throw(a);
    if (o != nullptr && o->get_expected_max() > 0) ++i;  // its value
  }
  return std::nullopt;
}

// The aliases rm, ls and i are accepted in place of their subcommand but not shown in the help, so
// they are turned into the subcommand's name before parsing rather than declared.
std::vector<std::string> with_aliases_resolved(const CLI::App& app,
                                               std::vector<std::string> arguments) {
  static const std::array<std::pair<std::string_view, std::string_view>, 3> kAliases = {
      {{"rm", "remove"}, {"ls", "list"}, {"i", "install"}}};
  if (auto at = subcommand_position(app, arguments)) {
    for (const auto& [alias, name] : kAliases) {
      if (arguments[*at] == alias) arguments[*at] = std::string(name);
    }
  }
  return arguments;
}

// "help" in the subcommand's place: the subcommand named after it ("" for none). More than one
// name is left to the parser, which refuses "help" as an unknown subcommand.
std::optional<std::string> help_topic(const CLI::App& app,
                                      const std::vector<std::string>& arguments) {
  const auto at = subcommand_position(app, arguments);
  if (!at || arguments[*at] != "help" || arguments.size() - *at > 2) return std::nullopt;
  return *at + 1 < arguments.size() ? arguments[*at + 1] : std::string();
}

// The subcommand named by the last argument, when it is one of those that show their help bare.
CLI::App* bare_help_subcommand(const CLI::App& app, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return nullptr;
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) {
    const bool bare_help = std::ranges::find(kHelpWhenBare, s->get_name()) != kHelpWhenBare.end();
    if (bare_help && s->check_name(arguments.back())) return const_cast<CLI::App*>(s);
  }
  return nullptr;
}

// CLI11 lets a flag take "=true"; the client's flags take no value at all.
void refuse_flag_values(const CLI::App& app, const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    const auto equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string::npos) continue;
    const std::string name = argument.substr(0, equals);
    auto is_flag = [&](const CLI::App& a) {
      const CLI::Option* o = a.get_option_no_throw(name);
      return o != nullptr && o->get_expected_max() == 0;
    };
    bool flag = is_flag(app);
    for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; }))
      flag = flag || is_flag(*s);
    if (flag) throw CLI::ArgumentMismatch::FlagOverride(name);
  }
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments) {
  Args args;
  Fields fields;
  CLI::App app;
  const auto commands = build_command(app, args, fields);
  if (arguments.empty()) return ParseExit{.status = 2, .out = {}, .err = app.help()};
  for (const auto& a : arguments) {
    if (!common::text::is_valid_utf8(a)) {
      return ParseExit{.status = 2,
                       .out = {},
                       .err =
                           "error: invalid UTF-8 in an argument\n"
                           "Run with --help for more information.\n"};
    }
  }
  const auto resolved = with_aliases_resolved(app, arguments);
  if (auto topic = help_topic(app, resolved)) {
    if (topic->empty()) return ParseExit{.status = 0, .out = app.help(), .err = {}};
    for (const auto& c : commands) {
      if (c.app->get_name() == *topic) return ParseExit{0, c.app->help(), {}};
    }
    return ParseExit{.status = 2, .out = {}, .err = "error: no subcommand '" + *topic + "'\n"};
  }
  // CLI11 takes the arguments in reverse order when given as a vector.
  std::vector<std::string> reversed(resolved.rbegin(), resolved.rend());
  try {
    refuse_flag_values(app, arguments);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // "stop" alone: the help of stop, as a usage error.
    if (CLI::App* bare = bare_help_subcommand(app, resolved);
        bare != nullptr && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      return ParseExit{.status = 2, .out = {}, .err = bare->help()};
    }
    std::ostringstream out;
    std::ostringstream err;
    app.exit(e, out, err);
    const bool asked = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
    return ParseExit{.status = asked ? 0 : 2, .out = out.str(), .err = err.str()};
  }
  for (const auto& c : commands) {
    if (c.app->parsed()) args.command = c.make(fields);
  }
  return args;
}

}  // namespace cli::commands
