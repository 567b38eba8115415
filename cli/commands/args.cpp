/*
 * Turns the client's command line into either a filled Args or a ParseExit that holds the exit
 * status and the texts to print. parse_args declares the options and subcommands on a CLI11 app
 * whose options write straight into an Args and a Fields, then resolves aliases and answers "help"
 * itself before CLI11 parses the rest. After a successful parse, the maker function of the parsed
 * subcommand builds the command variant from Fields. map_config is a separate step that lays a
 * configuration file's values over the result. Nothing here prints or ends the process.
 */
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

// These values also show up as defaults in the help, because add_valued captures what a field
// holds when its option is declared.
Args::Args()
    : config(config::kDefaultConfigPath),
      api_url(config::kDefaultApiBaseUrl),
      ws_url(config::kDefaultWsBaseUrl),
      package_index(common::zlm::kDefaultIndexDir) {}

// Only keys present in the file replace a field; an absent section or key leaves the option's
// value or the default. Since it overwrites without looking at how a field was set, calling it
// after parse_args is what makes the file win over the command line. It does not look at
// no_map_config either, so honouring that flag is up to the caller.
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
  // Shared by remove, get, start, stop and restart, which works because one command line can hold
  // at most one subcommand.
  std::string blob_id;
  std::string query;
  // Stays empty unless --key is given, which is how Login tells a key login from a one-time code.
  std::optional<std::string> key;
  bool cascade_delete = false;
  bool idempotent = false;
  bool delete_host = false;
};

// Ties a declared subcommand to the function that builds its variant. The app pointer is owned by
// the root CLI::App and is valid only as long as that lives. The maker is a plain function
// pointer, so its lambda can capture nothing and must take all it needs from Fields.
struct Command {
  CLI::App* app;
  Commands (*make)(const Fields&);
};

// CLI11 keeps a reference to the field and writes to it during the parse, so the field must
// outlive the app. Its default has to be in place before this call, as capture_default_str takes
// the help's default from it there and then.
void add_valued(CLI::App& app, const std::string& name, const std::string& value_name,
                std::string& field, const std::string& description) {
  app.add_option(name, field, description)->type_name(value_name)->capture_default_str();
}

void add_flag(CLI::App& app, const std::string& name, bool& field, const std::string& description) {
  // This makes CLI11 refuse a value such as "=false", but "=true" still passes; refuse_flag_values
  // catches that one.
  app.add_flag(name, field, description)->disable_flag_override();
}

// A name without dashes makes the option positional. Being required, it raises RequiredError when
// left out, which parse_args relies on to show a bare subcommand's help. The subcommand is
// returned so that flags can be added to it in the same expression.
CLI::App* positional(CLI::App* sub, const std::string& name, std::string& field,
                     const std::string& description) {
  sub->add_option(name, field, description)->required()->type_name("");
  return sub;
}

constexpr const char* kBlobId =
    "The BLOB: its id, its name, or a prefix of its id that only it has";

