/*
 * Turns an error kind into the text a user reads and the exit status of the command. A constant
 * table gives each kind its name and message, `error_rows` exposes that table to code outside, and
 * `lines` cuts the finished message into printable lines, with the context line first if there is
 * one. Nothing here prints or ends the process.
 */
#include "cli/commands/error.hpp"

namespace cli::commands {
namespace {

using K = CommandsErrorKind;
// Lines are separated by '\n'. The command to type (NotLoggedIn, AuthenticationFailed) is filled in
// when the lines are printed.
constexpr common::traits::ErrorRow<K> kRows[] = {
    {K::DaemonUnreachable, "DaemonUnreachable",
     "Failed to establish a connection with the daemon using socket: {}\n"
     "Please check that the daemon is running and that you have the proper permissions to read "
     "its socket and try again."},
    {K::InvalidArgument, "InvalidArgument", "Invalid argument: {}"},
    {K::InvalidJsonKey, "InvalidJsonKey",
     "Received a JSON response from the server that has an invalid JSON key: {}"},
    {K::GatewayConnectFailed, "GatewayConnectFailed",
     "Failed to establish a web socket connection with {}"},
    {K::GatewaySendFailed, "GatewaySendFailed",
     "Failed to send a message to the web socket gateway."},
    {K::GatewayReceiveFailed, "GatewayReceiveFailed",
     "Failed to send a message to the web socket gateway."},
    {K::HostInfoUnavailable, "HostInfoUnavailable",
     "Failed to fetch information about the host system."},
    {K::ApiRequestFailed, "ApiRequestFailed",
     "Failed to make a request or receive a response from the API gateway."},
    {K::IoFailed, "IoFailed", "IO operation failed: {}"},
    {K::NotLoggedIn, "NotLoggedIn",
     "To execute this command you must be logged in.\nYou may do so by typing: {}"},
    {K::AuthenticationFailed, "AuthenticationFailed",
     "Failed to authenticate with the server.\n"
     "Are you currently logged in? You may do so by typing: {}"},
    {K::DaemonRefused, "DaemonRefused", "The daemon refused the request: {}"},
    {K::DaemonAnswerUnreadable, "DaemonAnswerUnreadable", "Failed to read the daemon's answer: {}"},
    {K::NotAvailable, "NotAvailable", "This build of zelk does not carry the command: {}"},
    {K::InstallFailed, "InstallFailed", "Install failed: {}"},
    {K::UnsafePath, "UnsafePath", "Unsafe path: {} is not one safe path component."},
    {K::BlobNotFound, "BlobNotFound", "BLOB not found: {}"},
};
static_assert(common::traits::error_table_ok(kRows));

std::string bold(const std::string& text, bool colour) {
  return colour ? "\x1b[1m" + text + "\x1b[0m" : text;
}

}  // namespace

// The argument's value is ignored: its type alone selects the overload for this enum. The span
// views a constexpr array, so it stays valid for the whole run.
std::span<const common::traits::ErrorRow<CommandsErrorKind>> error_rows(CommandsErrorKind) {
  return kRows;
}

std::vector<std::string> CommandsError::lines(bool colour) const {
  std::string text;
  if (kind() == Kind::NotLoggedIn || kind() == Kind::AuthenticationFailed) {
    // These two messages need the command name, which depends on `colour`, so a temporary error of
    // the same kind is built with it as the argument. Arguments held by this error are not used
    // here; its context still is, below.
    text = CommandsError(kind(), {bold("zelk login", colour)}).display();
  } else {
    text = display();
  }
  std::vector<std::string> out;
  if (!context_.empty()) out.push_back(context_);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // The piece is stored before the test for the end, so the text after the last '\n' is kept:
    // "a\nb" gives "a" (0 to 1), then "b" from 2. A message without '\n' gives one line.
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

int CommandsError::exit_status() const {
  return kind() == Kind::DaemonUnreachable ? kExitUnreachable : kExitFailed;
}

}  // namespace cli::commands
