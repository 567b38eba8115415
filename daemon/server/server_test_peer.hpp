#pragma once
// What the server's tests read of it: the connection tasks still running (finished ones are reaped
// as they end) and the bytes of request bodies reserved by requests being read or handled. Defined
// in server.cpp, where the server's state is.
#include <cstddef>

#include "daemon/server/server.hpp"

namespace zelkd::server {

struct ServerTestPeer {
  static std::size_t connection_count(const Server& server);
  static std::size_t body_bytes_reserved(const Server& server);
};

}  // namespace zelkd::server
