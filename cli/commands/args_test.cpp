/*
 * Feeds literal argument lists to `parse_args` and checks which side of its result comes back: an
 * `Args` for a run, or a `ParseExit` for help, the version or a usage error. `describe` flattens
 * the parsed subcommand into one line, so that a table row can state it as text. The help tests
 * read the printed page and the command definition behind it. The last test parses a fixed command
 * line first and then lays a piece of TOML over it with `map_config`, the same order a real run
 * uses.
 */
#include "cli/commands/args.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/objects/config/config.hpp"
#include "tests/support/undescribed.hpp"

namespace cli::commands {
namespace {

// A compact text of what was parsed, so a table can state it.
std::string describe(const Commands& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Each branch reads members that only its own type has, so the choice must be made at
        // compile time; a plain `if` would not compile for the other types. The final `else` takes
        // whatever is left, which today is `Trace` alone, so a new alternative of `Commands` needs
        // its own branch or it would be described as "trace".
        if constexpr (std::is_same_v<T, Add>)
          return "add " + v.blob_desc + (v.cascade_delete ? " cascade" : "");
        else if constexpr (std::is_same_v<T, Remove>)
          return "remove " + v.blob_id;
        else if constexpr (std::is_same_v<T, Get>)
          return "get " + v.blob_id;
        else if constexpr (std::is_same_v<T, Start>)
          return "start " + v.blob_id;
        else if constexpr (std::is_same_v<T, Stop>)
          return "stop " + v.blob_id + (v.idempotent ? " idempotent" : "");
        else if constexpr (std::is_same_v<T, Restart>)
          return "restart " + v.blob_id;
        else if constexpr (std::is_same_v<T, Install>)
          return "install " + v.query;
        else if constexpr (std::is_same_v<T, Login>)
          return "login " + v.key.value_or("-");
        else if constexpr (std::is_same_v<T, Logout>)
          return std::string("logout") + (v.delete_host ? " delete" : "");
        else if constexpr (std::is_same_v<T, Status>)
          return "status";
        else if constexpr (std::is_same_v<T, List>)
          return "list";
        else if constexpr (std::is_same_v<T, Version>)
          return "version";
        else if constexpr (std::is_same_v<T, Whoami>)
          return "whoami";
        else
          return "trace";
      },
      c);
}

TEST(ParseArgs, SubcommandsAliasesAndGlobalOptions) {
  struct Case {
    std::vector<std::string> argv;
    std::string command;  // "" when none
    // A row that leaves these two out expects the defaults, so every row also checks that
    // unrelated arguments do not disturb them. The fields are filled by position: a row that
    // states a package index has to state the socket before it.
    std::string socket = kDefaultSocket;
    std::string package_index = "/usr/local/zelk/pkgs";
  };
  // An alias must produce the same type as the full name, so `rm k` is expected as "remove k" and
  // `i q` as "install q".
  const std::vector<Case> cases = {
      {{"status"}, "status"},
      {{"add", "pkg"}, "add pkg"},
      {{"add", "--cascade-delete", "pkg"}, "add pkg cascade"},
      {{"remove", "k"}, "remove k"},
      {{"rm", "k"}, "remove k"},
      {{"list"}, "list"},
      {{"ls"}, "list"},
      {{"get", "k"}, "get k"},
      {{"--socket", "/s", "start", "k"}, "start k", "/s"},
      {{"--socket=/s", "stop", "k", "--idempotent"}, "stop k idempotent", "/s"},
      {{"restart", "k"}, "restart k"},
      {{"version"}, "version"},
      {{"i", "q"}, "install q"},
      {{"--package-index", "/x", "install", "q"}, "install q", kDefaultSocket, "/x"},
      {{"trace"}, "trace"},
      {{"login"}, "login -"},
      {{"login", "--key", "K"}, "login K"},
      {{"logout", "--delete-host"}, "logout delete"},
      {{"--no-map-config"}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.argv);
    // The message is built only when the assertion fails, which is why it may take the `ParseExit`
    // out of the variant there. Its `front()` needs at least one argument in every row.
    ASSERT_TRUE(std::holds_alternative<Args>(parsed))
        << c.argv.front() << ": " << std::get<ParseExit>(parsed).err;
    const auto& args = std::get<Args>(parsed);
    // `describe` gives some text for every alternative, so an empty string here can only mean that
    // no subcommand was parsed.
    EXPECT_EQ(args.command ? describe(*args.command) : "", c.command);
    EXPECT_EQ(args.socket, c.socket);
    EXPECT_EQ(args.package_index, c.package_index);
  }
}

