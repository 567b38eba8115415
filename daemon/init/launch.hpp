#pragma once
// The daemon's life between taking the PID file and releasing it: root check, splash,
// configuration file, URL checks, home directory, the service task, the wait for a terminating
// signal and the 15 s drain.
//
//   auto result = co_await launch(std::move(args), getpid());   // success: graceful shutdown

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "daemon/init/args.hpp"

namespace zelkd::init {

enum class LaunchError {
  NonRootUid,
  InvalidApiBaseUrl,
  InvalidWebSocketBaseUrl,
  UnableToCreateHomeDirectory,
  UnableToChangeWorkingDirectory,
  UngracefulShutdown,
  FailedToCreateSignalHandler,
};

std::string_view to_string(LaunchError error);

boost::asio::awaitable<std::expected<void, LaunchError>> launch(Args args, pid_t pid);

}  // namespace zelkd::init
