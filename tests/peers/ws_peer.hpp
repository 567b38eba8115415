#pragma once
// Starts tests/peers/ws_peer.py (a loopback wss stand-in of the gateway's login web socket with a
// throwaway CA). What it answers comes from a script the test writes; the connections it took are
// read back from its log. Ends the process when the object goes out of scope.

#include <filesystem>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "tests/peers/peer_process.hpp"

namespace zelk::test {

struct WsPeerConnection {
  std::string path;
  common::json::Value message;  // the client's first message as text, or null
};

class WsPeer {
 public:
  WsPeer();
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // wss://localhost:<port><path>
  std::string wss_url(std::string_view path = "") const;
  std::filesystem::path ca_file() const { return process_.ca_file(); }

  // Replaces the plan for the next connections (see ws_peer.py).
  void script(const common::json::Value& plan) const;
  std::vector<WsPeerConnection> connections() const;

 private:
  PeerProcess process_;
  int port_ = 0;
};

}  // namespace zelk::test