TEST(ParseArgs, UsageErrorsAndHelpEndWithTheirStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int status;
    std::string out;  // fragment of standard output ("" for none)
    std::string err;  // fragment of standard error ("" for none)
  };
  // Status 2 marks a usage error, with its text on standard error; status 0 marks a request for
  // help or the version, with its text on standard output. Global options are accepted only ahead
  // of the subcommand, so `start k --socket /s` is refused although `--socket /s start k` parses.
  // The byte 0xff can occur nowhere in UTF-8, which makes that argument invalid whatever surrounds
  // it.
  const std::vector<Case> cases = {
      {"no argument", {}, 2, "", "Usage"},
      {"unknown subcommand", {"frobnicate"}, 2, "", "frobnicate"},
      {"missing argument prints the subcommand's help", {"stop"}, 2, "", "BLOB_ID"},
      {"missing query", {"install"}, 2, "", "QUERY"},
      {"extra argument", {"get", "a", "b"}, 2, "", "b"},
      {"global option after the subcommand", {"start", "k", "--socket", "/s"}, 2, "", "--socket"},
      {"option twice", {"--socket", "a", "--socket", "b", "status"}, 2, "", ""},
      {"flag with a value", {"stop", "k", "--idempotent=true"}, 2, "", ""},
      {"missing option value", {"--socket"}, 2, "", "--socket"},
      {"value that is not UTF-8", {"get", "a\xff"}, 2, "", "invalid UTF-8"},
      {"version flag", {"--version"}, 0, "zelk 0.14.1", ""},
      {"help", {"--help"}, 0, "--user-socket", ""},
      {"help subcommand", {"help"}, 0, "--user-socket", ""},
      {"help of a subcommand", {"help", "stop"}, 0, "--idempotent", ""},
      {"help of no subcommand", {"help", "nope"}, 2, "", "nope"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << c.name;
    const auto& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, c.status) << c.name;
    if (!c.out.empty()) EXPECT_NE(exit.out.find(c.out), std::string::npos) << c.name << exit.out;
    // A failure must say something even where the row names no fragment, as for an option given
    // twice.
    if (c.status != 0) EXPECT_FALSE(exit.err.empty()) << c.name;
    if (!c.err.empty()) EXPECT_NE(exit.err.find(c.err), std::string::npos) << c.name << exit.err;
  }
}

TEST(ParseArgs, HelpListsNoAlias) {
  auto parsed = parse_args({"--help"});
  const auto& help = std::get<ParseExit>(parsed).out;
  // The spaces around the short aliases keep them from matching inside ordinary words, where a
  // bare "i" would be found almost anywhere. The names with a comma catch the other layout, in
  // which aliases follow the name in a list.
  for (const char* alias : {"  rm ", "  ls ", "  i ", "remove,", "list,", "install,"})
    EXPECT_EQ(help.find(alias), std::string::npos) << alias << "\n" << help;
  // Without this an empty help text would pass, since none of the fragments above would be found
  // in it.
  EXPECT_NE(help.find("remove"), std::string::npos);
}

// Every option, positional argument and subcommand at every level says what it is for: a help
// page never lists a bare name.
TEST(Help, NothingOfTheCommandLineIsWithoutADescription) {
  zelk::test::DefinitionWalk walk;
  visit_command_definition([&](const CLI::App& app) { walk = zelk::test::walk_definition(app); });
  // One for each alternative of `Commands`; adding a subcommand means raising this number and the
  // lower bound below.
  EXPECT_EQ(walk.subcommands, 14u);
  // Eight global options with help and version, and the subcommands' own.
  EXPECT_GE(walk.options, 10u + 14u);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // names that lack a description.
  EXPECT_EQ(walk.undescribed, std::vector<std::string>{});
}

