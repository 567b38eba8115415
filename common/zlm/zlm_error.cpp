/*
 * Ties each kind of package error to its name and message template, and converts operating system
 * errors to and from that form. The table is checked at compile time and handed to the shared
 * error code through an overload chosen by the enum type. On the way in, an error code becomes the
 * wrapped source, and the presence of a path or name decides between the two system error kinds.
 * On the way out, the code is recovered from that source, and the named values are read back as
 * text by position.
 */
#include "common/zlm/zlm_error.hpp"

#include <cerrno>
#include <memory>

namespace common::zlm {
namespace {

using K = ZlmErrorKind;
// `{}` stands for the values in the order they are passed, and `{source}` for the wrapped error.
// DownloadEndedShort with 3 and 10 reads "the download ended after 3 of 10 bytes". Whoever builds
// an error must therefore pass its values in the order the text names them, since front-ends read
// them by the same positions.
constexpr common::traits::ErrorRow<K> kRows[] = {
    {K::Io, "Io", "{source}"},
    {K::IoAt, "IoAt", "{source}: {}"},
    {K::BackgroundTaskFailed, "BackgroundTaskFailed", "background task failed"},
    {K::CorruptCompressedData, "CorruptCompressedData",
     "the compressed data is corrupt or cut short: {}"},
    {K::DecompressedTooLarge, "DecompressedTooLarge",
     "the decompressed archive is larger than allowed"},
    {K::CorruptArchive, "CorruptArchive", "the archive cannot be read: {}"},
    {K::UnsafeArchiveEntry, "UnsafeArchiveEntry", "archive entry is refused: {}"},
    {K::UnpackedTooLarge, "UnpackedTooLarge", "the unpacked files are larger than allowed: {}"},
    {K::UnpackedTooManyEntries, "UnpackedTooManyEntries",
     "the archive holds more than the {} entries allowed"},
    {K::UnpackedTooDeep, "UnpackedTooDeep",
     "archive entry is nested deeper than the {} directories allowed: {}"},
    {K::UnsafePackageEntry, "UnsafePackageEntry",
     "package entry is neither a directory nor a regular file: {}"},
    {K::UnsafePathComponent, "UnsafePathComponent",
     "registry value is not one safe path component: {}"},
    {K::OldVersionKept, "OldVersionKept", "the installed version could not be replaced: {}"},
    {K::DownloadTooLarge, "DownloadTooLarge",
     "the artifact's {} bytes are more than the {} bytes a download may take"},
    {K::DownloadBrokeOff, "DownloadBrokeOff", "the download broke off after {} of {} bytes ({})"},
    {K::DownloadOverran, "DownloadOverran", "the server sent more than the {} bytes it announced"},
    {K::DownloadEndedShort, "DownloadEndedShort", "the download ended after {} of {} bytes"},
    {K::DownloadStalled, "DownloadStalled",
     "the download stalled after {} of {} bytes: less than {} bytes arrived in {}"},
    {K::NoIdentity, "NoIdentity", "there is no identity to ask the registry with"},
    {K::RegistryRequest, "RegistryRequest", "the registry could not be asked: {source}"},
    {K::RegistryUnauthorized, "RegistryUnauthorized",
     "the registry refused the identity on every attempt"},
    {K::RegistryServerError, "RegistryServerError", "the registry answered {} on every attempt"},
    {K::NotFound, "NotFound", "{} was not found in the ZLM index"},
    {K::UnexpectedAnswer, "UnexpectedAnswer", "the registry answered {} with {}"},
    {K::NoSupportedArtifacts, "NoSupportedArtifacts", "no artifact of a supported spec: {}"},
    {K::UnsupportedHashAlgorithm, "UnsupportedHashAlgorithm",
     "the hash algorithm {} is not supported"},
    {K::DownloadRefused, "DownloadRefused", "{source}"},
    {K::NoContentLength, "NoContentLength", "the artifact's answer has no valid Content-Length"},
    {K::IncorrectHash, "IncorrectHash", "the artifact's digest {} is not the expected {}"},
    {K::NoPackageDirectory, "NoPackageDirectory", "the archive holds no package directory"},
    {K::Stopped, "Stopped", "the install was stopped: {source}"},
    {K::Unregistered, "Unregistered",
     "the package was not registered, so it is not installed: {source}"},
    {K::OutcomeUnknown, "OutcomeUnknown",
     "the registration's outcome was not seen, so the install's outcome is not known yet: "
     "{source}"},
    {K::RemovedAfterRegistration, "RemovedAfterRegistration",
     "the new version was registered, then removed from {} before the install ended"},
    {K::NoZelkFile, "NoZelkFile", "the package has no ZELK file"},
    {K::ZelkNotRegularFile, "ZelkNotRegularFile", "the package's ZELK file is not a regular file"},
    {K::ZelkUnparsable, "ZelkUnparsable", "the package's ZELK file does not parse: {source}"},
    {K::RemovalUnderWay, "RemovalUnderWay",
     "the installed version is being removed, so the new version is not installed: {source}"},
};
// A table the check rejects stops the build instead of giving a wrong message at run time.
static_assert(common::traits::error_table_ok(kRows));

}  // namespace

// The argument's value is not used: its type alone selects this overload. The span points at a
// table with static lifetime, so callers may keep it.
std::span<const common::traits::ErrorRow<ZlmErrorKind>> error_rows(ZlmErrorKind) { return kRows; }

// With an empty `about` the result is Io and carries no values; with "/a" it is IoAt, "/a" becomes
// arg 0, and the text ends in ": /a". Both keep the code in the source, where `os_code` finds it.
ZlmError ZlmError::os(std::error_code code, std::string about) {
  auto source = std::make_shared<const common::traits::OsError>(code);
  if (about.empty()) return ZlmError(Kind::Io, {}, std::move(source));
  return ZlmError(Kind::IoAt, {std::move(about)}, std::move(source));
}

// errno is read here, so nothing that may change it should run between the failed call and this
// one. The system category is what lets the code compare equal to `std::errc` values.
ZlmError ZlmError::last_os(std::string about) {
  return os(std::error_code(errno, std::system_category()), std::move(about));
}

// The kind is checked first, so a system error wrapped by another kind is not reported here. The
// cast gives null for a missing source or one of another type, and the answer is then the empty
// code. That code has value 0, which reads as success, so it says nothing about whether an error
// happened.
std::error_code ZlmError::os_code() const {
  if (kind() != Kind::Io && kind() != Kind::IoAt) return {};
  const auto* os = dynamic_cast<const common::traits::OsError*>(source());
  return os != nullptr ? os->code() : std::error_code{};
}

// Indexes start at 0: with two values, `arg(1)` is the second and `arg(2)` is empty. An empty
// answer can also be a value whose own text is empty.
std::string ZlmError::arg(std::size_t index) const {
  return index < args().size() ? args()[index].display() : std::string();
}

}  // namespace common::zlm
