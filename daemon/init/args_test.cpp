/*
 * Checks the command line and its overlay by the configuration file, mostly with tables of cases.
 * `parsed` serves the tests that expect a run, while those for help, version and usage errors call
 * `parse_args` and read the `ParseExit`. The overlay cases chain the real steps: parse the
 * arguments, parse a TOML text, call `map_config`, then test the resulting fields. The help and
 * definition tests pin the option list, so adding, renaming or removing an option means changing
 * them as well.
 */
#include "daemon/init/args.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/objects/config/endpoints.hpp"
#include "tests/support/undescribed.hpp"

namespace zelkd::init {
namespace {

namespace config = common::objects::config;

// For arguments that must be accepted. The expectation does not stop the test, but the error text
// it prints explains the exception that `std::get` then throws when the result is a `ParseExit`.
Args parsed(const std::vector<std::string>& arguments) {
  auto result = parse_args(arguments);
  EXPECT_TRUE(std::holds_alternative<Args>(result)) << std::get<ParseExit>(result).err;
  return std::get<Args>(std::move(result));
}

// The paths are written out as literals, so a changed constant shows up here as a changed default.
// The base URLs are compared with their constants, which shows only that the constructor uses
// them.
TEST(ParseArgs, NoArgumentsGiveEveryDefault) {
  const Args args = parsed({});
  EXPECT_EQ(args.home, "/var/lib/zelk");
  EXPECT_EQ(args.config, "/etc/zelk/zelk.conf");
  EXPECT_EQ(args.socket, "/run/zelk/zelkd.sock");
  EXPECT_EQ(args.user_socket, "/run/zelk/zelkd.user.sock");
  EXPECT_EQ(args.pid_file, "/run/zelk/zelkd.pid");
  EXPECT_EQ(args.bpf_fs, "/sys/fs/bpf");
  EXPECT_EQ(args.package_index, "/usr/local/zelk/pkgs");
  EXPECT_EQ(args.api_base_url, config::kDefaultApiBaseUrl);
  EXPECT_EQ(args.ws_base_url, config::kDefaultWsBaseUrl);
  EXPECT_FALSE(args.btf_custom_path.has_value());
  EXPECT_FALSE(args.key.has_value());
  // The values are copied into one list, so a failure does not say which flag was on.
  // `config_named` is not an option and is not covered here.
  for (bool flag :
       {args.enable_stats, args.disable_transponder, args.no_splash, args.no_map_config,
        args.dump_sym_tab, args.dump_sym_tab_tree, args.dump_hex, args.dump_dyn_obj,
        args.dump_dyn_obj_json, args.dump_btf, args.dump_bpf_obj, args.relaxed_maps, args.debug}) {
    EXPECT_FALSE(flag);
  }
}

// Holds the default base URLs to a scheme and a host, with no path and no trailing slash.
TEST(ParseArgs, DefaultBaseUrlsAreSchemeAndHostOnly) {
  EXPECT_TRUE(config::kDefaultApiBaseUrl.starts_with("https://"));
  EXPECT_TRUE(config::kDefaultWsBaseUrl.starts_with("wss://"));
  for (std::string_view url : {config::kDefaultApiBaseUrl, config::kDefaultWsBaseUrl}) {
    const auto host = url.substr(url.find("://") + 3);
    EXPECT_EQ(host.find('/'), std::string_view::npos) << url;
    EXPECT_FALSE(host.empty());
  }
}

// One accepted command line: `check` is asked about the parsed record, and `what` names the case
// when it fails.
struct OptionCase {
  std::vector<std::string> arguments;
  std::function<bool(const Args&)> check;
  const char* what;
};

TEST(ParseArgs, EachOptionFillsItsField) {
  // Valued options use values that differ from their defaults, and flags start out false, so a
  // case passes only if the parse wrote the field. The plain `http` and `ws` URLs show that
  // parsing puts no demand on the scheme, and the blanks around the key show that it is not
  // trimmed.
  const std::vector<OptionCase> cases = {
      {{"--home", "/h"}, [](const Args& a) { return a.home == "/h"; }, "home"},
      {{"--home=/h2"}, [](const Args& a) { return a.home == "/h2"; }, "joined value"},
      {{"--config", "c.toml"}, [](const Args& a) { return a.config == "c.toml"; }, "config"},
      {{"--socket", "/s"}, [](const Args& a) { return a.socket == "/s"; }, "socket"},
      {{"--user-socket", "/u"}, [](const Args& a) { return a.user_socket == "/u"; }, "user"},
      {{"--pid-file", "p"}, [](const Args& a) { return a.pid_file == "p"; }, "pid file"},
      {{"--bpf-fs", "/b"}, [](const Args& a) { return a.bpf_fs == "/b"; }, "bpf fs"},
      {{"--package-index", "/i"},
       [](const Args& a) { return a.package_index == "/i"; },
       "package index"},
      {{"--package-read-deadline-ms", "250"},
       [](const Args& a) { return a.package_read_deadline_ms == 250; },
       "package read deadline"},
      {{"--btf-custom-path", "/btf"},
       [](const Args& a) { return a.btf_custom_path == "/btf"; },
       "btf"},
      {{"--api-base-url", "http://127.0.0.1:1"},
       [](const Args& a) { return a.api_base_url == "http://127.0.0.1:1"; },
       "api"},
      {{"--ws-base-url", "ws://127.0.0.1:2"},
       [](const Args& a) { return a.ws_base_url == "ws://127.0.0.1:2"; },
       "ws"},
      {{"--key", " k "}, [](const Args& a) { return a.key == " k "; }, "key taken verbatim"},
      {{"--enable-stats"}, [](const Args& a) { return a.enable_stats; }, "enable stats"},
      {{"--disable-transponder"}, [](const Args& a) { return a.disable_transponder; }, "transp"},
      {{"--no-splash"}, [](const Args& a) { return a.no_splash; }, "no splash"},
      {{"--no-map-config"}, [](const Args& a) { return a.no_map_config; }, "no map"},
      {{"--dump-sym-tab"}, [](const Args& a) { return a.dump_sym_tab; }, "sym tab"},
      {{"--dump-sym-tab-tree"}, [](const Args& a) { return a.dump_sym_tab_tree; }, "tree"},
      {{"--dump-hex"}, [](const Args& a) { return a.dump_hex; }, "hex"},
      {{"--dump-dyn-obj"}, [](const Args& a) { return a.dump_dyn_obj; }, "dyn obj"},
      {{"--dump-dyn-obj-json"}, [](const Args& a) { return a.dump_dyn_obj_json; }, "json"},
      {{"--dump-btf"}, [](const Args& a) { return a.dump_btf; }, "btf dump"},
      {{"--dump-bpf-obj"}, [](const Args& a) { return a.dump_bpf_obj; }, "bpf obj"},
      {{"--relaxed-maps"}, [](const Args& a) { return a.relaxed_maps; }, "relaxed"},
      {{"--debug"}, [](const Args& a) { return a.debug; }, "debug"},
      {{"--debug", "--home", "/x", "--no-splash"},
       [](const Args& a) { return a.debug && a.no_splash && a.home == "/x"; },
       "any order"},
  };
  // Parsing starts from a fresh `Args` for each case, so nothing carries over between them.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.check(parsed(c.arguments))) << c.what;
  }
}

// One command line that must not lead to a run, with the status it ends in.
struct ExitCase {
  std::vector<std::string> arguments;
  int status;
  const char* fragment;  // expected in the output of the stream that status writes to
};

TEST(ParseArgs, HelpVersionAndUsageErrorsEndWithTheirStatus) {
  // The usage errors cover an unknown option, a missing value, flags given a value and a stray
  // positional. `--debug=true` is there because CLI11 alone would accept it; `refuse_flag_values`
  // turns it into status 2.
  const std::vector<ExitCase> cases = {
      {{"--help"}, 0, "--api-base-url"},
      {{"-h"}, 0, "--dump-bpf-obj"},
      {{"--version"}, 0, "zelkd 0.14.1"},
      {{"--frobnicate"}, 2, "--frobnicate"},
      {{"--home"}, 2, "--home"},
      {{"--debug=true"}, 2, "--debug"},
      {{"--no-splash=false"}, 2, "--no-splash"},
      {{"positional"}, 2, "positional"},
  };
  for (const auto& c : cases) {
    auto result = parse_args(c.arguments);
    // This has to be an assertion that ends the test, since `std::get` on the next line would
    // throw for an `Args`.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << c.arguments.front();
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, c.status) << c.arguments.front();
    // The stream is chosen by the expected status, so a usage error printed on standard output
    // fails the case even if its text is right.
    const std::string& text = c.status == 0 ? exit.out : exit.err;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << c.arguments.front() << ": " << text;
  }
}

