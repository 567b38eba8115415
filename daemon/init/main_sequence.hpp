#pragma once
// zelkd from parsed options to exit status: logging, the PID file, the TLS library, launch, and
// the PID file's removal. Runs on the runtime; `main` only parses and builds the runtime.
//
//   return runtime.block_on(main_sequence(std::move(args)));   // 0 after a graceful shutdown

#include <boost/asio/awaitable.hpp>

#include "daemon/init/args.hpp"

namespace zelkd::init {

boost::asio::awaitable<int> main_sequence(Args args);

}  // namespace zelkd::init
