#pragma once
// The extraction job of a streamed artifact, inside common/zlm (not a public header).

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/posix/posix.hpp"
#include "common/zlm/package.hpp"

namespace common::zlm::detail {

// Blocking: creates the target's parents and decodes and extracts the whole feed into a new
// directory beside `target`, the placement keeping `turn` and ending on `executor`'s pool when it
// is dropped; the feed is taken to its end whatever fails.
Extracted extract_blocking(const std::shared_ptr<ArtifactFeed>& feed,
                           const std::filesystem::path& target, UnpackLimits limits,
                           std::uint64_t compressed_size, std::shared_ptr<InstallTurn> turn,
                           const boost::asio::any_io_executor& executor);

}  // namespace common::zlm::detail
