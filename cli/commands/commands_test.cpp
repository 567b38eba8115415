/*
 * Checks how the runner reports failure, without a running daemon. Made-up results go through
 * `answered` to show which error, text and exit status each becomes, and errors built directly
 * show their fixed wording. The last test runs `run_main` itself with no subcommand, so that the
 * configuration file is loaded and nothing is asked of the daemon, and compares what reaches
 * standard error.
 */
#include "cli/commands/commands.hpp"

#include <gtest/gtest.h>

#include "common/sync/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace cli::commands {
namespace {

using core::daemon::HttpWrapperError;
using core::daemon::Response;
using core::daemon::Result;

// The bar after each line makes the line breaks visible in one string: two lines read as "a|b|",
// so a text that is split differently does not compare equal. Colour is off.
std::string joined(const CommandsError& e) {
  std::string out;
  for (const auto& line : e.lines(false)) out += line + "|";
  return out;
}

TEST(Answered, OnlyASuccessStatusPassesAndEveryFailureKeepsItsCause) {
  struct Case {
    std::string name;
    Result result;
    std::string lines;  // "" for success
    int status;
  };
  // A missing message also drops the colon before it: the 409 row ends at "STATE". The row with an
  // HTML body falls back to its status as the code. For a failed connection the text names the
  // socket and leaves out the cause, "gone", while the exit status is `kExitUnreachable` and not
  // `kExitFailed`.
  const std::vector<Case> cases = {
      {"200", Response{200, "null"}, "", 0},
      {"204", Response{204, ""}, "", 0},
      {"daemon error body",
       Response{400, R"({"code":"ZELK_INDEX_KEY","message":"Invalid key: x"})"},
       "The daemon refused the request: ZELK_INDEX_KEY: Invalid key: x|", kExitFailed},
      {"error body without message", Response{409, R"({"code":"STATE"})"},
       "The daemon refused the request: STATE|", kExitFailed},
      {"repeated code key: the last wins",
       Response{500, R"({"code":"A","code":"B","message":"m"})"},
       "The daemon refused the request: B: m|", kExitFailed},
      {"error body that is not JSON", Response{502, "<html>"},
       "The daemon refused the request: HTTP 502|", kExitFailed},
      {"no socket",
       std::unexpected(HttpWrapperError(HttpWrapperError::Kind::Connect, "gone", "/run/user.sock")),
       "Failed to establish a connection with the daemon using socket: /run/user.sock|Please "
       "check that the daemon is running and that you have the proper permissions to read its "
       "socket and try again.|",
       kExitUnreachable},
      {"cut off", std::unexpected(HttpWrapperError(HttpWrapperError::Kind::Http, "cut off")),
       "Failed to read the daemon's answer: cut off|", kExitFailed},
  };
  for (const auto& c : cases) {
    auto r = answered(c.result);
    // An empty text marks a row that must succeed. It stops here, since there is no error to read
    // and its `status` is not used.
    if (c.lines.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    // Has to stop the test on failure, because reading `error()` from a result that holds a value
    // is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(joined(r.error()), c.lines) << c.name;
    EXPECT_EQ(r.error().exit_status(), c.status) << c.name;
  }
}

TEST(CommandsErrorText, FixedTextsContextAndBold) {
  using Kind = CommandsError::Kind;
  struct Case {
    CommandsError error;
    bool colour;
    std::string lines;
  };
  // The row with colour on expects the command wrapped in the terminal codes for bold and reset.
  // The last row shows that context becomes a line of its own ahead of the error's text.
  const std::vector<Case> cases = {
      {CommandsError::invalid_argument("blob_desc"), false, "Invalid argument: blob_desc|"},
      {CommandsError::invalid_argument("blob_desc", "x: No such file or directory"), false,
       "Invalid argument: blob_desc: x: No such file or directory|"},
      {CommandsError::io_failed("No such file or directory"), false,
       "IO operation failed: No such file or directory|"},
      {CommandsError::of(Kind::GatewayReceiveFailed), false,
       "Failed to send a message to the web socket gateway.|"},
      {CommandsError::of(Kind::NotLoggedIn), true,
       "To execute this command you must be logged in.|You may do so by typing: "
       "\x1b[1mzelk login\x1b[0m|"},
      {CommandsError::of(Kind::UnsafePath, "version \"1.0/x\""), false,
       "Unsafe path: version \"1.0/x\" is not one safe path component.|"},
      {CommandsError::daemon_refused("C", "m").with_context("Failed to add BLOB described by: /p"),
       false, "Failed to add BLOB described by: /p|The daemon refused the request: C: m|"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Not `joined`, which fixes colour to off; here each row chooses.
    for (const auto& line : c.error.lines(c.colour)) out += line + "|";
    EXPECT_EQ(out, c.lines);
  }
}

// A host without a configuration file at the default path is the usual case: nothing is said. A
// file named on the command line that is not there, or any file that is there but cannot be read or
// parsed, is warned about as before.
TEST(RunMain, OnlyAMissingFileAtTheDefaultPathIsNoWarning) {
  zelk::test::TempDir dir;
  const std::string warning = "Warning: Failed to load configuration from path: ";
  struct Case {
    const char* name;
    std::string path;
    bool named;
    bool warns;
  };
  // `named` and `warns` differ in the rows that matter. The same absent path is silent as the
  // default and warned about when named, while a directory or a file that does not parse is warned
  // about even at the default path, because something is there.
  const std::vector<Case> cases = {
      {"missing at the default path", (dir / "absent.conf").string(), false, false},
      {"missing at a named path", (dir / "absent.conf").string(), true, true},
      {"unparsable at the default path", dir.write("bad.conf", "[service]\ndebug = 1\n").string(),
       false, true},
      {"a directory at the default path", dir.path().string(), false, true},
      {"good at a named path", dir.write("good.conf", "[auth]\nkey = \"k\"\n").string(), true,
       false},
  };
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  for (const auto& c : cases) {
    // No subcommand: the configuration file is all the run looks at.
    auto parsed = c.named ? parse_args({"--config", c.path, "--no-map-config"})
                          : parse_args({"--no-map-config"});
    auto args = std::get<Args>(std::move(parsed));
    ASSERT_EQ(args.config_named, c.named) << c.name;
    // Set after parsing, so `config_named` stays false as it would for the real default path.
    if (!c.named) args.config = c.path;  // the default path, moved where the test may write
    ::testing::internal::CaptureStderr();
    const int status = runtime.block_on(run_main(std::move(args)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Expected in every row: a configuration that cannot be loaded costs a warning at most, not
    // the run.
    EXPECT_EQ(status, 0) << c.name;
    // Compared whole rather than searched, so any other text on standard error fails the row too.
    EXPECT_EQ(err, c.warns ? warning + c.path + "\n" : "") << c.name;
  }
}

}  // namespace
}  // namespace cli::commands
