#pragma once
// The extraction job of a streamed artifact, inside common/zlm (not a public header).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/zlm/package.hpp"

namespace common::zlm::detail {

// Blocking: creates the target's parents and decodes and extracts the whole feed into a new
// directory beside `target`, the placement keeping `turn` and ending on a thread of `threads` when
// it is dropped; the feed is taken to its end whatever fails.
Extracted extract_blocking(const std::shared_ptr<ArtifactFeed>& feed,
                           const std::filesystem::path& target, UnpackLimits limits,
                           std::uint64_t compressed_size, std::shared_ptr<InstallTurn> turn,
                           const common::sync::OwnThreads& threads);

}  // namespace common::zlm::detail
