#pragma once
// The one error every subcommand returns, with the lines the client prints for it (framed by empty
// lines on standard output) and the exit status it leads to: 1 when the daemon or the system
// answered with a failure, 3 when the daemon could not be reached at all (2 is the parser's).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/traits/error_table.hpp"

namespace cli::commands {

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;

enum class CommandsErrorKind : std::uint8_t {
  DaemonUnreachable,
  InvalidArgument,
  InvalidJsonKey,
  GatewayConnectFailed,
  GatewaySendFailed,
  GatewayReceiveFailed,
  HostInfoUnavailable,
  ApiRequestFailed,
  IoFailed,
  NotLoggedIn,
  AuthenticationFailed,
  // The daemon answered with an error status; carries its code and message.
  DaemonRefused,
  // The daemon's answer was cut off, not JSON, or not the expected record; carries why.
  DaemonAnswerUnreadable,
  // A subcommand this build does not carry yet; carries its name.
  NotAvailable,
  // A package install stopped; carries why, in one line.
  InstallFailed,
  // A registry value that names a directory is not one safe path component; carries which, as
  // `version "1.0/x"`, escaped.
  UnsafePath,
  // The daemon knows no BLOB by the key; carries the key.
  BlobNotFound,
};
std::span<const common::traits::ErrorRow<CommandsErrorKind>> error_rows(CommandsErrorKind);

class CommandsError final : public common::traits::TableError<CommandsErrorKind> {
 public:
  // `socket`: the one the client tried, the root or the user socket as the command needs.
  static CommandsError daemon_unreachable(std::string socket) {
    return CommandsError(Kind::DaemonUnreachable, {std::move(socket)});
  }
  // `why` (may be empty) follows the argument's name: "blob_desc: /x: No such file or directory".
  static CommandsError invalid_argument(std::string name, std::string why = {}) {
    return CommandsError(Kind::InvalidArgument, {joined(std::move(name), why)});
  }
  static CommandsError io_failed(std::string text) {
    return CommandsError(Kind::IoFailed, {std::move(text)});
  }
  static CommandsError daemon_refused(std::string code, std::string message) {
    return CommandsError(Kind::DaemonRefused, {joined(std::move(code), message)});
  }
  static CommandsError daemon_answer_unreadable(std::string why) {
    return CommandsError(Kind::DaemonAnswerUnreadable, {std::move(why)});
  }
  static CommandsError install_failed(std::string why) {
    return CommandsError(Kind::InstallFailed, {std::move(why)});
  }
  static CommandsError blob_not_found(std::string key) {
    return CommandsError(Kind::BlobNotFound, {std::move(key)});
  }
  static CommandsError of(Kind kind, std::string first = {}) {
    if (first.empty()) return CommandsError(kind);
    return CommandsError(kind, {std::move(first)});
  }

  // A line printed before the error's own, naming what was being done.
  CommandsError with_context(std::string line) && {
    context_ = std::move(line);
    return std::move(*this);
  }

  // The lines between the two empty lines. With `colour`, a command name the user may type is
  // shown in bold.
  std::vector<std::string> lines(bool colour) const;
  int exit_status() const;

 private:
  using TableError::TableError;
  static std::string joined(std::string first, const std::string& second) {
    return second.empty() ? first : first + ": " + second;
  }

  std::string context_;
};

}  // namespace cli::commands
