#pragma once
// The subcommand runner: `run_main` is the client's whole main task (parse, configuration, running
// the one subcommand of `Args` against the daemon client with its results on standard output,
// report) and answers the process's exit status.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "cli/commands/args.hpp"
#include "cli/commands/error.hpp"
#include "cli/core/daemon/daemon_client.hpp"

namespace cli::commands {

// Reads the configuration, lays it over `args` unless --no-map-config, runs the subcommand and
// prints its error. Answers 0 on success, else the error's exit status.
boost::asio::awaitable<int> run_main(Args args);

// What a daemon answer means for a command: the response when its status is 2xx, else the
// daemon's code and message (from its JSON error body) as an error.
std::expected<core::daemon::Response, CommandsError> answered(core::daemon::Result result);

// The daemon's error body of a failed answer, {"code": "...", "message": "..."}; anything else
// still names the status ("HTTP 502" as the code), so a failure never passes as success.
struct ErrorAnswer {
  std::string code;
  std::string message;
};
ErrorAnswer error_answer(const core::daemon::Response& response);

}  // namespace cli::commands
