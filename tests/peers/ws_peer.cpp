#include "tests/peers/ws_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace zelk::test {

WsPeer::WsPeer() : dir_("zelk-ws-peer") {
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = std::string(ZELK_PEERS_DIR) + "/ws_peer.py";
  std::string dir = dir_.path().string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--dir", dir.c_str(), nullptr};
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start the web-socket peer");
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto port = common::json::parse(line);
  if (!port || !port->contains("wss_port")) {
    stop();
    throw std::runtime_error("the web-socket peer did not start: \"" + line + "\"");
  }
  port_ = (*port)["wss_port"].get<int>();
}

WsPeer::~WsPeer() { stop(); }

void WsPeer::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string WsPeer::wss_url(std::string_view path) const {
  return "wss://localhost:" + std::to_string(port_) + std::string(path);
}

void WsPeer::script(const common::json::Value& plan) const {
  dir_.write("script.json.tmp", plan.dump());
  std::filesystem::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

std::vector<WsPeerConnection> WsPeer::connections() const {
  std::vector<WsPeerConnection> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto v = common::json::parse(line);
    if (!v) throw std::runtime_error("bad peer log line: " + line);
    WsPeerConnection c;
    c.path = (*v)["path"].get<std::string>();
    const auto& m = (*v)["message"];
    if (m.is_string()) {
      auto parsed = common::json::parse(m.get<std::string>());
      c.message = parsed ? *parsed : common::json::Value(m);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zelk::test
