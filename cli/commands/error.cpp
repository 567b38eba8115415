#include "cli/commands/error.hpp"

namespace cli::commands {
namespace {

std::string bold(const std::string& text, bool colour) {
  return colour ? "\x1b[1m" + text + "\x1b[0m" : text;
}

}  // namespace

std::vector<std::string> CommandsError::lines(const std::string& socket, bool colour) const {
  auto own = own_lines(socket, colour);
  if (!context_.empty()) own.insert(own.begin(), context_);
  return own;
}

std::vector<std::string> CommandsError::own_lines(const std::string& socket, bool colour) const {
  switch (kind_) {
    case Kind::DaemonUnreachable:
      return {"Failed to establish a connection with the daemon using socket: " + socket,
              "Please check that the daemon is running and that you have the proper permissions "
              "to read its socket and try again."};
    case Kind::InvalidArgument:
      return {"Invalid argument: " + first_ + (second_.empty() ? "" : ": " + second_)};
    case Kind::InvalidJsonKey:
      return {"Received a JSON response from the server that has an invalid JSON key: " + first_};
    case Kind::GatewayConnectFailed:
      return {"Failed to establish a web socket connection with " + first_};
    case Kind::GatewaySendFailed:
    case Kind::GatewayReceiveFailed:
      return {"Failed to send a message to the web socket gateway."};
    case Kind::HostInfoUnavailable:
      return {"Failed to fetch information about the host system."};
    case Kind::ApiRequestFailed:
      return {"Failed to make a request or receive a response from the API gateway."};
    case Kind::IoFailed:
      return {"IO operation failed: " + first_};
    case Kind::NotLoggedIn:
      return {"To execute this command you must be logged in.",
              "You may do so by typing: " + bold("zelk login", colour)};
    case Kind::AuthenticationFailed:
      return {
          "Failed to authenticate with the server.",
          "Are you currently logged in? You may do so by typing: " + bold("zelk login", colour)};
    case Kind::DaemonRefused:
      return {"The daemon refused the request: " + first_ +
              (second_.empty() ? std::string() : ": " + second_)};
    case Kind::DaemonAnswerUnreadable:
      return {"Failed to read the daemon's answer: " + first_};
    case Kind::NotAvailable:
      return {"This build of zelk does not carry the command: " + first_};
    case Kind::InstallFailed:
      return {"Install failed: " + first_};
  }
  return {};
}

int CommandsError::exit_status() const {
  return kind_ == Kind::DaemonUnreachable ? kExitUnreachable : kExitFailed;
}

}  // namespace cli::commands
