/*
 * Builds the URLs of the HTTPS peer and turns its log into `PeerRequest` values. Scripts and log
 * both pass through `process_`, and the ports are read from it once, at construction.
 */
#include "tests/peers/https_peer.hpp"

#include <cctype>

namespace zelk::test {

namespace {

// Folds case byte by byte; the length check first keeps the index valid in both views.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // `tolower` is undefined for negative values, which a plain char above 127 can be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::string* PeerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The pointer leads into `headers`, so it is valid only while this request lives and its
    // headers stay unchanged.
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

HttpsPeer::HttpsPeer()
    : process_("https_peer.py", "zelk-https-peer", "HTTPS peer", {"https_port", "http_port"}),
      https_port_(process_.port("https_port")),
      http_port_(process_.port("http_port")) {}

HttpsPeer::~HttpsPeer() = default;

std::string HttpsPeer::https_url(std::string_view path) const {
  return "https://localhost:" + std::to_string(https_port_) + std::string(path);
}

std::string HttpsPeer::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

void HttpsPeer::script(const common::json::Value& routes) const { process_.script(routes); }

std::vector<PeerRequest> HttpsPeer::requests() const {
  std::vector<PeerRequest> out;
  // Every log entry is taken as a request; there is no event kind to filter on as in the gateway
  // peer's log.
  for (auto& v : process_.logged()) {
    PeerRequest r;
    r.method = v["method"].get<std::string>();
    r.path = v["path"].get<std::string>();
    for (const auto& h : v["headers"]) {
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    r.body = v["body"].get<std::string>();
    r.port = v["port"].get<int>();
    out.push_back(std::move(r));
  }
  return out;
}

void HttpsPeer::clear_requests() const { process_.clear_logged(); }

}  // namespace zelk::test