// Ties the help to the field defaults: an entry such as `MS=5000` appears only if the default was
// captured when the option was registered. `--btf-custom-path` and `--key` are listed without a
// default because their fields are optional.
TEST(ParseArgs, HelpShowsEveryOptionWithValueNameAndDefault) {
  auto result = parse_args({"--help"});
  const std::string help = std::get<ParseExit>(result).out;
  for (const char* line : {"--home HOME=/var/lib/zelk",
                           "--config CONFIG=/etc/zelk/zelk.conf",
                           "--socket SOCKET=/run/zelk/zelkd.sock",
                           "--user-socket USER_SOCKET=/run/zelk/zelkd.user.sock",
                           "--pid-file PID_FILE=/run/zelk/zelkd.pid",
                           "--bpf-fs BPF_FS=/sys/fs/bpf",
                           "--package-index PACKAGE_INDEX=/usr/local/zelk/pkgs",
                           "--package-read-deadline-ms MS=5000",
                           "--btf-custom-path BTF_CUSTOM_PATH",
                           "--key KEY",
                           "--enable-stats",
                           "--disable-transponder",
                           "--no-splash",
                           "--no-map-config",
                           "--dump-sym-tab",
                           "--dump-sym-tab-tree",
                           "--dump-hex",
                           "--dump-dyn-obj",
                           "--dump-dyn-obj-json",
                           "--dump-btf",
                           "--dump-bpf-obj",
                           "--relaxed-maps",
                           "--debug"}) {
    // A plain substring search, so the single space between option and value name matters, as does
    // the `=` before a default.
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
  }
  // The URL entries are built from the constants, so changing a default URL needs no edit here.
  EXPECT_NE(help.find("--api-base-url API_BASE_URL=" + std::string(config::kDefaultApiBaseUrl)),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("--ws-base-url WS_BASE_URL=" + std::string(config::kDefaultWsBaseUrl)),
            std::string::npos)
      << help;
}

