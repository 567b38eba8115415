#pragma once
// Package stage objects: a downloaded artifact streamed into a file of its own in the package stage
// directory while its BLAKE3 digest is computed. The stage directory must be a real directory owned
// by the daemon's user (root) with mode 0700, reached from "/" through directories that no other
// user controls; files in it are created fresh (O_EXCL, no symlinks), 0600, through the descriptor
// of the checked directory.
//
//   auto object = co_await try_new_object();  // or try_new_object(ZlmStage{dir, geteuid()})
//   for (auto chunk : download) co_await object->write_bytes(std::move(chunk));
//   co_await object->sync();                  // once, after the last chunk
//   if (object->hash() != expected) co_await std::move(*object).remove();

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/hash/blake3_hasher.hpp"
#include "common/posix/posix.hpp"
#include "common/zlm/zlm_error.hpp"

namespace common::zlm {

inline constexpr std::string_view kDefaultStageDir = "/var/tmp/zelk/zlm";
inline constexpr std::size_t kObjectNameLength = 16;

// Where stage objects go and who must own that directory. `dir` must be absolute; every directory
// from "/" down to it must be owned by root or `owner`, must not be a symbolic link, and must not
// be writable by group or others unless it is a sticky directory owned by root (such as /var/tmp).
// Tests point `dir` into a TempDir and set `owner` to their own euid.
struct ZlmStage {
  std::filesystem::path dir{kDefaultStageDir};
  uid_t owner = 0;
};

// A stage file. Its descriptors are shared with the blocking jobs that use them: a job whose caller
// was killed keeps the object's file open until it ends, so its writes never land in a file opened
// later under the same number.
class ZlmObject {
 public:
  using SharedFd = std::shared_ptr<const common::posix::UniqueFd>;

  // Takes ownership of `dir_fd`, the stage directory's descriptor, and of `fd`, an open read-write
  // descriptor of the file `path` names in it. The file is removed through `dir_fd`.
  ZlmObject(int dir_fd, std::filesystem::path path, int fd);
  ZlmObject(ZlmObject&& other) noexcept = default;
  ZlmObject& operator=(ZlmObject&& other) noexcept = default;
  ZlmObject(const ZlmObject&) = delete;
  ZlmObject& operator=(const ZlmObject&) = delete;
  // Lets go of the file (closed once no job uses it); the file itself stays in the stage.
  ~ZlmObject() = default;

  const std::filesystem::path& path() const { return path_; }
  int native_handle() const { return fd_->get(); }
  // The file's descriptor, for a job to hold while it runs.
  const SharedFd& shared_handle() const { return fd_; }

  // Feeds the hasher, then writes the whole chunk, which the write job owns. A chunk whose write
  // fails still counts in `hash`: the object is then to be abandoned.
  boost::asio::awaitable<std::expected<void, ZlmError>> write_bytes(std::string chunk);
  // Copies the bytes first: they need not outlive the call.
  boost::asio::awaitable<std::expected<void, ZlmError>> write_bytes(
      std::span<const std::byte> chunk);
  boost::asio::awaitable<std::expected<void, ZlmError>> write_bytes(std::string_view chunk);
  boost::asio::awaitable<std::expected<void, ZlmError>> write_bytes(const char* chunk) {
    return write_bytes(std::string_view(chunk));
  }
  // Flushes the file's data and metadata to the storage device; call once after the last chunk.
  boost::asio::awaitable<std::expected<void, ZlmError>> sync();

  // The BLAKE3 digest of every byte fed so far, as 64 lower-case hexadecimal characters.
  std::string hash() const { return hasher_.finalize_hex(); }

  // Deletes the object's file; the object is consumed either way.
  boost::asio::awaitable<std::expected<void, ZlmError>> remove() &&;

  // The stage directory's descriptor, which the object keeps.
  int dir_handle() const { return dir_fd_->get(); }
  const SharedFd& shared_dir_handle() const { return dir_fd_; }

 private:
  // Declared before the file: the file is let go first.
  SharedFd dir_fd_;
  std::filesystem::path path_;
  common::hash::Blake3Hasher hasher_;
  SharedFd fd_;
};

// Walks to the stage directory from "/", creating what is missing (0700), checks every directory on
// the way, and creates a new file with a random 16-character name in it.
boost::asio::awaitable<std::expected<ZlmObject, ZlmError>> try_new_object(ZlmStage stage = {});

namespace detail {
// Blocking parts of try_new_object, exposed for tests. `open_stage_dir` answers an O_DIRECTORY
// descriptor of a checked stage directory; `create_stage_file` creates `name` in it (O_CREAT |
// O_EXCL | O_NOFOLLOW, mode 0600) and answers its descriptor.
std::expected<int, ZlmError> open_stage_dir(const ZlmStage& stage);
std::expected<int, std::error_code> create_stage_file(int dir_fd, const std::string& name);
}  // namespace detail

}  // namespace common::zlm
