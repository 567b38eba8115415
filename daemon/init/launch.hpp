#pragma once
// The daemon's life between taking the PID file and releasing it: root check, splash,
// configuration file, URL checks, home directory, the service task, the wait for a terminating
// signal and the 15 s drain.
//
//   auto result = co_await launch(std::move(args), getpid());   // success: graceful shutdown

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/traits/error_table.hpp"
#include "daemon/init/args.hpp"

namespace zelkd::init {

// Why launch ended without a graceful shutdown. The cause was logged where it happened; the error
// itself carries only its kind.
enum class LaunchErrorKind : std::uint8_t {
  NonRootUid,
  InvalidApiBaseUrl,
  InvalidWebSocketBaseUrl,
  UnableToCreateHomeDirectory,
  UnableToChangeWorkingDirectory,
  // The home directory exists but others could change it (not root's, writable by others, a
  // symbolic link, or below a directory others can change).
  UnsafeHomeDirectory,
  UngracefulShutdown,
  FailedToCreateSignalHandler,
};
std::span<const common::traits::ErrorRow<LaunchErrorKind>> error_rows(LaunchErrorKind);

// "Detected non-root UID.", "Ungraceful Shutdown.", ...; debug() is the variant's name.
class LaunchError final : public common::traits::TableError<LaunchErrorKind> {
 public:
  LaunchError(Kind kind) : TableError(kind) {}  // NOLINT(google-explicit-constructor)
};

boost::asio::awaitable<std::expected<void, LaunchError>> launch(Args args, pid_t pid);

}  // namespace zelkd::init