// Every option says what it does: the help never lists a bare name.
TEST(ParseArgs, NoOptionIsWithoutADescription) {
  // The result is kept outside the callback because the app no longer exists once
  // `visit_command_definition` returns. The expected total is made up of 12 options with a value,
  // 13 flags, and help and version.
  zelk::test::DefinitionWalk walk;
  visit_command_definition([&](const CLI::App& app) { walk = zelk::test::walk_definition(app); });
  // Twenty-five options with help and version; no subcommands.
  EXPECT_EQ(walk.options, 27u);
  EXPECT_EQ(walk.subcommands, 0u);
  // Comparing with an empty list, not just checking the size, makes a failure print the offending
  // entries.
  EXPECT_EQ(walk.undescribed, std::vector<std::string>{});
}

// One overlay: `arguments` are parsed first, then the keys of `toml` are laid over the result, and
// `check` sees the final record.
struct MapCase {
  const char* what;
  std::vector<std::string> arguments;
  const char* toml;
  std::function<bool(const Args&)> check;
};

TEST(MapConfig, FileKeysOverTheCommandLine) {
  // The cases pair a command line value with a file that overrides, clears or leaves it. A false
  // in the file has to beat a flag that was given, which would fail if `map_config` tested the
  // value and not its presence. The three auth cases separate a missing section, an empty section
  // and a section with a key.
  const std::vector<MapCase> cases = {
      {"file home wins over --home",
       {"--home", "/cli"},
       "[service]\nhome = \"/file\"\n",
       [](const Args& a) { return a.home == "/file"; }},
      {"false in the file switches a flag off",
       {"--enable-stats"},
       "[service]\nenable_stats = false\n",
       [](const Args& a) { return !a.enable_stats; }},
      {"true in the file switches a flag on",
       {},
       "[service]\nenable_stats = true\nrelaxed_maps = true\ndebug = true\n",
       [](const Args& a) { return a.enable_stats && a.relaxed_maps && a.debug; }},
      {"auth without key clears --key",
       {"--key", "cli"},
       "[auth]\n",
       [](const Args& a) { return !a.key.has_value(); }},
      {"no auth section keeps --key",
       {"--key", "cli"},
       "[service]\n",
       [](const Args& a) { return a.key == "cli"; }},
      {"auth key replaces --key",
       {"--key", "cli"},
       "[auth]\nkey = \"file\"\n",
       [](const Args& a) { return a.key == "file"; }},
      {"env urls",
       {"--api-base-url", "https://a", "--ws-base-url", "wss://b"},
       "[env]\napi_url = \"http://127.0.0.1:9\"\nws_url = \"ws://127.0.0.1:8\"\n",
       [](const Args& a) {
         // Both URLs were also given on the command line, so this shows replacement and not just
         // filling in a default.
         return a.api_base_url == "http://127.0.0.1:9" && a.ws_base_url == "ws://127.0.0.1:8";
       }},
      {"env with only code_url changes nothing",
       {"--api-base-url", "https://a", "--ws-base-url", "wss://b"},
       "[env]\ncode_url = \"https://code\"\n",
       [](const Args& a) { return a.api_base_url == "https://a" && a.ws_base_url == "wss://b"; }},
      {"service paths",
       {},
       "[service]\nsocket = \"/s\"\nuser_socket = \"/u\"\nbpf_fs = \"/b\"\n"
       "btf_custom_path = \"/btf\"\npid_file = \"/p\"\npackage_index = \"/i\"\n",
       [](const Args& a) {
         // Together with the `home` case above, this covers the string keys that `map_config`
         // reads from the service section.
         return a.socket == "/s" && a.user_socket == "/u" && a.bpf_fs == "/b" &&
                a.btf_custom_path == "/btf" && a.pid_file == "/p" && a.package_index == "/i";
       }},
      {"absent keys leave their fields",
       {"--home", "/cli", "--relaxed-maps"},
       "[service]\ndebug = true\n",
       [](const Args& a) { return a.home == "/cli" && a.relaxed_maps && a.debug; }},
      {"fields the file never touches",
       {"--config", "/c", "--no-splash", "--disable-transponder", "--dump-btf"},
       "[service]\nhome = \"/h\"\n",
       [](const Args& a) {
         // `map_config` has no assignment for these fields, so they must come through a file that
         // does change something else.
         return a.config == "/c" && a.no_splash && a.disable_transponder && a.dump_btf;
       }},
  };
  for (const auto& c : cases) {
    // Not const, unlike in the defaults test, because `map_config` changes the record in place.
    Args args = parsed(c.arguments);
    auto file = config::Config::from_toml(c.toml);
    // Ends the test on a TOML text that does not parse, since the next line dereferences the
    // result.
    ASSERT_TRUE(file.has_value()) << c.what;
    args.map_config(*file);
    EXPECT_TRUE(c.check(args)) << c.what;
  }
}

}  // namespace
}  // namespace zelkd::init
