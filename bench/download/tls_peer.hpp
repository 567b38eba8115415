#pragma once
// A minimal HTTPS server on loopback for the download benchmark: answers every GET with the same
// body of `body_size` bytes from memory, keeping connections alive, so the figure measures the
// client rather than the server. Its throwaway CA is made with the openssl command at start.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace zelk::bench {

class TlsPeer {
 public:
  explicit TlsPeer(std::size_t body_size);
  // Answers every GET with `body`.
  explicit TlsPeer(const std::string& body);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::string url(const std::string& path) const;  // https://localhost:<port><path>
  std::filesystem::path ca_file() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::bench
