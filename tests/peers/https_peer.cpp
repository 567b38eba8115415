#include "tests/peers/https_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zelk::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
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
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

HttpsPeer::HttpsPeer() : dir_("zelk-https-peer") {
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = std::string(ZELK_PEERS_DIR) + "/https_peer.py";
  std::string dir = dir_.path().string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--dir", dir.c_str(), nullptr};
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;  // no process was started
    stop();
    throw std::runtime_error("cannot start the HTTPS peer");
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto ports = common::json::parse(line);
  if (!ports || !ports->contains("https_port") || !ports->contains("http_port")) {
    // The destructor does not run for a constructor that throws: end the process here.
    stop();
    throw std::runtime_error("the HTTPS peer did not start: \"" + line + "\"");
  }
  https_port_ = (*ports)["https_port"].get<int>();
  http_port_ = (*ports)["http_port"].get<int>();
}

HttpsPeer::~HttpsPeer() { stop(); }

void HttpsPeer::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string HttpsPeer::https_url(std::string_view path) const {
  return "https://localhost:" + std::to_string(https_port_) + std::string(path);
}

std::string HttpsPeer::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

void HttpsPeer::script(const common::json::Value& routes) const {
  // Written aside and renamed, so the peer never reads half a script.
  dir_.write("script.json.tmp", routes.dump());
  std::filesystem::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

std::vector<PeerRequest> HttpsPeer::requests() const {
  std::vector<PeerRequest> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto v = common::json::parse(line);
    if (!v) throw std::runtime_error("bad peer log line: " + line);
    PeerRequest r;
    r.method = (*v)["method"].get<std::string>();
    r.path = (*v)["path"].get<std::string>();
    for (const auto& h : (*v)["headers"]) {
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    r.body = (*v)["body"].get<std::string>();
    r.port = (*v)["port"].get<int>();
    out.push_back(std::move(r));
  }
  return out;
}

void HttpsPeer::clear_requests() const {
  std::error_code ec;
  std::filesystem::remove(dir_ / "requests.jsonl", ec);
}

}  // namespace zelk::test
