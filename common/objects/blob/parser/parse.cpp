#include "common/objects/blob/parser/parse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/objects/blob/parser/blob_builder.hpp"
#include "common/objects/blob/parser/fmt.hpp"
#include "common/objects/blob/parser/validate.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"

namespace common::objects::blob::parser {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<ZelkFile, ParserError> read_zelk_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(ParserError::file_io(ec));
  ZelkFile file;
  file.path = fs::is_directory(status) ? path / kZelkFileName : path;
  static_cast<void>(fs::status(file.path, ec));
  if (ec) return std::unexpected(ParserError::missing_zelk_file(file.path));
  auto text = read_whole_file(file.path);
  if (!text) return std::unexpected(ParserError::file_io(text.error()));
  if (!common::text::is_valid_utf8(*text)) {
    return std::unexpected(
        ParserError::file_io(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  file.text = std::move(*text);
  return file;
}

boost::asio::awaitable<std::expected<Blob, ParserError>> from_path(
    std::string id, fs::path path, std::optional<std::string> registry_id) {
  // The job captures by reference only: g++ 12 may destroy a temporary of a co_await expression
  // twice, which is harmless only for a trivially destructible closure. `path` lives in this frame,
  // which waits for the job.
  auto file = co_await common::sync::blocking([&path] { return read_zelk_file(path); });
  if (!file) co_return std::unexpected(file.error());
  auto parsed = read_parsed_toml(file->text);
  if (!parsed) co_return std::unexpected(ParserError::toml(parsed.error().message));
  if (auto r = co_await validate_info(parsed->info, file->path); !r)
    co_return std::unexpected(r.error());
  if (parsed->bind) {
    for (const auto& bind : *parsed->bind) {
      if (auto r = validate_bind(bind); !r) co_return std::unexpected(r.error());
    }
  }
  co_return build(std::move(id), std::move(registry_id), std::move(path), std::move(*parsed));
}

}  // namespace common::objects::blob::parser
