/*
 * Gives each kind of install failure its message and protocol code, and builds the errors that
 * carry them. One constant table holds a row per kind, and `error_rows` hands it out, chosen by
 * the type of its argument alone. The constructor decides whether a text fills the row's `{}` or
 * becomes the wrapped source behind `{source}`.
 */
#include "daemon/core/transponder/zlm/installer_error.hpp"

#include <memory>

namespace zelkd::core::transponder::zlm {
namespace {

using K = ZlmInstallerWorkerErrorKind;
using Row = common::traits::ErrorRow<K>;

constexpr Row kRows[] = {
    {K::InvalidPayload, "InvalidPayload", "Invalid payload: `{}`", "INVALID_PAYLOAD"},
    {K::Client, "Client", "API client error: {source}", "API_CLIENT_ERROR"},
    {K::Server, "Server", "API server error.", "API_SERVER_ERROR"},
    {K::Auth, "Auth", "Authentication error.", "AUTHENTICATION_ERROR"},
    {K::WhoAmIMissing, "WhoAmIMissing", "The WhoAmI object is missing.", "WHOAMI_MISSING"},
    {K::PublisherMissing, "PublisherMissing", "The message bus publisher is missing.",
     "PUBLISHER_MISSING"},
    {K::DownloadInfoMissing, "DownloadInfoMissing", "Download info is missing.",
     "DOWNLOAD_INFO_MISSING"},
    {K::NoSupportedArtifacts, "NoSupportedArtifacts", "No supported artifacts: {}",
     "NO_SUPPORTED_ARTIFACTS"},
    {K::NoSupportedHashAlgorithm, "NoSupportedHashAlgorithm",
     "Hash algorithm `{}` is not supported.", "UNSUPPORTED_HASH_ALGORITHM"},
    {K::Downloader, "Downloader", "Downloader error: {source}", "DOWNLOADER_ERROR"},
    {K::InvalidContentLength, "InvalidContentLength", "Invalid content length.",
     "INVALID_CONTENT_LENGTH"},
    {K::IoError, "IoError", "IO error: {source}", "IO_ERROR"},
    {K::IncorrectHash, "IncorrectHash", "Incorrect hash.", "INCORRECT_HASH"},
    {K::Unpack, "Unpack", "Failed to unpack archive.", "UNPACK_ERROR"},
    {K::Install, "Install", "Installation failure.", "INSTALLATION_FAILURE"},
    {K::AddZelk, "AddZelk", "Failed to add zelk to index.", "ADD_ZELK_ERROR"},
    // A registry value that names a directory but is not one safe path component is refused with
    // its own message, not as a generic client error.
    {K::UnsafePath, "UnsafePath", "Unsafe path: {} is not one safe path component.", "UNSAFE_PATH"},
};
static_assert(common::traits::error_table_ok(kRows));

// Names the kinds whose row shows `{source}`. Row and function must change together, or the text
// lands where the message does not look for it.
bool wraps(K kind) { return kind == K::Client || kind == K::Downloader || kind == K::IoError; }

}  // namespace

std::span<const Row> error_rows(K) { return kRows; }

// Both arguments test the same `wraps(kind)`, so `text` is either moved into the argument list or
// copied into a `TextError`, not both. Their unspecified evaluation order therefore cannot leave a
// moved-from text to be copied.
ZlmInstallerWorkerError::ZlmInstallerWorkerError(Kind kind, std::string text)
    : TableError(kind,
                 wraps(kind) ? std::vector<common::traits::ErrorArg>{}
                             : std::vector<common::traits::ErrorArg>{std::move(text)},
                 wraps(kind) ? std::make_shared<const common::traits::TextError>(text) : nullptr) {}

ZlmInstallerWorkerError ZlmInstallerWorkerError::no_supported_artifacts(
    const std::vector<std::string>& specs) {
  // Shown as a list of quoted texts: ["v2", "v1"].
  std::string list = "[";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    list += i ? ", \"" : "\"";
    for (char c : specs[i]) {
      // A quote or backslash in a spec is escaped, so a"b is listed as "a\"b" and does not seem to
      // end early.
      if (c == '"' || c == '\\') list += '\\';
      list += c;
    }
    list += "\"";
  }
  list += "]";
  // The whole list is one argument, since the row has a single `{}`; empty `specs` give `[]`.
  return ZlmInstallerWorkerError(Kind::NoSupportedArtifacts, {common::traits::ErrorArg(list, list)},
                                 nullptr);
}

}  // namespace zelkd::core::transponder::zlm
