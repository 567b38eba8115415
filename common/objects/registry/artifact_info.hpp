#pragma once
// One downloadable build of a registry version: where to fetch it, until when the URL holds, the
// package-format version ("spec") it follows and the digest the download must match.

#include <optional>
#include <string>

#include "common/json/reader.hpp"
#include "common/objects/registry/date_time.hpp"

namespace common::objects::registry {

struct ArtifactInfo {
  std::string algorithm;  // digest algorithm; the installers accept only "blake3"
  std::string digest;     // 64 lower-case hexadecimal characters for BLAKE3
  // Package-format version ("v0"). The installers name a directory after it, once checked to be
  // one safe path component.
  std::string spec;
  std::string url;  // absolute URL, checked when read
  DateTime expires_at;
  std::optional<common::json::Value> artifact_metadata;

  bool operator==(const ArtifactInfo&) const = default;
};

std::expected<ArtifactInfo, common::json::Error> read_artifact_info(const common::json::Value& v);
std::expected<ArtifactInfo, common::json::Error> read_artifact_info_json(std::string_view text);

}  // namespace common::objects::registry
