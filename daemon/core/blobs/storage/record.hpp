#pragma once
// One BLOB record on disk: a directory named by the BLOB id under the store root holding
// "version" ("v1"), "metadata" (compact JSON), "package" (the package directory's identity: the
// token kept on the directory, common/posix/identity.hpp, or an earlier release's device and
// inode), "link" (a symbolic link to the package directory) and an empty "cookie" written last,
// once everything before it is on the device: the record counts from then on. A record that goes
// gets "removing" first, written whole (under a temporary name, flushed, then renamed into place):
// the choice ("keep" or "cascade": whether its package goes too), the package directory's identity
// and its path, one a line, the path last. It keeps the marker until everything else is gone; from
// then on it counts no more as a BLOB to start, and a start-up or a later use that finds it
// finishes the removal as it was chosen, from the marker alone; a package that cannot go all the
// way keeps the record and its marker until it can, and one that cannot be reached safely (a
// symbolic link on its path, another directory at it) is kept while the record goes. A record
// without a cookie is still being written (or was cut short while it was) and never takes its
// package with it. `BlobRecord` validates, reads and removes one record; `BlobRecordBuilder`
// writes a new one. Only the store builds records. All disk work runs on the runtime's blocking
// pool; nothing is cached between calls.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/objects/blob/blob.hpp"
#include "common/traits/error.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/storage/fs.hpp"

