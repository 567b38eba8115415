#pragma once
// A private directory under the system temporary directory, removed with everything in it when the
// object goes out of scope. Tests use it for homes, package trees and sockets.

#include <filesystem>
#include <string>

namespace zelk::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zelk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `content` to `rel` below the directory, creating parent directories.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zelk::test
