/*
 * Answers questions about what the gateway peer saw by filtering its event log. Each query reads
 * the log afresh through `process_` and picks entries by their "event" value, so results grow as
 * the peer logs more and start over after `clear`. The hex helpers carry binary payloads through
 * the JSON scripts and log.
 */
#include "tests/peers/gateway_peer.hpp"

#include <map>

namespace zelk::test {
namespace {

// Expects lower-case digits, as `to_hex` writes them: "1f" becomes 1 << 4 | 15 = 31. An odd last
// digit is dropped.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>(c - 'a' + 10);
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

}  // namespace

std::string to_hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0x2f gives "2", then "f".
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// `process_` is declared before the ports, so it is constructed first and can be asked for them in
// the initialisers below.
GatewayPeer::GatewayPeer()
    : process_("gateway_peer.py", "zelk-gateway-peer", "gateway peer", {"wss_port", "ws_port"}),
      wss_port_(process_.port("wss_port")),
      ws_port_(process_.port("ws_port")) {}

GatewayPeer::~GatewayPeer() = default;

std::string GatewayPeer::wss_url(std::string_view path) const {
  return "wss://localhost:" + std::to_string(wss_port_) + std::string(path);
}

std::string GatewayPeer::ws_url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(ws_port_) + std::string(path);
}

std::vector<GatewayRequest> GatewayPeer::requests() const {
  std::vector<GatewayRequest> out;
  for (auto& v : process_.logged()) {
    if (v["event"].get<std::string>() != "request") continue;
    GatewayRequest r;
    r.path = v["path"].get<std::string>();
    r.target = v["target"].get<std::string>();
    for (auto& h : v["headers"])
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<GatewayFrame> GatewayPeer::frames(std::string_view path) const {
  std::vector<GatewayFrame> out;
  for (auto& v : process_.logged()) {
    if (v["event"].get<std::string>() != "frame") continue;
    GatewayFrame f;
    f.path = v["path"].get<std::string>();
    // An empty path matches every frame. The test comes before the payload is decoded, so frames
    // of other paths cost no hex conversion.
    if (!path.empty() && f.path != path) continue;
    f.opcode = v["opcode"].get<int>();
    f.fin = v["fin"].get<bool>();
    f.masked = v["masked"].get<bool>();
    f.payload = from_hex(v["payload_hex"].get<std::string>());
    f.size = v["size"].get<std::size_t>();
    f.time = v["time"].get<double>();
    out.push_back(std::move(f));
  }
  return out;
}

std::size_t GatewayPeer::closed(std::string_view path) const {
  std::size_t n = 0;
  for (auto& v : process_.logged()) {
    if (v["event"].get<std::string>() == "closed" &&
        (path.empty() || v["path"].get<std::string>() == path)) {
      ++n;
    }
  }
  return n;
}

std::size_t GatewayPeer::flooded(std::string_view path) const {
  std::size_t n = 0;
  for (auto& v : process_.logged()) {
    // The comparison adds 1 or 0. Unlike in `closed`, an empty path is no wildcard here; the same
    // holds for `count`, `sent` and `sent_times`.
    n += v["event"].get<std::string>() == "flooded" && v["path"].get<std::string>() == path;
  }
  return n;
}

std::uint64_t GatewayPeer::count(std::string_view path) const {
  std::map<std::uint64_t, std::uint64_t> last;  // by connection
  for (auto& v : process_.logged()) {
    if (v["event"].get<std::string>() == "count" && v["path"].get<std::string>() == path) {
      // Counts are running totals, so a later entry replaces the earlier one of its connection. If
      // connection 1 logs 100 and then 250, and connection 2 logs 40, the result is 290, not 390.
      last[v["conn"].get<std::uint64_t>()] = v["count"].get<std::uint64_t>();
    }
  }
  std::uint64_t n = 0;
  for (const auto& [conn, count] : last) n += count;
  return n;
}

std::uint64_t GatewayPeer::sent(std::string_view path) const {
  std::uint64_t n = 0;
  for (auto& v : process_.logged()) {
    if (v["event"].get<std::string>() == "sent" && v["path"].get<std::string>() == path) {
      // Here the entries are added up, since each holds the frames of one step: two entries of 10
      // give 20.
      n += v["frames"].get<std::uint64_t>();
    }
  }
  return n;
}

std::vector<double> GatewayPeer::sent_times(std::string_view path) const {
  std::vector<double> out;
  for (auto& v : process_.logged()) {
    if (v["event"].get<std::string>() == "sent" && v["path"].get<std::string>() == path) {
      // One time per log entry, in log order, so the n-th time belongs to the n-th "sent" entry on
      // this path.
      out.push_back(v["time"].get<double>());
    }
  }
  return out;
}

}  // namespace zelk::test
