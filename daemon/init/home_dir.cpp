#include "daemon/init/home_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelkd::init {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string errno_text() { return std::strerror(errno); }

// Someone other than root could add, remove or rename entries here (a root-owned sticky
// directory such as /tmp keeps others away from root's entries).
bool others_can_change(const struct stat& info) {
  if (info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0) return false;
  return info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

HomeFd::~HomeFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<HomeFd, std::string> open_home(const std::filesystem::path& home) {
  struct stat info{};
  if (::lstat(home.c_str(), &info) != 0) return std::unexpected(errno_text());
  if (S_ISLNK(info.st_mode)) return std::unexpected("it is a symbolic link");
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(home, ec);
  if (ec) return std::unexpected(ec.message());

  // Walk down from the root without following links, so what was checked is what is opened.
  HomeFd current(::open("/", kDirFlags));
  if (current.get() < 0) return std::unexpected(errno_text());
  std::filesystem::path reached = "/";
  for (const auto& part : real.relative_path()) {
    if (::fstat(current.get(), &info) != 0) return std::unexpected(errno_text());
    if (others_can_change(info))
      return std::unexpected("its parent directory " + reached.string() +
                             " can be changed by users other than root");
    HomeFd next(::openat(current.get(), part.c_str(), kDirFlags));
    if (next.get() < 0)
      return std::unexpected(reached.string() + " changed while it was checked: " + errno_text());
    reached /= part;
    current = std::move(next);
  }
  if (::fstat(current.get(), &info) != 0) return std::unexpected(errno_text());
  if (info.st_uid != 0)
    return std::unexpected("it belongs to uid " + std::to_string(info.st_uid) + ", not to root");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected("it can be written by users other than root");
  return current;
}

}  // namespace zelkd::init
