/*
 * Pulls chunks from the stream one at a time into a new stage object. Once that object exists, the
 * first failure is held in `failure` and ends the transfer, so one exit both removes the object
 * and answers why.
 */
#include "common/zlm/download.hpp"

#include <optional>
#include <utility>

namespace common::zlm {

boost::asio::awaitable<std::expected<ZlmObject, ZlmError>> download_to_object(
    common::clients::DownloaderStream& stream, std::uint64_t content_length, ZlmStage stage,
    std::uint64_t max_bytes, ChunkFn on_chunk) {
  using Answer = std::expected<ZlmObject, ZlmError>;
  // Nothing is created for an artifact that could fill the stage before its digest is checked.
  if (content_length > max_bytes)
    co_return Answer(std::unexpect,
                     ZlmError::of(ZlmErrorKind::DownloadTooLarge, {content_length, max_bytes}));
  auto created = co_await try_new_object(std::move(stage));
  if (!created) co_return Answer(std::unexpect, std::move(created.error()));
  ZlmObject object = std::move(*created);
  std::uint64_t received = 0;
  std::optional<ZlmError> failure;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) break;
    if (!*chunk) {
      std::string why = chunk->error().detail;
      if (why.empty()) why = "the answer held a frame that is not data";
      failure = ZlmError::of(ZlmErrorKind::DownloadBrokeOff, {received, content_length, why});
      break;
    }
    // Read before the chunk is moved into the write, as the count is needed after it.
    const std::uint64_t size = (*chunk)->size();
    // `received` never passes `content_length`, so the subtraction cannot wrap: with 10 announced
    // and 8 received, a chunk of 3 exceeds the 2 left and is not written.
    if (size > content_length - received) {
      failure = ZlmError::of(ZlmErrorKind::DownloadOverran, {content_length});
      break;
    }
    if (auto written = co_await object.write_bytes(std::move(**chunk)); !written) {
      failure = std::move(written.error());
      break;
    }
    received += size;
    if (on_chunk) co_await on_chunk(received);
  }
  if (!failure && received != content_length)
    failure = ZlmError::of(ZlmErrorKind::DownloadEndedShort, {received, content_length});
  if (!failure) {
    if (auto synced = co_await object.sync(); !synced) failure = std::move(synced.error());
  }
  // The removal's own result is dropped, so the caller hears what ended the transfer.
  if (failure) {
    (void)co_await std::move(object).remove();
    co_return Answer(std::unexpect, std::move(*failure));
  }
  co_return std::move(object);
}

}  // namespace common::zlm
