#pragma once
// The run state of a BLOB. Its display text is the variant name ("Started"); the JSON and the
// local API carry the upper-case word ("STARTED").

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace common::objects::blob {

enum class BlobStatus : std::uint8_t {
  Unknown = 0,
  Starting = 1,
  Started = 2,
  Stopping = 3,
  Stopped = 4,
  Failure = 5,
};

// "Unknown", "Starting", ...
std::string_view to_string(BlobStatus status);
// "UNKNOWN", "STARTING", ...
std::string_view json_text(BlobStatus status);

// Exact match of an upper-case word; every other text, "UNKNOWN" and "" included, is Unknown.
BlobStatus blob_status_from_str(std::string_view text);

void write_json(common::json::Writer& w, BlobStatus status);
// A JSON string, upper-cased (full Unicode case mapping) and then matched like
// blob_status_from_str, so an unknown word is Unknown rather than an error.
std::expected<BlobStatus, common::json::Error> read_blob_status(const common::json::Value& v);

}  // namespace common::objects::blob
