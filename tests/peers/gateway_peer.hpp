#pragma once
// Starts tests/peers/gateway_peer.py: a loopback stand-in of the gateway's message service that
// speaks web-socket frames by hand (wss with a throwaway CA, and plain ws). What each connection
// gets comes from a script the test writes; the requests and frames it saw are read back from its
// log. Ends the process when the object goes out of scope.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "tests/peers/peer_process.hpp"

namespace zelk::test {

struct GatewayFrame {
  std::string path;
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  std::vector<std::uint8_t> payload;  // empty when the plan logged the frame without it
  std::size_t size = 0;               // the payload's length on the wire
  double time = 0;                    // when the peer read it: its monotonic clock, in seconds
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

struct GatewayRequest {
  std::string path;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

class GatewayPeer {
 public:
  GatewayPeer();
  ~GatewayPeer();
  GatewayPeer(const GatewayPeer&) = delete;
  GatewayPeer& operator=(const GatewayPeer&) = delete;

  // wss://localhost:<port><path> and ws://127.0.0.1:<port><path>
  std::string wss_url(std::string_view path = "") const;
  std::string ws_url(std::string_view path = "") const;
  int ws_port() const { return ws_port_; }
  std::filesystem::path ca_file() const { return process_.ca_file(); }

  // Replaces the plans for the next connections (see gateway_peer.py).
  void script(const common::json::Value& plan) const { process_.script(plan); }
  std::vector<GatewayRequest> requests() const;
  // Frames received, on one path or on all ("").
  std::vector<GatewayFrame> frames(std::string_view path = "") const;
  // Connections whose client side has ended, on one path or on all.
  std::size_t closed(std::string_view path = "") const;
  // Connections on the path whose "flood" step has written its last frame.
  std::size_t flooded(std::string_view path) const;
  // The frames a counting plan counted on the path: the last count of each connection, summed.
  std::uint64_t count(std::string_view path) const;
  // Frames written on the path by steps with a "repeat".
  std::uint64_t sent(std::string_view path) const;
  // When each such step had written its frames, in order: the peer's monotonic clock, in seconds.
  std::vector<double> sent_times(std::string_view path) const;
  void clear() const { process_.clear_logged(); }

 private:
  PeerProcess process_;
  int wss_port_ = 0;
  int ws_port_ = 0;
};

// Hex of bytes, for the peer's script.
std::string to_hex(const void* data, std::size_t size);
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace zelk::test
