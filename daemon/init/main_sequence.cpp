/*
 * Puts the start-up steps in order and turns their outcome into exit status 0 or 1. Logging comes
 * first because the later steps report through it, and the PID file is locked before launch so
 * that a second daemon stops before it touches the home directory or socket.
 */
#include "daemon/init/main_sequence.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include "common/log/logger.hpp"
#include "daemon/init/launch.hpp"
#include "daemon/init/open_files.hpp"
#include "daemon/init/pid_file.hpp"

namespace zelkd::init {

boost::asio::awaitable<int> main_sequence(Args args) {
  common::log::init(args.debug ? spdlog::level::debug : spdlog::level::info);
  auto log = common::log::get("zelkd");

  if (auto limit = raise_open_file_limit(); !limit) {
    log->warn("Could not raise the open file limit. Received error: {}", limit.error().message());
  } else if (limit->now != limit->before) {
    log->info("Raised the open file limit from {} to {}.", limit->before, limit->now);
  }

  const pid_t pid = ::getpid();
  auto pid_file = co_await PidFile::acquire(args.pid_file, pid);
  // acquire has already logged the reason.
  if (!pid_file) co_return 1;

  // The TLS clients made later (API server, gateway) share the library's process-wide set-up.
  if (OPENSSL_init_ssl(0, nullptr) != 1) {
    log->error("Exiting. Failed to install TLS crypto provider.");
    co_return 1;
  }

  const auto launched = co_await launch(std::move(args), pid);
  int status = 0;
  if (!launched) {
    status = 1;
    if (launched.error().kind() == LaunchError::Kind::UngracefulShutdown) {
      log->warn("Process did not shutdown gracefully.");
    } else {
      log->error("Process failed to launch. Received error: {}", launched.error().display());
    }
  }
  // Also runs after a failed launch. The lock is still held here; it goes when pid_file is
  // destroyed.
  co_await pid_file->remove();
  co_return status;
}

}  // namespace zelkd::init