// The top-level help gives each subcommand one line, its name then what it does, with the
// aliases left out; install's own help shows the query's form with an example.
TEST(Help, SubcommandsOneLineEachAndTheQueryFormOfInstall) {
  const std::string help = std::get<ParseExit>(parse_args({"--help"})).out;
  for (const char* name : {"status", "add", "remove", "list", "get", "start", "stop", "restart",
                           "version", "whoami", "install", "trace", "login", "logout"}) {
    std::istringstream lines(help);
    std::string line;
    bool described = false;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string first;
      std::string second;
      // Both reads must succeed, so a line that holds the name alone does not count, even if its
      // description follows on the next line. The name must be the first word, so a mention of it
      // inside another description does not count either.
      if (words >> first >> second && first == name) described = true;
    }
    EXPECT_TRUE(described) << name << "\n" << help;
  }
  // Both ways of asking for a subcommand's help have to show the query form.
  for (const auto& argv : {std::vector<std::string>{"install", "--help"},
                           std::vector<std::string>{"help", "install"}}) {
    const std::string install = std::get<ParseExit>(parse_args(argv)).out;
    EXPECT_NE(install.find("@AUTHOR/NAME"), std::string::npos) << install;
    EXPECT_NE(install.find("zelk install @net/tcp-trace"), std::string::npos) << install;
  }
}

TEST(MapConfig, PresentKeysReplaceOptionsCommandLineIncluded) {
  struct Case {
    std::string name;
    std::string toml;
    // socket, user_socket, api_url, ws_url, code_url, package_index
    std::vector<std::string> expected;
  };
  // Each row starts from `/cli/s`, `/cli/u` and `/cli/i` on the command line and the default URLs,
  // and lists all six values after mapping, so it also shows what stayed. With only `socket` in
  // the file, `/cli/s` becomes `/f/s` and the other five are kept. A key that is present but empty
  // still replaces: `user_socket` goes from `/cli/u` to "". The `home` key and the "auth" table
  // must leave no trace in the options.
  const std::vector<Case> cases = {
      {"socket only",
       "[service]\nsocket = \"/f/s\"\n",
       {"/f/s", "/cli/u", "https://api.zelk.io", "wss://gateway.zelk.io", kDefaultCodeUrl,
        "/cli/i"}},
      {"env code_url only",
       "[env]\ncode_url = \"https://c\"\n",
       {"/cli/s", "/cli/u", "https://api.zelk.io", "wss://gateway.zelk.io", "https://c", "/cli/i"}},
      {"everything",
       "[env]\napi_url = \"https://a\"\nws_url = \"wss://w\"\ncode_url = \"https://c\"\n"
       "[service]\nsocket = \"/f/s\"\nuser_socket = \"/f/u\"\nhome = \"/h\"\n"
       "package_index = \"/f/i\"\n",
       {"/f/s", "/f/u", "https://a", "wss://w", "https://c", "/f/i"}},
      {"only auth changes nothing",
       "[auth]\nkey = \"k\"\n",
       {"/cli/s", "/cli/u", "https://api.zelk.io", "wss://gateway.zelk.io", kDefaultCodeUrl,
        "/cli/i"}},
      {"empty text replaces too",
       "[service]\nuser_socket = \"\"\n",
       {"/cli/s", "", "https://api.zelk.io", "wss://gateway.zelk.io", kDefaultCodeUrl, "/cli/i"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(
        {"--socket", "/cli/s", "--user-socket", "/cli/u", "--package-index", "/cli/i", "status"});
    // Moved out into a variable that is not const, because `map_config` changes the object in
    // place.
    auto args = std::get<Args>(std::move(parsed));
    auto config = common::objects::config::Config::from_toml(c.toml);
    ASSERT_TRUE(config.has_value()) << c.name;
    args.map_config(*config);
    // The order has to match the one given at `expected`. The extra parentheses keep the
    // preprocessor from splitting the braced list at its commas.
    EXPECT_EQ((std::vector<std::string>{args.socket, args.user_socket, args.api_url, args.ws_url,
                                        args.code_url, args.package_index}),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace cli::commands
