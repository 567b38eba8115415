/*
 * Fills a Blob from its package through parser::from_path and defines the form it takes when that
 * read fails. parse returns a new record, while parse_update reads again with the record's own id,
 * path and registry id. It passes the result to update_from, which either moves in the new content
 * or calls mark_broken.
 */
#include "common/objects/blob/blob.hpp"

#include "common/objects/blob/parser/parse.hpp"

namespace common::objects::blob {

boost::asio::awaitable<std::expected<Blob, parser::ParserError>> Blob::parse(
    std::string id, std::filesystem::path path, std::optional<std::string> registry_id) {
  co_return co_await parser::from_path(std::move(id), std::move(path), std::move(registry_id));
}

Blob Blob::init_broken(std::string id, std::optional<std::string> registry_id,
                       std::filesystem::path path) {
  Blob blob;
  blob.id = std::move(id);
  blob.registry_id = std::move(registry_id);
  blob.name = kBrokenText;
  blob.object = kBrokenText;
  blob.path = std::move(path);
  // Unlike mark_broken, which leaves status and message alone, a record made here has no earlier
  // state to keep, so both are set.
  blob.status = BlobStatus::Failure;
  blob.flags = BlobFlags::BROKEN;
  blob.message = std::string(kBrokenMessage);
  return blob;
}

boost::asio::awaitable<std::expected<void, parser::ParserError>> Blob::parse_update() {
  co_return update_from(co_await parser::from_path(id, path, registry_id));
}

std::expected<void, parser::ParserError> Blob::update_from(
    std::expected<Blob, parser::ParserError> read) {
  if (!read) {
    mark_broken();
    return std::unexpected(std::move(read.error()));
  }
  name = std::move(read->name);
  object = std::move(read->object);
  bindings = std::move(read->bindings);
  return {};
}

void Blob::mark_broken() {
  name = kBrokenText;
  object = kBrokenText;
  flags.insert(BlobFlags::BROKEN);
  bindings.clear();
}

}  // namespace common::objects::blob