namespace zelkd::core::blobs::storage {

inline constexpr std::string_view kRecordLogTarget = "zelkd::core::blobs::storage::record";

// An operating-system error as a chained error ("No such file or directory (os error 2)").
class IoError final : public common::traits::Error {
 public:
  IoError() = default;
  explicit IoError(std::error_code code) : code_(code) {}
  std::string display() const override;
  std::string debug() const override;
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

struct BlobRecordMetadata {
  bool cascade_delete = false;
  std::optional<std::string> registry_id;
  bool operator==(const BlobRecordMetadata&) const = default;
};

enum class BlobRecordMetadataErrorKind : std::uint8_t { Utf8, Json };
std::span<const common::traits::ErrorRow<BlobRecordMetadataErrorKind>> error_rows(
    BlobRecordMetadataErrorKind);

// "UTF-8 Error: <detail>" or "JSON Serialization / Deserialization Error: <detail>".
class BlobRecordMetadataError final
    : public common::traits::TableError<BlobRecordMetadataErrorKind, common::traits::Error> {
 public:
  // The detail shows unquoted in debug() as well: "Json(<detail>)".
  BlobRecordMetadataError(Kind kind, std::string detail)
      : TableError(kind, {common::traits::ErrorArg(detail, detail)}) {}
};

// {"cascade_delete":..,"registry_id":..|null}; other keys are ignored, a repeated key is an error.
std::expected<BlobRecordMetadata, BlobRecordMetadataError> read_metadata(std::string_view bytes);
// Fails (Json) for a registry id that is not UTF-8.
std::expected<std::string, BlobRecordMetadataError> metadata_json(
    const BlobRecordMetadata& metadata);

enum class BlobRecordVersion : std::uint8_t { V1 };
inline constexpr std::string_view kVersionText = "v1";

enum class BlobRecordVersionErrorKind : std::uint8_t { BlobRecordVersionError };
std::span<const common::traits::ErrorRow<BlobRecordVersionErrorKind>> error_rows(
    BlobRecordVersionErrorKind);

// "Invalid Version: <text>"; debug() "BlobRecordVersionError(<text>)".
class BlobRecordVersionError final
    : public common::traits::TableError<BlobRecordVersionErrorKind, common::traits::Error> {
 public:
  explicit BlobRecordVersionError(std::string text)
      : TableError(Kind::BlobRecordVersionError, {common::traits::ErrorArg(text, text)}) {}
};

std::expected<BlobRecordVersion, BlobRecordVersionError> read_version(std::string_view bytes);

enum class BlobRecordErrorKind : std::uint8_t {
  IoError,
  InvalidPath,
  MissingRecord,
  InvalidVersion,
  InvalidMetadata,
  BadLink,
  NoCookie,
};
std::span<const common::traits::ErrorRow<BlobRecordErrorKind>> error_rows(BlobRecordErrorKind);

class BlobRecordError final
    : public common::traits::TableError<BlobRecordErrorKind, common::traits::Error> {
 public:
  static BlobRecordError io(std::error_code code);
  static BlobRecordError at(Kind kind, std::filesystem::path path);

  // The record's path; empty for IoError.
  const std::filesystem::path& path() const { return path_; }
  // The operating system's error of IoError.
  IoError io_error() const;

 private:
  using TableError::TableError;
  std::filesystem::path path_;
};

enum class BlobRecordBuilderErrorKind : std::uint8_t {
  IoError,
  MissingParameter,
  InvalidLinkDestination,
  InvalidMetadata,
};
std::span<const common::traits::ErrorRow<BlobRecordBuilderErrorKind>> error_rows(
    BlobRecordBuilderErrorKind);

class BlobRecordBuilderError final
    : public common::traits::TableError<BlobRecordBuilderErrorKind, common::traits::Error> {
 public:
  static BlobRecordBuilderError io(std::error_code code);
  static BlobRecordBuilderError invalid_metadata(BlobRecordMetadataError error);
  static BlobRecordBuilderError missing_parameter(std::string name);
  static BlobRecordBuilderError invalid_link_destination(std::filesystem::path path);

  // The operating system's error of IoError.
  IoError io_error() const;

 private:
  using TableError::TableError;
};

// What a removal cut short had chosen for the record's package: whether it goes too, and the
// package directory's path as the record linked to it, when that is known.
struct PendingRemoval {
  bool cascade = false;
  std::optional<std::filesystem::path> package;
};

// A package that a removal could not reach without following a symbolic link, or whose path no
// longer leads to the directory the record was made for: it is kept as it is, and the record goes
// all the same (a removal that waited for it would wait for ever).
struct KeptPackage {
  enum class Why : std::uint8_t {
    Link,           // a symbolic link on its path
    NotADirectory,  // something other than a directory on its path
    Another,        // another directory at its path
    Unanswered,     // its directory did not answer (a mount that stops answering)
    // Nothing shows that the directory at its path is the one the record was made for: it shows
    // no identity this process can read (a copy, or one an earlier release kept where only
    // CAP_SYS_ADMIN reads it), or the record does not say which directory, or whether it goes.
    Unproven,
    // An earlier removal's work on its directory still waits on it (its mount stopped answering
    // in the middle of that work): the work stops before its next deletion, and what is left stays.
    HeldWork,
  };
  Why why = Why::Link;
  // The path the record had for it.
  std::filesystem::path path;
  // Where that path leads when its links are followed, for Why::Link, when it leads anywhere.
  std::optional<std::filesystem::path> leads_to;
};

// Where a removal stopped with its record still there (keeping its marker once that was written):
// the system's error and the entry it was met at.
struct RemovalStop {
  IoError error;
  std::filesystem::path at;
  // The package directory at `at` did not answer by its deadline (`error` ETIMEDOUT): nothing is
  // known of what is left of it.
  bool unanswered = false;
};

// The end of a removal: the record is gone, its package with it or kept; or it stopped.
using RemovalEnd = std::expected<std::optional<KeptPackage>, RemovalStop>;

// What a removal does, before its record's last files go, with what installs of its version (the
// package path the record had) left beside it.
using ClearInstallTraces = std::function<boost::asio::awaitable<void>(std::filesystem::path)>;

// Runs `job`, which works in the package directory `package`, where such work runs (the store's
// package threads, package_reads.hpp); false when the package did not answer by its deadline (the
// job may then still be under way, and ends on its own).
using PackageWork = std::function<boost::asio::awaitable<bool>(std::filesystem::path package,
                                                               std::function<void()> job)>;
// One entry of the store root as a start reads it: what is there, and its record's files, each read
// once. The start's steps that need the records (the identity check, the put-back of versions
// installs left, the load) all take them from here, so the start walks the store once.
struct StoredRecord {
  std::filesystem::path path;
  // Something is there (links followed); a symbolic link is in the record's place.
  bool exists = false;
  bool link_in_place = false;
  // "cookie" is there (links followed, any kind), and "removing" (not followed).
  bool cookie = false;
  bool removing = false;
  // When the record became complete: its cookie's modification time (seconds, nanoseconds).
  std::optional<std::pair<std::int64_t, std::int64_t>> completed;
  // The names in the record directory, as listed; none when it is no directory of its own.
  std::vector<std::string> entries;
  // Each file's bytes ("version", "metadata", "package", the "removing" marker), or why it could
  // not be read (ENOENT when it is not there).
  std::expected<std::string, std::error_code> version;
  std::expected<std::string, std::error_code> metadata;
  std::expected<std::string, std::error_code> package;
  std::expected<std::string, std::error_code> marker;
  // The link's text as written.
  std::expected<std::filesystem::path, std::error_code> link;
};

// The record at `path` as it stands (blocking): never fails, each part says what it found.
StoredRecord read_record(const std::filesystem::path& path);
// Every entry of the store root, in the order the platform lists them (blocking); an error when the
// root cannot be listed.
std::expected<std::vector<StoredRecord>, std::error_code> read_store(
    const std::filesystem::path& root);

struct PackageHome;

class BlobRecord {
 public:
  explicit BlobRecord(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // The directory's own name, invalid UTF-8 replaced by U+FFFD.
  std::string blob_id() const;
  static std::expected<std::string, BlobRecordError> blob_id_from_path(
      const std::filesystem::path& path);

  // The record when something exists at `path` (following links); nothing is read.
  static boost::asio::awaitable<std::optional<BlobRecord>> from_path_unchecked(
      std::filesystem::path path);
  // The record when it validates: present, a real directory (a link in its place is InvalidPath),
  // with a cookie, a valid version and metadata, and a link to a package directory.
  static boost::asio::awaitable<std::expected<BlobRecord, BlobRecordError>> from_path(
      std::filesystem::path path);
  // The same for a record as read (blocking: only its package is looked at), with where its link
  // leads, as `links_to` answers it. Without `look_at_package` nothing is read (a package that did
  // not answer): the link is taken as written.
  static std::expected<std::pair<BlobRecord, std::filesystem::path>, BlobRecordError> from_stored(
      const StoredRecord& stored, bool look_at_package = true);
  // The removal a record as read was cut short in, if any (no I/O).
  static std::optional<PendingRemoval> pending_removal_of(const StoredRecord& stored);

  boost::asio::awaitable<std::expected<BlobRecordVersion, BlobRecordError>> version() const;
  boost::asio::awaitable<std::expected<BlobRecordMetadata, BlobRecordError>> metadata() const;
  boost::asio::awaitable<std::expected<std::filesystem::path, BlobRecordError>> links_to() const;

  // Deletes the record directory without following links: the "removing" marker first, then the
  // cookie, the package (when it goes), what installs left beside it (`clear_traces`, when given),
  // the other files, the marker, the directory. A package that cannot go all the way stops the
  // removal there: the record keeps its marker, and a later call finishes it. With `allow_cascade`
  // and the record's cascade_delete set, the linked package directory goes too, only when it is
  // reached without a symbolic link on its path and is the directory the record was made for; one
  // that is not is kept (KeptPackage) and the record goes all the same. The store passes false
  // whenever another record still links there. A removal cut short before is finished from its
  // marker, whatever is left of the package and of the record: its package goes only if it chose
  // so then and `allow_cascade` still allows it. A marker of an earlier release (the choice alone)
  // takes the path and identity from the record's link and "package" files, and keeps the package
  // when one of them is gone.
  // With `package_work`, the steps that may work in the package run there, and a package that
  // does not answer stops the removal (RemovalStop::unanswered); without it, on the blocking pool.
  // `takes_package`, when given, is asked before each deletion in the package: false (a later
  // removal chose to keep it while this one's work waited) stops there and keeps what is left.
  boost::asio::awaitable<RemovalEnd> remove(bool allow_cascade,
                                            ClearInstallTraces clear_traces = {},
                                            PackageWork package_work = {},
                                            std::function<bool()> takes_package = {}) const;
  // What a removal does: whether the package goes, and which directory that is.
  struct RemovalPlan {
    bool cascade = false;
    // Not a cascade although one was asked for: the package is kept and the removal answers where.
    bool unproven = false;
    // The package directory's identity and path: a cascade removes the directory at that path only
    // when it is the one of that identity.
    std::optional<FileIdentity> identity;
    std::optional<std::filesystem::path> package;
    // Read from a marker written whole, which needs nothing else; an earlier release's marker holds
    // the choice alone.
    bool whole = false;
  };
  // The plan a removal not begun yet would follow (blocking): with `allow_cascade` it looks at the
  // package directory itself (where its link leads, which directory is there), so it runs where
  // package work runs, before its caller takes any lock. `known_package` is where the caller knows
  // the package to be, for a record whose link is gone: a package it cannot prove is the record's
  // is kept, and said so, never left behind in silence. Without `look_at_package` nothing of the
  // package is read, and a cascade that the record's identity alone does not settle is such a
  // package.
  RemovalPlan plan_removal_blocking(
      bool allow_cascade, const std::optional<std::filesystem::path>& known_package = std::nullopt,
      bool look_at_package = true) const;
  // The package directory whose removal `remove` would begin with, if it may take one: the one
  // its marker takes, or, for a removal not begun that may cascade, where the link leads (blocking:
  // reads the record alone).
  std::optional<std::filesystem::path> package_at_stake_blocking(bool allow_cascade) const;
  // The first steps of `remove` alone: the marker in place and the cookie gone; nothing of the
  // package is removed. The choice is the marker's, if one is there, else `planned`
  // (`plan_removal_blocking`, read before), else the one `remove` makes; without
  // `reads_package` nothing of the package is read for it (as `plan_removal_blocking` without
  // its look). From then on the record counts no more, and `remove` (or a start-up) finishes it.
  boost::asio::awaitable<std::expected<void, IoError>> begin_removal(
      bool allow_cascade, std::optional<RemovalPlan> planned = std::nullopt,
      bool reads_package = true) const;
  // The removal that was cut short, if one was.
  boost::asio::awaitable<std::optional<PendingRemoval>> pending_removal() const;
  // Whether the directory at `target` is the one the record was made for (its identity kept).
  boost::asio::awaitable<bool> names_package_at(std::filesystem::path target) const;
  // Where the link says the package is, as written, whatever is there now.
  boost::asio::awaitable<std::optional<std::filesystem::path>> link_text() const;

  // A record written before records kept their package's identity gets the identity of the
  // directory it links to now, so that from then on its cascade, like any other, removes that
  // directory and no other that takes its place (a reinstall swaps the new version in before it
  // lets go of the old version's record). One that keeps the earlier device and inode form gets
  // the directory's token when that directory is still the one it names; otherwise it keeps what
  // it has. A failure is logged and
  // leaves the record as it was. `target` is where the record links to, as `links_to` answered.
  // The identity the record keeps now, if any.
  boost::asio::awaitable<std::optional<FileIdentity>> keep_package_identity(
      std::filesystem::path target) const;
  // The same, blocking (it reads the package directory), given the identity the record keeps as it
  // was read (none: it keeps none).
  std::optional<FileIdentity> keep_package_identity_blocking(
      const std::filesystem::path& target, const std::optional<FileIdentity>& kept) const;

 private:
  // Blocking forms, for callers already on the blocking pool.
  std::expected<BlobRecordVersion, BlobRecordError> version_blocking() const;
  std::expected<BlobRecordMetadata, BlobRecordError> metadata_blocking() const;
  std::expected<std::filesystem::path, BlobRecordError> links_to_blocking() const;
  static std::expected<BlobRecord, BlobRecordError> from_path_blocking(
      const std::filesystem::path& path);
  // What the record's files say, read by the caller: each logs as the record's readers do.
  std::expected<BlobRecordVersion, BlobRecordError> version_of(
      const std::expected<std::string, std::error_code>& bytes) const;
  std::expected<BlobRecordMetadata, BlobRecordError> metadata_of(
      const std::expected<std::string, std::error_code>& bytes) const;
  std::expected<std::filesystem::path, BlobRecordError> links_to_of(
      const std::expected<std::filesystem::path, std::error_code>& link) const;
  std::expected<RemovalPlan, IoError> begin_removal_blocking(
      bool allow_cascade, const std::optional<RemovalPlan>& planned = std::nullopt,
      bool reads_package = true) const;
  // The package's part of a removal begun, as `plan` says.
  std::expected<std::optional<KeptPackage>, RemovalStop> remove_package_blocking(
      const RemovalPlan& plan, const std::function<bool()>& takes_package = {}) const;
  // The record's own files, the marker last, and its directory.
  std::expected<void, RemovalStop> remove_files_blocking() const;
  std::optional<RemovalPlan> pending_removal_blocking() const;
  std::optional<FileIdentity> package_identity_blocking() const;
  // Where the link says the package is, read as it stands (nothing needs to be there).
  std::optional<std::filesystem::path> link_text_blocking() const;
  // The plan a marker's text holds; one of an earlier release (the choice alone) takes the
  // identity and path from the record's "package" file and link, as read.
  static RemovalPlan plan_of_marker(
      std::string_view text, const std::expected<std::string, std::error_code>& package,
      const std::expected<std::filesystem::path, std::error_code>& link);

  std::filesystem::path path_;

  friend std::vector<PackageHome> stored_removal_packages(const std::vector<StoredRecord>& records);
};

// Where each complete record (with its cookie, not going away) said its package was: the link's
// path as written (whether or not anything is there now), by the identity the package directory
// had when the record was made. Records without an identity or a link are left out.
struct PackageHome {
  FileIdentity identity;
  std::filesystem::path path;
};
std::vector<PackageHome> stored_package_homes(const std::vector<StoredRecord>& records);
// The packages that records whose removal was cut short still take with them: the identity and
// path their marker names (each package that a removal's cascade compares before it deletes).
std::vector<PackageHome> stored_removal_packages(const std::vector<StoredRecord>& records);

class BlobRecordBuilder {
 public:
  BlobRecordBuilder& home(std::filesystem::path home);
  BlobRecordBuilder& blob_id(std::string id);
  BlobRecordBuilder& links_to(std::filesystem::path links_to);
  BlobRecordBuilder& metadata(BlobRecordMetadata metadata);
  // The package directory as its caller read it before (canonical, and the identity kept on it):
  // the build then reads nothing of the package, and links to `canonical`.
  BlobRecordBuilder& package(std::filesystem::path canonical, FileIdentity identity);

  // Writes the record directory (0700) with its files (0600), each on the device before the cookie,
  // and returns the record. A crash or a failure part-way leaves a directory without "cookie",
  // which the store treats as no record and removes without its package.
  boost::asio::awaitable<std::expected<BlobRecord, BlobRecordBuilderError>> build() const;
  std::expected<BlobRecord, BlobRecordBuilderError> build_blocking() const;

 private:
  std::optional<std::filesystem::path> home_;
  std::optional<std::string> blob_id_;
  std::optional<std::filesystem::path> links_to_;
  BlobRecordMetadata metadata_;
  std::optional<std::pair<std::filesystem::path, FileIdentity>> package_;
};

// The package directory that `links_to` names (the directory holding a regular "ZELK", or the
// parent of a file named "ZELK"), canonical and absolute.
std::expected<std::filesystem::path, BlobRecordBuilderError> check_and_canonicalize_path(
    const std::filesystem::path& links_to);

}  // namespace zelkd::core::blobs::storage
