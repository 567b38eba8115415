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
  blob.status = BlobStatus::Failure;
  blob.flags = BlobFlags::BROKEN;
  blob.message = std::string(kBrokenMessage);
  return blob;
}

boost::asio::awaitable<std::expected<void, parser::ParserError>> Blob::parse_update() {
  auto fresh = co_await parser::from_path(id, path, registry_id);
  if (!fresh) {
    name = kBrokenText;
    object = kBrokenText;
    flags.insert(BlobFlags::BROKEN);
    bindings.clear();
    co_return std::unexpected(std::move(fresh.error()));
  }
  name = std::move(fresh->name);
  object = std::move(fresh->object);
  bindings = std::move(fresh->bindings);
  co_return std::expected<void, parser::ParserError>{};
}

}  // namespace common::objects::blob
