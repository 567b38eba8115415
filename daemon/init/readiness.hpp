#pragma once
// Tells a service manager that started the daemon that it is ready, by the notification socket
// protocol: one datagram "READY=1" to the AF_UNIX datagram socket that $NOTIFY_SOCKET names, a
// path or, with a leading '@', an abstract name. Without the variable nobody waits: nothing is
// sent.
//
//   const char* address = std::getenv("NOTIFY_SOCKET");
//   auto told = notify_ready(address != nullptr ? address : "");   // false: nobody to tell

#include <expected>
#include <string_view>
#include <system_error>

namespace zelkd::init {

// Sends "READY=1" to `address` without waiting: a manager whose queue is full gets nothing and the
// error says so. False when `address` is empty. An address that is neither a path nor an abstract
// name (another socket family) is refused with EAFNOSUPPORT, one too long for a Unix socket with
// ENAMETOOLONG.
std::expected<bool, std::error_code> notify_ready(std::string_view address);

}  // namespace zelkd::init
