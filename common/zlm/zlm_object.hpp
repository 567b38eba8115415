#pragma once
// Package stage objects: a downloaded artifact streamed into a file of its own in the package stage
// directory while its BLAKE3 digest is computed. The stage directory must be a real directory owned
// by the daemon's user (root) with mode 0700; files in it are created fresh (O_EXCL, no symlinks),
// 0600.
//
//   auto object = co_await try_new_object();  // or try_new_object(ZlmStage{dir, geteuid()})
//   for (auto chunk : download) co_await object->write_bytes(chunk);
//   co_await object->sync();                  // once, after the last chunk
//   if (object->hash() != expected) co_await std::move(*object).remove();

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/hash/blake3_hasher.hpp"

namespace common::zlm {

inline constexpr std::string_view kDefaultStageDir = "/var/tmp/zelk/zlm";
inline constexpr std::size_t kObjectNameLength = 16;

// Failures of the stage itself. Operating-system failures are passed on unchanged as
// std::system_category codes; these are the ones the stage adds.
enum class ZlmErrc {
  BackgroundTaskFailed = 1,
  StageIsSymlink,
  StageNotDirectory,
  StageWrongOwner,
  StageWrongMode,
  WriteZero,
  NoFreeName,
};

const std::error_category& zlm_category();
std::error_code make_error_code(ZlmErrc e);

// Where stage objects go and who must own that directory. Tests point `dir` into a TempDir and set
// `owner` to their own euid.
struct ZlmStage {
  std::filesystem::path dir{kDefaultStageDir};
  uid_t owner = 0;
};

class ZlmObject {
 public:
  // Takes ownership of `fd`, an open read-write descriptor of the file at `path`.
  ZlmObject(std::filesystem::path path, int fd);
  ZlmObject(ZlmObject&& other) noexcept;
  ZlmObject& operator=(ZlmObject&& other) noexcept;
  ZlmObject(const ZlmObject&) = delete;
  ZlmObject& operator=(const ZlmObject&) = delete;
  // Closes the file; the file itself stays in the stage.
  ~ZlmObject();

  const std::filesystem::path& path() const { return path_; }
  int native_handle() const { return fd_; }

  // Feeds the hasher, then writes the whole chunk. The chunk must stay valid until this completes.
  // A chunk whose write fails still counts in `hash`: the object is then to be abandoned.
  boost::asio::awaitable<std::expected<void, std::error_code>> write_bytes(
      std::span<const std::byte> chunk);
  boost::asio::awaitable<std::expected<void, std::error_code>> write_bytes(std::string_view chunk);
  // Flushes the file's data and metadata to the storage device; call once after the last chunk.
  boost::asio::awaitable<std::expected<void, std::error_code>> sync();

  // The BLAKE3 digest of every byte fed so far, as 64 lower-case hexadecimal characters.
  std::string hash() const { return hasher_.finalize_hex(); }

  // Deletes the object's file; the object is consumed either way.
  boost::asio::awaitable<std::expected<void, std::error_code>> remove() &&;

 private:
  std::filesystem::path path_;
  common::hash::Blake3Hasher hasher_;
  int fd_ = -1;
};

// Creates the stage directory (with its parents) when it is missing, checks it, and creates a new
// file with a random 16-character name in it.
boost::asio::awaitable<std::expected<ZlmObject, std::error_code>> try_new_object(
    ZlmStage stage = {});

namespace detail {
// Blocking parts of try_new_object, exposed for tests. `open_stage_dir` answers an O_DIRECTORY
// descriptor of a checked stage directory; `create_stage_file` creates `name` in it (O_CREAT |
// O_EXCL | O_NOFOLLOW, mode 0600) and answers its descriptor.
std::expected<int, std::error_code> open_stage_dir(const ZlmStage& stage);
std::expected<int, std::error_code> create_stage_file(int dir_fd, const std::string& name);
}  // namespace detail

}  // namespace common::zlm

template <>
struct std::is_error_code_enum<common::zlm::ZlmErrc> : std::true_type {};
