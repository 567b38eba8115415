/*
 * Wraps a PeerProcess running the web-socket script and turns its logged JSON lines into typed
 * connection records.
 */
#include "tests/peers/ws_peer.hpp"

namespace zelk::test {

// process_ is declared before port_, so the child has reported its port by the time it is read
// here.
WsPeer::WsPeer()
    : process_("ws_peer.py", "zelk-ws-peer", "web-socket peer", {"wss_port"}),
      port_(process_.port("wss_port")) {}

WsPeer::~WsPeer() = default;

std::string WsPeer::wss_url(std::string_view path) const {
  return "wss://localhost:" + std::to_string(port_) + std::string(path);
}

void WsPeer::script(const common::json::Value& plan) const { process_.script(plan); }

std::vector<WsPeerConnection> WsPeer::connections() const {
  std::vector<WsPeerConnection> out;
  for (auto& v : process_.logged()) {
    WsPeerConnection c;
    c.path = v["path"].get<std::string>();
    const auto& m = v["message"];
    if (m.is_string()) {
      // Text that parses is kept as its JSON value, other text as the string itself.
      auto parsed = common::json::parse(m.get<std::string>());
      c.message = parsed ? *parsed : common::json::Value(m);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zelk::test
