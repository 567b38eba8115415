#include "daemon/core/transponder/zlm/installer_error.hpp"

#include <array>
#include <string_view>

namespace zelkd::core::transponder::zlm::workers::installer {
namespace {

struct Row {
  std::string_view name;
  std::string_view code;
  // The display text, or its start when the payload follows.
  std::string_view text;
  enum class Payload { None, Quoted, Inner, Specs } payload;
};

using P = Row::Payload;
// One row per variant, in declaration order.
constexpr std::array<Row, 16> kRows = {{
    {"InvalidPayload", "INVALID_PAYLOAD", "Invalid payload: ", P::Quoted},
    {"Client", "API_CLIENT_ERROR", "API client error: ", P::Inner},
    {"Server", "API_SERVER_ERROR", "API server error.", P::None},
    {"Auth", "AUTHENTICATION_ERROR", "Authentication error.", P::None},
    {"WhoAmIMissing", "WHOAMI_MISSING", "The WhoAmI object is missing.", P::None},
    {"PublisherMissing", "PUBLISHER_MISSING", "The message bus publisher is missing.", P::None},
    {"DownloadInfoMissing", "DOWNLOAD_INFO_MISSING", "Download info is missing.", P::None},
    {"NoSupportedArtifacts", "NO_SUPPORTED_ARTIFACTS", "No supported artifacts: ", P::Specs},
    {"NoSupportedHashAlgorithm", "UNSUPPORTED_HASH_ALGORITHM", "Hash algorithm ", P::Quoted},
    {"Downloader", "DOWNLOADER_ERROR", "Downloader error: ", P::Inner},
    {"InvalidContentLength", "INVALID_CONTENT_LENGTH", "Invalid content length.", P::None},
    {"IoError", "IO_ERROR", "IO error: ", P::Inner},
    {"IncorrectHash", "INCORRECT_HASH", "Incorrect hash.", P::None},
    {"Unpack", "UNPACK_ERROR", "Failed to unpack archive.", P::None},
    {"Install", "INSTALLATION_FAILURE", "Installation failure.", P::None},
    {"AddZelk", "ADD_ZELK_ERROR", "Failed to add zelk to index.", P::None},
}};

const Row& row(ZlmInstallerWorkerError::Kind kind) { return kRows.at(static_cast<std::size_t>(kind)); }

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string spec_list(const std::vector<std::string>& specs) {
  std::string out = "[";
  for (std::size_t i = 0; i < specs.size(); ++i) out += (i ? ", " : "") + quoted(specs[i]);
  return out + "]";
}

}  // namespace

std::string ZlmInstallerWorkerError::display() const {
  const Row& r = row(kind_);
  std::string text(r.text);
  switch (r.payload) {
    case P::None:
      break;
    case P::Quoted:
      text += "`" + text_ + "`";
      if (kind_ == Kind::NoSupportedHashAlgorithm) text += " is not supported.";
      break;
    case P::Inner:
      text += text_;
      break;
    case P::Specs:
      text += spec_list(specs_);
      break;
  }
  return text;
}

std::string ZlmInstallerWorkerError::debug() const {
  const Row& r = row(kind_);
  switch (r.payload) {
    case P::None:
      return std::string(r.name);
    case P::Specs:
      return std::string(r.name) + "(" + spec_list(specs_) + ")";
    default:
      return std::string(r.name) + "(" + quoted(text_) + ")";
  }
}

std::string ZlmInstallerWorkerError::code() const { return std::string(row(kind_).code); }

}  // namespace zelkd::core::transponder::zlm::workers::installer
