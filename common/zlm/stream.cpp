/*
 * Compressed chunks go into a bounded queue from a coroutine, a decoder thread pops them and fills
 * fixed blocks with zstd output, and the archive reader takes those blocks through a callback.
 * Blocks circulate between a free list, a queue of full ones and the reader's hands, so a slow
 * reader stalls the decoder, which lets the chunk queue fill and suspends the producer. The
 * producer has to end the feed with close or abandon, since the decoder drains it before its
 * thread can be joined.
 */
#include "common/zlm/stream.hpp"

#include <zstd.h>

#include <utility>

#include "common/zlm/package_detail.hpp"

namespace common::zlm {

boost::asio::awaitable<void> ArtifactFeed::push(std::string chunk) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Nobody takes them any more.
      if (abandoned_) co_return;
      // The size is tested before the chunk is added, so the queue can pass the limit by one
      // chunk: with 8388607 bytes queued, a 65536-byte chunk still goes in and the next push
      // waits.
      if (queued_ < kFeedBytes || closed_) {
        queued_ += chunk.size();
        chunks_.push_back(std::move(chunk));
        ready_.notify_all();
        co_return;
      }
    }
    // The lock's scope has ended here, so the coroutine doesn't hold the mutex while suspended;
    // pop needs that mutex to make room. After waking, the loop tests everything again.
    co_await room_.notified();
  }
}

void ArtifactFeed::close(bool complete) {
  std::lock_guard lock(mutex_);
  // The first ending stands: a close(true) that follows abandon leaves complete_ false.
  if (closed_) return;
  closed_ = true;
  complete_ = complete;
  ready_.notify_all();
}

void ArtifactFeed::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    closed_ = true;
    ready_.notify_all();
  }
  // A producer waiting for room wakes and finds the feed abandoned; one about to wait finds the
  // permit.
  room_.notify_one();
}

std::optional<std::string> ArtifactFeed::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !chunks_.empty() || closed_; });
  // Queued chunks are handed out even after the feed is closed, so none means both closed and
  // drained.
  if (chunks_.empty()) return std::nullopt;
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  queued_ -= chunk.size();
  lock.unlock();
  room_.notify_one();
  return chunk;
}

bool ArtifactFeed::complete() {
  std::lock_guard lock(mutex_);
  return complete_;
}

bool ArtifactFeed::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

namespace detail {
namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

DecodingSource::DecodingSource(std::shared_ptr<ArtifactFeed> feed, std::uint64_t cap)
    : feed_(std::move(feed)), cap_(cap) {
  for (auto& block : blocks_) free_.push_back(&block);
  // Started last, because the thread uses the free list and the other members at once.
  thread_ = std::thread([this] { decode(); });
}

DecodingSource::~DecodingSource() { (void)finish(); }

la_ssize_t DecodingSource::read(struct archive* a, void* self, const void** out) {
  auto* source = static_cast<DecodingSource*>(self);
  Block* block = source->take();
  if (block == nullptr) {
    // The decoder is done: its fault is settled.
    if (!source->fault_) return 0;
    archive_set_error(a, EIO, "%s", source->fault_->display().c_str());
    return -1;
  }
  *out = block->data.data();
  return static_cast<la_ssize_t>(block->size);
}

const std::optional<ZlmError>& DecodingSource::finish() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  // This can block for as long as the feed stays open, since the decoder may be waiting in pop,
  // which stop_ doesn't wake. A second call, such as the destructor's, finds nothing to join.
  if (thread_.joinable()) thread_.join();
  return fault_;
}

DecodingSource::Block* DecodingSource::take() {
  std::unique_lock lock(mutex_);
  // The previous block becomes writable again here, so the reader must be done with its bytes
  // before asking for more.
  if (reading_ != nullptr) free_.push_back(std::exchange(reading_, nullptr));
  changed_.notify_all();
  changed_.wait(lock, [this] { return !full_.empty() || done_; });
  // Full blocks are served before the end is reported, so data decoded ahead of a fault still
  // reaches the reader.
  if (full_.empty()) return nullptr;
  reading_ = full_.front();
  full_.pop_front();
  changed_.notify_all();
  return reading_;
}

void DecodingSource::decode() {
  std::optional<ZlmError> fault;
  // An exception leaving the thread's function would terminate the process, so it becomes a fault
  // instead.
  try {
    fault = decode_all();
  } catch (...) {
    fault = ZlmError::of(ZlmErrorKind::BackgroundTaskFailed);
  }
  {
    std::lock_guard lock(mutex_);
    if (fault && !stop_) fault_ = std::move(fault);
    // Set before the feed is drained, so the reader learns of the end or the fault without waiting
    // for the download.
    done_ = true;
    changed_.notify_all();
  }
  // Whatever happened, the rest of the artifact is taken, so the download goes on to its end.
  while (feed_->pop()) {
  }
}

std::optional<ZlmError> DecodingSource::decode_all() {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return ZlmError::os(std::make_error_code(std::errc::not_enough_memory));
  std::string in;
  ZSTD_inBuffer input{nullptr, 0, 0};
  std::uint64_t read_total = 0;
  std::uint64_t decoded = 0;
  std::size_t pending = 1;
  bool eof = false;
  // False while a full output buffer may have left decoded data inside the decoder.
  bool flushed = true;
  for (;;) {
    Block* block = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !free_.empty() || stop_; });
      if (stop_) return std::nullopt;
      block = free_.back();
      free_.pop_back();
    }
    block->size = 0;
    while (block->size < block->data.size()) {
      // With the input used up but the last output buffer full, the decoder is called again on
      // empty input to release what it still holds, before another chunk is fetched.
      if (input.pos == input.size && flushed) {
        if (eof) break;
        auto chunk = feed_->pop();
        if (!chunk) {
          eof = true;
          continue;
        }
        read_total += chunk->size();
        in = std::move(*chunk);
        // The input buffer only points into `in`, which therefore lives outside the loop and is
        // replaced only once fully consumed.
        input = ZSTD_inBuffer{in.data(), in.size(), 0};
      }
      ZSTD_outBuffer output{block->data.data(), block->data.size(), block->size};
      const std::size_t before = output.pos;
      pending = ZSTD_decompressStream(ctx.get(), &output, &input);
      if (ZSTD_isError(pending))
        return package_error(ZlmErrorKind::CorruptCompressedData, ZSTD_getErrorName(pending));
      flushed = output.pos < output.size;
      decoded += output.pos - before;
      decoded_ = decoded;
      block->size = output.pos;
      // Exactly cap_ bytes pass and one more is a fault. The block that crosses the cap is never
      // queued for the reader.
      if (decoded > cap_) return package_error(ZlmErrorKind::DecompressedTooLarge);
    }
    const bool ended = eof && input.pos == input.size && flushed;
    {
      std::lock_guard lock(mutex_);
      if (block->size > 0) {
        full_.push_back(block);
      } else {
        // An empty block must not reach the reader, where a size of 0 would mean the end of the
        // stream.
        free_.push_back(block);
      }
      changed_.notify_all();
    }
    if (ended) {
      // A frame still open when the input ends means the stream was cut short; an artifact
      // that did not arrive whole is never taken as a whole stream.
      if (read_total == 0 || pending != 0 || !feed_->complete())
        return package_error(ZlmErrorKind::CorruptCompressedData, "stream cut short");
      return std::nullopt;
    }
  }
}

}  // namespace detail
}  // namespace common::zlm
