#include "common/zlm/download.hpp"

#include <optional>
#include <utility>

namespace common::zlm {

boost::asio::awaitable<std::expected<ZlmObject, std::string>> download_to_object(
    common::clients::DownloaderStream& stream, std::uint64_t content_length, ZlmStage stage,
    std::uint64_t max_bytes, ChunkFn on_chunk) {
  using Answer = std::expected<ZlmObject, std::string>;
  // Nothing is created for an artifact that could fill the stage before its digest is checked.
  if (content_length > max_bytes) {
    co_return Answer(std::unexpect, "the artifact's " + std::to_string(content_length) +
                                        " bytes are more than the " + std::to_string(max_bytes) +
                                        " bytes a download may take");
  }
  auto created = co_await try_new_object(std::move(stage));
  if (!created) co_return Answer(std::unexpect, created.error().display());
  ZlmObject object = std::move(*created);
  const std::string of = " of " + std::to_string(content_length) + " bytes";
  std::uint64_t received = 0;
  std::optional<std::string> failure;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) break;
    if (!*chunk) {
      failure = "the download broke off after " + std::to_string(received) + of;
      if (const auto detail = chunk->error().detail(); !detail.empty())
        *failure += " (" + detail + ")";
      break;
    }
    const std::uint64_t size = (*chunk)->size();
    if (size > content_length - received) {
      failure =
          "the server sent more than the " + std::to_string(content_length) + " bytes it announced";
      break;
    }
    if (auto written = co_await object.write_bytes(std::move(**chunk)); !written) {
      failure = written.error().message();
      break;
    }
    received += size;
    if (on_chunk) co_await on_chunk(received);
  }
  if (!failure && received != content_length)
    failure = "the download ended after " + std::to_string(received) + of;
  if (!failure) {
    if (auto synced = co_await object.sync(); !synced) failure = synced.error().message();
  }
  if (failure) {
    (void)co_await std::move(object).remove();
    co_return Answer(std::unexpect, std::move(*failure));
  }
  co_return std::move(object);
}

}  // namespace common::zlm
