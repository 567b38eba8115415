#pragma once
// Storing an artifact download in the package stage, for both programs: each chunk is hashed and
// written as it arrives, and the caller hears of it (progress line, status update). A transfer
// that breaks off, sends more than it announced or ends short fails, and its partial file is
// removed: a short file never passes on to the digest check as if the server had sent it whole. An
// artifact larger than the download cap is refused before anything is written.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "common/clients/downloader_client.hpp"
#include "common/zlm/zlm_object.hpp"

namespace common::zlm {

// The largest artifact a download takes unless the caller sets another cap.
inline constexpr std::uint64_t kDefaultMaxDownloadBytes = std::uint64_t{1} << 30;  // 1 GiB

// Called after each written chunk with the bytes received so far.
using ChunkFn = std::function<boost::asio::awaitable<void>(std::uint64_t received)>;

// The filled and flushed object, or why the download failed.
boost::asio::awaitable<std::expected<ZlmObject, ZlmError>> download_to_object(
    common::clients::DownloaderStream& stream, std::uint64_t content_length, ZlmStage stage,
    std::uint64_t max_bytes = kDefaultMaxDownloadBytes, ChunkFn on_chunk = {});

}  // namespace common::zlm
