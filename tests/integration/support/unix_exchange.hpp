#pragma once
// One request's bytes on a new connection to a Unix stream socket, and what comes back until the
// other end closes (or `limit` passes with nothing read): what a test asks of the daemon's local
// API without a client process, or with bytes no client would send.
//   auto answer = zelk::test::unix_exchange(daemon.user_socket(), "GET /status HTTP/1.1\r\n...");

#include <chrono>
#include <filesystem>
#include <string>

namespace zelk::test {

// Empty when the socket does not accept. With `read` false, the bytes are sent and the connection
// closed at once.
std::string unix_exchange(const std::filesystem::path& socket, const std::string& bytes,
                          bool read = true, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace zelk::test
