#include "cli/commands/commands.hpp"

#include <gtest/gtest.h>

namespace cli::commands {
namespace {

using core::daemon::HttpWrapperError;
using core::daemon::Response;
using core::daemon::Result;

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
    if (c.lines.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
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
    for (const auto& line : c.error.lines(c.colour)) out += line + "|";
    EXPECT_EQ(out, c.lines);
  }
}

}  // namespace
}  // namespace cli::commands
