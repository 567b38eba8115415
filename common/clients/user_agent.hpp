#pragma once
// The text by which both programs name themselves to remote servers: every API-server request and
// the daemon's gateway connections carry it as "User-Agent".

#include <string>

namespace common::clients {

// "zelk/<version> (<os>; <arch>) <build id> <profile>", the same on every call.
std::string user_agent();

}  // namespace common::clients
