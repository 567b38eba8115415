#pragma once
// The daemon's life between taking the PID file and releasing it: root check, splash,
// configuration file, URL checks, home directory, the service task, the wait for a terminating
// signal and the 15 s drain.
//
//   auto result = co_await launch(std::move(args), getpid());   // success: graceful shutdown

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "daemon/init/args.hpp"

namespace zelkd::init {

// Why launch ended without a graceful shutdown. The cause was logged where it happened; the error
// itself carries only its kind.
class LaunchError {
 public:
  enum class Kind {
    NonRootUid,
    InvalidApiBaseUrl,
    InvalidWebSocketBaseUrl,
    UnableToCreateHomeDirectory,
    UnableToChangeWorkingDirectory,
    // The home directory exists but others could change it (not root's, writable by others,
    // a symbolic link, or below a directory others can change).
    UnsafeHomeDirectory,
    UngracefulShutdown,
    FailedToCreateSignalHandler,
  };

  LaunchError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  // "Detected non-root UID.", "Ungraceful Shutdown.", ...
  std::string display() const;
  // The variant's name: "NonRootUid".
  std::string debug() const;

 private:
  Kind kind_;
};

boost::asio::awaitable<std::expected<void, LaunchError>> launch(Args args, pid_t pid);

}  // namespace zelkd::init