// Declares the whole command line on the app and returns one entry for each subcommand. The app
// holds references into args and f afterwards, so both must stay where they are until parsing is
// over.
std::vector<Command> build_command(CLI::App& app, Args& args, Fields& f) {
  // The parse gets a plain vector without a program name, so the name in the help has to be set
  // here.
  app.name("zelk");
  app.description("The client of zelkd, the zelk host agent's daemon.");
  app.footer(
      "Run 'zelk help SUBCOMMAND' (or 'zelk SUBCOMMAND --help') for a subcommand's arguments and "
      "flags. Subcommands marked (root) need root; the others work for any user.\n"
      "Exit status: 0 success, 1 the daemon or the system refused, 2 usage error, 3 the daemon "
      "could not be reached.");
  // CLI11 reports this flag by throwing a ParseError with the success code, so parse_args returns
  // it as status 0 with the text for standard output.
  app.set_version_flag("-V,--version", std::string("zelk ") + zelk::build_info::kVersion);
  // Zero is allowed, so a line with options alone parses and leaves args.command at its initial
  // value.
  app.require_subcommand(0, 1);
  add_valued(app, "--socket", "SOCKET", args.socket,
             "Path of the daemon's root socket (mode 0600, root only), used by the subcommands "
             "that change state");
  add_valued(app, "--user-socket", "USER_SOCKET", args.user_socket,
             "Path of the daemon's user socket, used by the subcommands that only read (status, "
             "get, whoami and list)");
  add_valued(
      app, "--config", "CONFIG", args.config,
      "Path of the configuration file (TOML); its [service] socket, user_socket and "
      "package_index and its [env] URLs win over these options. Optional at the default path");
  add_valued(app, "--api-url", "API_URL", args.api_url,
             "Base URL of the API server (https), which install asks for packages and login "
             "--key and logout --delete-host call");
  add_valued(app, "--ws-url", "WS_URL", args.ws_url,
             "Base URL of the gateway (wss), to which login without --key sends its one-time code");
  add_valued(app, "--code-url", "CODE_URL", args.code_url,
             "Base URL of the login web site, whose address login without --key prints");
  add_valued(app, "--package-index", "PACKAGE_INDEX", args.package_index,
             "Directory into which install puts packages: the package index of the daemon this "
             "client talks to");
  add_flag(app, "--no-map-config", args.no_map_config,
           "Read the configuration file, but let none of its keys replace an option");

  std::vector<Command> commands;
  // Declares a subcommand and records its maker together. One added to the app without this would
  // parse, yet parse_args would find no entry to build its command from.
  auto sub = [&](const char* name, const char* description, Commands (*make)(const Fields&)) {
    CLI::App* s = app.add_subcommand(name, description);
    commands.push_back({s, make});
    return s;
  };
  sub("status", "Check that the daemon answers",
      [](const Fields&) -> Commands { return Status{}; });
  auto* add = positional(
      sub("add", "Add a package directory as a BLOB, stopped until 'zelk start' (root)",
          [](const Fields& x) -> Commands { return Add{x.blob_desc, x.cascade_delete}; }),
      "BLOB_DESC", f.blob_desc,
      "Path of the package: its directory, which holds the ZELK file, or that file");
  add_flag(*add, "--cascade-delete", f.cascade_delete,
           "Removing the BLOB later also deletes its package directory");
  positional(sub("remove",
                 "Remove a stopped BLOB; one that install added goes with its package files (root)",
                 [](const Fields& x) -> Commands { return Remove{x.blob_id}; }),
             "BLOB_ID", f.blob_id, kBlobId);
  sub("list", "Show every BLOB with its id, name, object file and status",
      [](const Fields&) -> Commands { return List{}; });
  positional(sub("get", "Show one BLOB with its bindings, programs and maps, as JSON",
                 [](const Fields& x) -> Commands { return Get{x.blob_id}; }),
             "BLOB_ID", f.blob_id, kBlobId);
  positional(
      sub("start",
          "Load and attach a BLOB's programs; a failed launch shows as Failure in list (root)",
          [](const Fields& x) -> Commands { return Start{x.blob_id}; }),
      "BLOB_ID", f.blob_id, kBlobId);
  auto* stop =
      positional(sub("stop", "Detach and unload a BLOB's programs and maps (root)",
                     [](const Fields& x) -> Commands { return Stop{x.blob_id, x.idempotent}; }),
                 "BLOB_ID", f.blob_id, kBlobId);
  add_flag(*stop, "--idempotent", f.idempotent, "Succeed also when the BLOB is not running");
  positional(sub("restart", "Stop a BLOB, then start it again (root)",
                 [](const Fields& x) -> Commands { return Restart{x.blob_id}; }),
             "BLOB_ID", f.blob_id, kBlobId);
  sub("version", "Show this build's profile, id, version and release",
      [](const Fields&) -> Commands { return Version{}; });
  sub("whoami", "Show the host's identity (user and host id), or that it has none",
      [](const Fields&) -> Commands { return Whoami{}; });
  positional(sub("install",
                 "Download a package from the registry into the package index and add it as a "
                 "BLOB; log in first (root). Example: zelk install @net/tcp-trace",
                 [](const Fields& x) -> Commands { return Install{x.query}; }),
             "QUERY", f.query,
             "The package to install: @AUTHOR/NAME (for example @net/tcp-trace), or NAME for a "
             "package without author");
  sub("trace",
      "Copy the kernel's trace pipe (bpf_printk output) to standard output until Ctrl-C; "
      "needs no daemon (root)",
      [](const Fields&) -> Commands { return Trace{}; });
  auto* login = sub("login",
                    "Give the host an identity, with a login key or a one-time code; needed by "
                    "install and the gateway link (root)",
                    [](const Fields& x) -> Commands { return Login{x.key}; });
  // Not required and without a captured default, so that a login without a key remains a valid
  // command line.
  login
      ->add_option("--key", f.key,
                   "A login key from the API server; without it, a one-time code is shown as a "
                   "URL and a QR code")
      ->type_name("KEY");
  auto* logout = sub("logout", "Remove the host's identity from the daemon (root)",
                     [](const Fields& x) -> Commands { return Logout{x.delete_host}; });
  add_flag(*logout, "--delete-host", f.delete_host,
           "First delete the host at the API server, with the identity's token");
  return commands;
}

