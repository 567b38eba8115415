#include "common/objects/blob/parser/parse.hpp"

#include <system_error>

#include "common/objects/blob/parser/blob_builder.hpp"
#include "common/objects/blob/parser/fmt.hpp"
#include "common/objects/blob/parser/validate.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/file.hpp"

namespace common::objects::blob::parser {

namespace fs = std::filesystem;

std::expected<ZelkFile, ParserError> read_zelk_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(ParserError::file_io(ec));
  ZelkFile file;
  file.path = fs::is_directory(status) ? path / kZelkFileName : path;
  static_cast<void>(fs::status(file.path, ec));
  if (ec) return std::unexpected(ParserError::missing_zelk_file(file.path));
  // Content that is not UTF-8 comes back as EILSEQ.
  auto text = common::text::read_utf8_file(file.path);
  if (!text) return std::unexpected(ParserError::file_io(text.error().os_error()));
  file.text = std::move(*text);
  return file;
}

boost::asio::awaitable<std::expected<Blob, ParserError>> from_path(
    std::string id, fs::path path, std::optional<std::string> registry_id) {
  // The job owns its path: a cancelled caller resumes at once while the job runs on.
  auto file = co_await common::sync::blocking([path] { return read_zelk_file(path); });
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
