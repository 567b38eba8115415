#pragma once
// The error of one package install in the daemon: its fixed display text (which is also the message
// the gateway sees in the final status) and its protocol code, one variant per way an install can
// end early.

#include <string>
#include <vector>

#include "common/traits/error.hpp"

namespace zelkd::core::transponder::zlm::workers::installer {

class ZlmInstallerWorkerError final : public common::traits::ZelkProtocolError {
 public:
  enum class Kind {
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
  };

  // `text` is the payload of InvalidPayload and NoSupportedHashAlgorithm, and the inner error's
  // display text for Client, Downloader and IoError.
  explicit ZlmInstallerWorkerError(Kind kind, std::string text = {})
      : kind_(kind), text_(std::move(text)) {}
  static ZlmInstallerWorkerError no_supported_artifacts(std::vector<std::string> specs) {
    ZlmInstallerWorkerError e(Kind::NoSupportedArtifacts);
    e.specs_ = std::move(specs);
    return e;
  }

  Kind kind() const { return kind_; }
  // "Invalid payload: `x`", "API client error: ...", "No supported artifacts: [\"v2\", \"v1\"]".
  std::string display() const override;
  // "InvalidPayload(\"x\")", "Server", "NoSupportedArtifacts([\"v2\", \"v1\"])".
  std::string debug() const override;
  // "INVALID_PAYLOAD", "API_CLIENT_ERROR", ...
  std::string code() const override;

 private:
  Kind kind_;
  std::string text_;
  std::vector<std::string> specs_;
};

}  // namespace zelkd::core::transponder::zlm::workers::installer
