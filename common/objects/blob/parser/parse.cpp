/*
 * Takes a package from a path to a finished BLOB in stages: find and read the description file,
 * parse its TOML, check the info record and then the bindings, and build. The first stage to fail
 * ends the run and hands back its ParserError. from_path runs read_package as one job, and
 * read_package starts with read_zelk_file. Refusals such as a file that is too large travel as
 * std::error_code values of a category defined here, so they fit the same FileIo error as system
 * failures.
 */
#include "common/objects/blob/parser/parse.hpp"

#include <fcntl.h>

#include <system_error>

#include "common/objects/blob/parser/blob_builder.hpp"
#include "common/objects/blob/parser/fmt.hpp"
#include "common/objects/blob/parser/validate.hpp"
#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"

namespace common::objects::blob::parser {

namespace fs = std::filesystem;

namespace {

class ZelkFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelk_file"; }
  std::string message(int value) const override {
    switch (static_cast<ZelkFileErrc>(value)) {
      case ZelkFileErrc::NotRegularFile:
        return "the ZELK file is not a regular file";
      case ZelkFileErrc::TooLarge:
        return "the ZELK file is larger than " + std::to_string(kMaxZelkFileSize) + " bytes";
      case ZelkFileErrc::OutsidePackage:
        return "the ZELK file links outside its package directory";
    }
    return "unknown ZELK file error";
  }
};

}  // namespace

const std::error_category& zelk_file_category() {
  // Error codes compare their categories by address, so every code must refer to this one object.
  static const ZelkFileCategory category;
  return category;
}

std::error_code make_error_code(ZelkFileErrc e) {
  return {static_cast<int>(e), zelk_file_category()};
}

std::expected<ZelkFile, ParserError> read_zelk_file(const fs::path& path) {
  std::error_code ec;
  // A path that does not exist fails here as FileIo. MissingZelkFile needs this lookup to succeed
  // first, as for an existing directory with no "ZELK" in it.
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(ParserError::file_io(ec));
  ZelkFile file;
  const bool is_dir = fs::is_directory(status);
  file.path = is_dir ? path / kZelkFileName : path;
  fs::path dir = is_dir ? path : path.parent_path();
  // A bare file name has an empty parent, which open() would reject.
  if (dir.empty()) dir = ".";
  const fs::path name = is_dir ? fs::path(kZelkFileName) : path.filename();
  const common::posix::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(ParserError::file_io(common::posix::last_error()));
  auto text = common::posix::read_regular_file(dir_fd.get(), name, kMaxZelkFileSize);
  if (!text) {
    using Refusal = common::posix::ReadFileErrorKind;
    const auto& error = text.error();
    switch (error.kind()) {
      case Refusal::NotRegular:
        return std::unexpected(ParserError::file_io(make_error_code(ZelkFileErrc::NotRegularFile)));
      case Refusal::TooLarge:
        return std::unexpected(ParserError::file_io(make_error_code(ZelkFileErrc::TooLarge)));
      case Refusal::Outside:
        return std::unexpected(ParserError::file_io(make_error_code(ZelkFileErrc::OutsidePackage)));
      case Refusal::Io:
        break;
    }
    // Plain I/O failures arrive here from the switch; a file that is not there gets its own error,
    // with the full path rather than the bare name.
    if (error.code() == std::errc::no_such_file_or_directory)
      return std::unexpected(ParserError::missing_zelk_file(file.path));
    return std::unexpected(ParserError::file_io(error.code()));
  }
  // Content that is not UTF-8 comes back as EILSEQ.
  if (!common::text::is_valid_utf8(*text))
    return std::unexpected(
        ParserError::file_io(std::make_error_code(std::errc::illegal_byte_sequence)));
  file.text = std::move(*text);
  return file;
}

std::expected<Blob, ParserError> read_package(std::string id, const fs::path& path,
                                              std::optional<std::string> registry_id) {
  auto file = read_zelk_file(path);
  if (!file) return std::unexpected(file.error());
  auto parsed = read_parsed_toml(file->text);
  if (!parsed)
    return std::unexpected(ParserError::toml(traits::share_error(std::move(parsed.error()))));
  // Replaces info.object with its resolved text as well as checking it, so it has to run before
  // build.
  if (auto r = validate_info(parsed->info, file->path); !r) return std::unexpected(r.error());
  if (parsed->bind) {
    for (const auto& bind : *parsed->bind) {
      if (auto r = validate_bind(bind); !r) return std::unexpected(r.error());
    }
  }
  // Passes the path as the caller gave it, not file->path: for a directory the BLOB keeps the
  // directory.
  return build(std::move(id), std::move(registry_id), path, std::move(*parsed));
}

boost::asio::awaitable<std::expected<Blob, ParserError>> from_path(
    std::string id, fs::path path, std::optional<std::string> registry_id) {
  // The job owns what it reads: a cancelled caller resumes at once while the job runs on.
  co_return co_await common::sync::blocking(
      [id = std::move(id), path = std::move(path), registry_id = std::move(registry_id)]() mutable {
        return read_package(std::move(id), path, std::move(registry_id));
      });
}

}  // namespace common::objects::blob::parser
