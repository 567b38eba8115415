#pragma once
// A package directory's identity as a BLOB record or an install's evidence names it, read off the
// directory the way the daemon keeps it: the token in "user.zelk.identity" with the directory's
// inode ("TOKEN INODE"), or a token a release before kept in "security.zelk.identity" alone; "no
// token" when it has neither. No device number is part of it.
//
//   EXPECT_EQ(zelk::test::slurp(record / "package"), zelk::test::identity_text(dir));

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>

namespace zelk::test {

inline std::string identity_text(const std::filesystem::path& dir) {
  char token[64] = {};
  ssize_t n = ::getxattr(dir.c_str(), "security.zelk.identity", token, sizeof token - 1);
  if (n > 0) return std::string(token, static_cast<std::size_t>(n));
  n = ::getxattr(dir.c_str(), "user.zelk.identity", token, sizeof token - 1);
  struct stat st{};
  if (n <= 0 || ::stat(dir.c_str(), &st) != 0) return "no token";
  return std::string(token, static_cast<std::size_t>(n)) + " " + std::to_string(st.st_ino);
}

}  // namespace zelk::test
