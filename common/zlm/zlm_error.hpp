#pragma once
// The one error of the package code (downloads, unpacking, placement and the install pipeline), on
// the house error table: a kind with its fixed text, the values it names, and the operating
// system's or a client's error it wraps. The install's front-ends (the client's `install`, the
// daemon's installer worker) word each kind their own way from the same values.
//
//   if (error.kind() == ZlmErrorKind::IncorrectHash) show(error.arg(0), error.arg(1));
//   if (auto* api = error.source_as<common::clients::ApiClientError>()) ...

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/traits/error_table.hpp"

namespace common::zlm {

enum class ZlmErrorKind : std::uint8_t {
  // The operating system's error (the source), alone or about a path or a name (arg 0).
  Io,
  IoAt,
  BackgroundTaskFailed,
  // Archives; arg 0: what the refusal concerns (an entry's name, the decoder's reason).
  // UnpackedTooManyEntries's arg 0 is the bound; UnpackedTooDeep's are the bound and the entry.
  CorruptCompressedData,
  DecompressedTooLarge,
  CorruptArchive,
  UnsafeArchiveEntry,
  UnpackedTooLarge,
  UnpackedTooManyEntries,
  UnpackedTooDeep,
  UnsafePackageEntry,
  // The install directory. UnsafePathComponent's arg 0 names the value: `version "1.0/x"`,
  // escaped; OldVersionKept's says why the installed version's BLOB stays.
  UnsafePathComponent,
  OldVersionKept,
  // Downloads; args: sizes in bytes (and why a transfer broke off, how long one stalled).
  DownloadTooLarge,
  DownloadBrokeOff,
  DownloadOverran,
  DownloadEndedShort,
  DownloadStalled,
  // The install pipeline's own ends (common/zlm/install.hpp says what each one carries).
  NoIdentity,
  RegistryRequest,
  RegistryUnauthorized,
  RegistryServerError,
  NotFound,
  UnexpectedAnswer,
  NoSupportedArtifacts,
  UnsupportedHashAlgorithm,
  DownloadRefused,
  NoContentLength,
  IncorrectHash,
  NoPackageDirectory,
  Stopped,
  Unregistered,
  OutcomeUnknown,
  // The new version was registered and then taken from its target before the install ended (arg
  // 0: the target): no refusal, and nothing of the install is left there.
  RemovedAfterRegistration,
  // The package judged before it is placed: its ZELK file is missing, is not a regular file, or
  // does not parse (source: the reader's error, which says why).
  NoZelkFile,
  ZelkNotRegularFile,
  ZelkUnparsable,
  // The registrar refused the new version because the BLOB of the version it replaces is being
  // removed (source: its answer): the old version went back to that removal, and nothing of the
  // install is registered.
  RemovalUnderWay,
};
std::span<const common::traits::ErrorRow<ZlmErrorKind>> error_rows(ZlmErrorKind);

class ZlmError final : public common::traits::TableError<ZlmErrorKind> {
 public:
  using TableError::TableError;

  // A kind with the values it names.
  static ZlmError of(Kind kind, std::vector<common::traits::ErrorArg> args = {}) {
    return ZlmError(kind, std::move(args));
  }
  // The operating system's `code`, about `about` (a path, a name) when it is not empty.
  static ZlmError os(std::error_code code, std::string about = {});
  // The errno of the last failed call.
  static ZlmError last_os(std::string about = {});

  // The operating system's code of Io and IoAt; an empty code for every other kind.
  std::error_code os_code() const;
  // The text of value `index`; empty past the last one.
  std::string arg(std::size_t index) const;
  // The wrapped error when it is an `E` (ApiClientError, DownloaderError, a front-end's own).
  template <typename E>
  const E* source_as() const {
    if (const auto* held = dynamic_cast<const common::traits::HeldError<E>*>(source()))
      return &held->get();
    return dynamic_cast<const E*>(source());
  }
};

}  // namespace common::zlm
