#pragma once
// The few POSIX pieces every file-handling component needs, written once: an owned descriptor, the
// errno of a failed call as an error code and as the shared text, a write that takes everything,
// a walk of a directory's names and the debug quoting of a name or path. All of them block.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/traits/error_table.hpp"

namespace common::posix {

// Owns one descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor on; this owner holds none after.
  int release();
  // Closes now: the close's own failure (a delayed write error) is the caller's to see.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// `error` (an errno value) as an error code.
std::error_code errno_code(int error);
// The errno of the last failed call as an error code.
std::error_code last_error();
// "No such file or directory (os error 2)".
std::string os_error_text(std::error_code code);
std::string errno_text(int error);

// Writes all of `bytes`, going on after a signal. A write that takes nothing fails with
// `on_zero_write` (EIO unless the caller has a more precise error) instead of looping for ever.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes,
                                               std::error_code on_zero_write = {});
std::expected<void, std::error_code> write_all(int fd, std::string_view text,
                                               std::error_code on_zero_write = {});

// Calls `visit` with each name in the directory open at `dir_fd` ("." and ".." left out), in the
// order the file system lists them. The descriptor stays the caller's. `visit` answers false to
// stop early.
std::expected<void, std::error_code> for_each_entry(
    int dir_fd, const std::function<bool(std::string_view name)>& visit);
// The same for a directory named by path, opened without following a link at its last component.
std::expected<void, std::error_code> for_each_entry(
    const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& visit);

// Opens `relative` below the directory open at `dir_fd` with openat2: `resolve` holds the RESOLVE_*
// flags (RESOLVE_BENEATH keeps every step, links included, below the directory; RESOLVE_NO_SYMLINKS
// refuses a link anywhere on the way). O_CLOEXEC is always added.
std::expected<UniqueFd, std::error_code> open_at(int dir_fd, const std::filesystem::path& relative,
                                                 int flags, std::uint64_t resolve);

// Why a file was not read by `read_regular_file`, in words that follow "<path>: ".
enum class ReadFileErrorKind : std::uint8_t {
  Io,          // the operating system's error (the source)
  NotRegular,  // "it is not a regular file"
  TooLarge,    // "it is larger than <cap> bytes"
  Outside,     // "it links outside its directory": the path leads out of the directory
};
std::span<const common::traits::ErrorRow<ReadFileErrorKind>> error_rows(ReadFileErrorKind);

class ReadFileError final : public common::traits::TableError<ReadFileErrorKind> {
 public:
  static ReadFileError io(std::error_code code);
  static ReadFileError not_regular();
  static ReadFileError too_large(std::uintmax_t cap, std::uintmax_t size);
  static ReadFileError outside();

  // The operating system's error, or EINVAL, EFBIG or EXDEV for a refusal.
  std::error_code code() const { return code_; }
  // The size found, for TooLarge.
  std::uintmax_t size() const { return size_; }

 private:
  ReadFileError(Kind kind, std::vector<common::traits::ErrorArg> args,
                std::shared_ptr<const common::traits::Error> source, std::error_code code,
                std::uintmax_t size = 0)
      : TableError(kind, std::move(args), std::move(source)), code_(code), size_(size) {}

  std::error_code code_;
  std::uintmax_t size_ = 0;
};

// Reads `relative` below `dir_fd` whole, if it is a regular file of at most `max_size` bytes. The
// open never blocks (a FIFO or a device is refused, not waited on) and never leaves the directory
// (RESOLVE_BENEATH); a file that grows past the cap while it is read is refused too.
std::expected<std::string, ReadFileError> read_regular_file(int dir_fd,
                                                            const std::filesystem::path& relative,
                                                            std::uintmax_t max_size);

// `text` between double quotes with '"', '\' and control bytes escaped, as debug forms show names
// and paths.
std::string debug_quote(std::string_view text);
// Appends `text` escaped as `debug_quote` escapes it, with `quote` in the place of '"' and without
// the quotes around it: for texts shown between other quotes.
void append_debug_escaped(std::string& out, std::string_view text, char quote);

}  // namespace common::posix
