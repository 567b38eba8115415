#pragma once
// Starts tests/peers/https_peer.py (a loopback HTTPS and HTTP server with a throwaway CA) and talks
// to it through files: the answers it gives come from a script the test writes, the requests it got
// are read back from its log. Ends the process when the object goes out of scope.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "tests/peers/peer_process.hpp"

namespace zelk::test {

struct PeerRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int port = 0;  // the client's source port: one per connection

  // First value of a header (case-insensitive), or nothing.
  const std::string* header(std::string_view name) const;
};

class HttpsPeer {
 public:
  HttpsPeer();
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  std::string https_url(std::string_view path = "") const;  // https://localhost:<port><path>
  std::string http_url(std::string_view path = "") const;   // http://127.0.0.1:<port><path>

  // The CA that signed the server certificate, and one that signed nothing.
  std::filesystem::path ca_file() const { return process_.ca_file(); }
  std::filesystem::path other_ca_file() const { return process_.dir() / "other_ca.pem"; }

  // Replaces the answers: keys "METHOD /path", "/path" or "*" (see https_peer.py).
  void script(const common::json::Value& routes) const;
  // The requests received so far, in order.
  std::vector<PeerRequest> requests() const;
  void clear_requests() const;

 private:
  PeerProcess process_;
  int https_port_ = 0;
  int http_port_ = 0;
};

}  // namespace zelk::test
