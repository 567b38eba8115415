/*
 * Runs a Python script as a child process whose stdin and stdout are pipes to this one. The
 * constructor blocks on the child's first output line and keeps it as the source for port(). From
 * then on the two sides talk through files in the private directory. stop() ends the child both
 * for the destructor and for a constructor that fails once the spawn was tried.
 */
#include "tests/peers/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace zelk::test {

PeerProcess::PeerProcess(const std::string& script, const std::string& dir_prefix,
                         const std::string& what, std::initializer_list<std::string_view> port_keys)
    : dir_(dir_prefix) {
  int out[2];
  int in[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which gets only the copies made
  // as 0 and 1; a child holding the write end of its own stdin would never see it close.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string path = std::string(ZELK_PEERS_DIR) + "/" + script;
  const std::string dir = dir_.path().string();
  const char* argv[] = {"/usr/bin/python3", path.c_str(), "--dir", dir.c_str(), nullptr};
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Has to happen before the read below: with this write end still open, a child that exits
  // without printing would leave the read waiting forever.
  close(out[1]);
  close(in[0]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;  // no process was started
    stop();
    throw std::runtime_error("cannot start the " + what);
  }
  // The loop also stops at end of file, so a child that dies early leaves a short or empty line,
  // which the check below turns into an exception.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto ports = common::json::parse(line);
  bool ready = ports && ports->is_object();
  for (const auto key : port_keys) ready = ready && ports->contains(key);
  if (!ready) {
    // The destructor does not run for a constructor that throws: end the process here.
    stop();
    throw std::runtime_error("the " + what + " did not start: \"" + line + "\"");
  }
  ports_ = std::move(*ports);
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
  // Both members are reset after use, so a second call does nothing.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child before dir_ is destroyed, as members go after the destructor's body.
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

int PeerProcess::port(std::string_view key) const { return ports_.at(std::string(key)).get<int>(); }

void PeerProcess::script(const common::json::Value& script) const {
  // Both names lie in the same directory, so the rename replaces the old file in one step.
  dir_.write("script.json.tmp", script.dump());
  std::filesystem::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

std::vector<common::json::Value> PeerProcess::logged() const {
  std::vector<common::json::Value> out;
  // A log that does not exist yet gives an empty list.
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // A last line without its newline is one the peer is still writing (a long frame's hex can
    // take several writes): it is read whole on a later call.
    if (in.eof()) break;
    auto v = common::json::parse(line);
    if (!v) throw std::runtime_error("bad peer log line: " + line);
    out.push_back(std::move(*v));
  }
  return out;
}

void PeerProcess::clear_logged() const {
  std::error_code ec;
  std::filesystem::remove(dir_ / "requests.jsonl", ec);
}

}  // namespace zelk::test
