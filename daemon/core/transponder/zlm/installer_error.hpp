#pragma once
// The error of one package install in the daemon: its fixed display text (which is also the message
// the gateway sees in the final status) and its protocol code, one variant per way an install can
// end early.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/traits/error.hpp"
#include "common/traits/error_table.hpp"

namespace zelkd::core::transponder::zlm {

enum class ZlmInstallerWorkerErrorKind : std::uint8_t {
  InvalidPayload,
  Client,
  Server,
  Auth,
  WhoAmIMissing,
  PublisherMissing,
  DownloadInfoMissing,
  NoSupportedArtifacts,
  NoSupportedHashAlgorithm,
  Downloader,
  InvalidContentLength,
  IoError,
  IncorrectHash,
  Unpack,
  Install,
  AddZelk,
  UnsafePath,
};

std::span<const common::traits::ErrorRow<ZlmInstallerWorkerErrorKind>> error_rows(
    ZlmInstallerWorkerErrorKind);

class ZlmInstallerWorkerError final
    : public common::traits::TableError<ZlmInstallerWorkerErrorKind,
                                        common::traits::ZelkProtocolError> {
 public:
  using TableError::TableError;
  // `text` is the payload of InvalidPayload, NoSupportedHashAlgorithm and UnsafePath, and the
  // wrapped error's text for Client, Downloader and IoError.
  ZlmInstallerWorkerError(Kind kind, std::string text);
  static ZlmInstallerWorkerError no_supported_artifacts(const std::vector<std::string>& specs);
};

}  // namespace zelkd::core::transponder::zlm
