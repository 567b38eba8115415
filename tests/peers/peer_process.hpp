#pragma once
// One of the Python stand-ins of tests/peers run as a child process with a private directory: the
// peer makes its throwaway CA there and prints its ports as one JSON line when it is ready; the
// test writes the peer's script into the directory and reads back the JSON lines it logged. Ends
// the process when the object goes out of scope.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelk::test {

class PeerProcess {
 public:
  // Starts tests/peers/`script`. Throws, naming the peer by `what`, when it cannot be started or
  // its first line is not a JSON object holding every one of `port_keys`.
  PeerProcess(const std::string& script, const std::string& dir_prefix, const std::string& what,
              std::initializer_list<std::string_view> port_keys);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // A port from the peer's first line.
  int port(std::string_view key) const;
  // The CA that signed the peer's server certificate.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  const TempDir& dir() const { return dir_; }

  // Replaces the peer's script; written aside and renamed, so the peer never reads half of one.
  void script(const common::json::Value& script) const;
  // The lines the peer has logged so far, in order.
  std::vector<common::json::Value> logged() const;
  void clear_logged() const;

 private:
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  common::json::Value ports_;
};

}  // namespace zelk::test
