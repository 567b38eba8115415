#pragma once
// The one version of a package that a registry query resolved to, with its builds. Installers pick
// the build to fetch with `get_latest_supported_artifact`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "common/objects/registry/artifact_info.hpp"

namespace common::objects::registry {

// Package-format specifications this build can install.
inline constexpr std::string_view kSupportedSpecs[] = {"v0"};

struct VersionInfo {
  // The version's label ("1.0.0+build.5"). Packages are installed in a directory named after it,
  // once checked to be one safe path component.
  std::string version;
  std::uint64_t downloads = 0;
  std::optional<std::string> license;
  std::vector<ArtifactInfo> artifacts;
  std::optional<common::json::Value> version_metadata;

  bool operator==(const VersionInfo&) const = default;

  // Sorts `artifacts` in place by spec, descending byte-wise and stable, and returns a copy of the
  // first one whose spec is supported; none when no artifact is.
  std::optional<ArtifactInfo> get_latest_supported_artifact();
};

std::expected<VersionInfo, common::json::Error> read_version_info(const common::json::Value& v);
std::expected<VersionInfo, common::json::Error> read_version_info_json(std::string_view text);

}  // namespace common::objects::registry