// Where the subcommand stands: the first argument that is neither a global option nor its value.
std::optional<std::size_t> subcommand_position(const CLI::App& app,
                                               const std::vector<std::string>& arguments) {
  // For "--socket /s ls" the option takes one value, so index 1 is skipped and the answer is 2.
  // For "--socket=/s ls" the lookup of the whole text finds no option, nothing is skipped, and the
  // answer is 1.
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
      // Only the subcommand's place is rewritten, so in "rm ls" the first word becomes "remove"
      // while "ls" stays as the BLOB's name.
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
  // "help get" leaves two arguments from the position on and yields "get"; "help get x" leaves
  // three and goes to the parser. In "get help" the position holds "get", so "help" is an ordinary
  // argument.
  if (!at || arguments[*at] != "help" || arguments.size() - *at > 2) return std::nullopt;
  return *at + 1 < arguments.size() ? arguments[*at + 1] : std::string();
}

// The subcommand named by the last argument, when it is one of those that show their help bare.
CLI::App* bare_help_subcommand(const CLI::App& app, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return nullptr;
  // The overload with a filter goes through the declared subcommands; without one, CLI11 lists
  // only those already parsed, which after a failed parse is not dependable.
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) {
    const bool bare_help = std::ranges::find(kHelpWhenBare, s->get_name()) != kHelpWhenBare.end();
    // Just the last argument counts: "stop" matches, while "stop --idempotent" does not and gets
    // the parser's usual error.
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
    // An option that takes at most zero values is a flag. "--idempotent=true" is therefore
    // refused, while "--config=a=b" is cut at the first "=" and passes, since --config takes a
    // value.
    auto is_flag = [&](const CLI::App& a) {
      const CLI::Option* o = a.get_option_no_throw(name);
      return o != nullptr && o->get_expected_max() == 0;
    };
    bool flag = is_flag(app);
    // Each subcommand is searched, not just the one in use, because this runs before the parse has
    // settled which that is.
    for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; }))
      flag = flag || is_flag(*s);
    if (flag) throw CLI::ArgumentMismatch::FlagOverride(name);
  }
}

}  // namespace

// Returns Args when there is a command line to act on, otherwise a ParseExit for the caller to
// print and exit with. Help that was asked for goes to out with status 0; usage errors go to err
// with status 2.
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
  // Aliases are resolved before parsing because CLI11 does not know them; the later bare-help
  // lookup uses the resolved list too, so "rm" alone shows the help of remove.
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
    // Inside the try block so that its exception becomes a usage error like CLI11's own. Coming
    // before the parse, it wins over a --help on the same line.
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
    // Despite its name, exit only writes the message to the two streams and returns a code. That
    // code is dropped, and CLI11's various error codes all become 2 below.
    app.exit(e, out, err);
    const bool asked = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
    return ParseExit{.status = asked ? 0 : 2, .out = out.str(), .err = err.str()};
  }
  for (const auto& c : commands) {
    // Makers run only now, since they copy values out of Fields that the parse has just filled.
    if (c.app->parsed()) args.command = c.make(fields);
  }
  // Counting the option tells a path that was given from the default, even when the given path
  // equals the default.
  args.config_named = app.get_option("--config")->count() > 0;
  return args;
}

// Lends the visitor the same definition that parse_args uses, without parsing anything. The app
// and the fields its options refer to are locals, so the visitor must not keep the reference after
// it returns.
void visit_command_definition(const std::function<void(const CLI::App&)>& visit) {
  Args args;
  Fields fields;
  CLI::App app;
  build_command(app, args, fields);
  visit(app);
}

}  // namespace cli::commands
