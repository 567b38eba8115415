#pragma once
// The artifact's way from the download to the extraction, inside common/zlm (not a public header):
// the feed of compressed chunks, and the decoder that turns them into the tar stream on a thread of
// its own.

#include <archive.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/notify.hpp"
#include "common/zlm/zlm_error.hpp"

namespace common::zlm {

// The compressed artifact on its way from the download (on the runtime) to the extraction job (on
// the blocking pool): chunks in order, at most kFeedBytes waiting, so a slow disk holds the
// download back instead of filling memory.
class ArtifactFeed {
 public:
  static constexpr std::size_t kFeedBytes = std::size_t{8} << 20;

  // The producer: waits while the extraction is kFeedBytes behind.
  boost::asio::awaitable<void> push(std::string chunk);
  // The producer: no more chunks; `complete` says whether the artifact arrived whole.
  void close(bool complete);
  // The producer is gone without waiting for the extraction (killed), or the extraction never
  // started or failed before it read anything: what was extracted goes, and the producer's chunks,
  // now and later, are dropped instead of waiting for room.
  void abandon();

  // The consumer: the next chunk, or none once the feed is closed and empty.
  std::optional<std::string> pop();
  // The consumer, after the last chunk: whether the producer called the artifact whole.
  bool complete();
  bool abandoned();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;  // under mutex_
  std::size_t queued_ = 0;          // under mutex_
  bool closed_ = false;             // under mutex_
  bool complete_ = false;           // under mutex_
  bool abandoned_ = false;          // under mutex_
  common::sync::Notify room_;
};

namespace detail {

// The tar stream of a zstd artifact as it arrives, decoded on a thread of its own into a few blocks
// that the tar reader takes one at a time, so receiving, decoding and writing files overlap as
// zstd -d | tar x do. The feed is always taken to its end, also after a fault and after the reader
// stopped, so the download is never held up. The stream is bounded by `cap` decoded bytes, and a
// decoding fault is kept for the caller to tell from a fault of the archive itself.
class DecodingSource {
 public:
  DecodingSource(std::shared_ptr<ArtifactFeed> feed, std::uint64_t cap);
  DecodingSource(const DecodingSource&) = delete;
  DecodingSource& operator=(const DecodingSource&) = delete;
  ~DecodingSource();

  // The tar reader's callback: the next decoded block, 0 at the end, -1 on a fault.
  static la_ssize_t read(struct archive* a, void* self, const void** out);

  // Once the reader has stopped: lets the decoder take the rest of the feed, waits for it, and
  // answers its fault from before the stop, if it had one.
  const std::optional<ZlmError>& finish();
  // After `finish`: the bytes decoded.
  std::uint64_t decoded() const { return decoded_; }

 private:
  static constexpr std::size_t kDecodeBlock = std::size_t{1} << 20;

  struct Block {
    std::vector<char> data = std::vector<char>(kDecodeBlock);
    std::size_t size = 0;
  };

  // The next full block, handing the one the reader had back; none at the end or on a fault.
  Block* take();
  void decode();
  // Decodes until the end of the stream, a fault, or the reader's stop.
  std::optional<ZlmError> decode_all();

  std::shared_ptr<ArtifactFeed> feed_;
  std::uint64_t cap_;
  std::uint64_t decoded_ = 0;  // decoder thread only, then read after the join
  std::array<Block, 4> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block*> free_;       // under mutex_
  std::deque<Block*> full_;        // under mutex_, in stream order
  Block* reading_ = nullptr;       // the block the reader holds, under mutex_
  bool done_ = false;              // under mutex_
  bool stop_ = false;              // under mutex_
  std::optional<ZlmError> fault_;  // under mutex_ until done_
  std::thread thread_;
};

}  // namespace detail
}  // namespace common::zlm
