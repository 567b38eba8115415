#include "daemon/core/blobs/storage/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/log/logger.hpp"
#include "common/objects/blob/parser/parse.hpp"
#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/blobs/storage/fs.hpp"

namespace zelkd::core::blobs::storage {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using common::objects::blob::Blob;

namespace {

common::log::Logger logger() { return common::log::get(kRecordLogTarget); }

constexpr const char* kVersionFile = "version";
constexpr const char* kMetadataFile = "metadata";
constexpr const char* kLinkFile = "link";
constexpr const char* kCookieFile = "cookie";
// The package directory's identity (a token kept on the directory; an earlier release's record
// holds its device and inode): a cascade removes that directory and no other that has taken its
// place.
constexpr const char* kPackageIdentityFile = "package";
constexpr const char* kPackageIdentityTemporaryFile = "package.tmp";
// Put in place first when a record goes, whole: whether its package goes with it, and which
// directory that is. A record with it counts no more, and its removal is finished as chosen
// (never turned into a cascade) from the marker alone.
constexpr const char* kRemovingFile = "removing";
// Where the marker is written and flushed before it is renamed into place.
constexpr const char* kRemovingTemporaryFile = "removing.tmp";
constexpr std::string_view kRemovingCascade = "cascade";
constexpr std::string_view kRemovingKeep = "keep";
// The package was to go, but the removal could not tell which directory it is (or whether it was
// to go): it is kept, and the removal says where. An earlier release reads it as "keep".
constexpr std::string_view kRemovingUnproven = "unproven";

}  // namespace

namespace {

// The marker's text: the choice, the identity and the path, one a line (the path last, as it is:
// it may hold a line break itself).
std::string removal_marker_text(bool cascade, bool unproven,
                                const std::optional<FileIdentity>& identity,
                                const std::optional<fs::path>& package) {
  std::string out(cascade ? kRemovingCascade : unproven ? kRemovingUnproven : kRemovingKeep);
  out += '\n';
  if (identity) out += to_text(*identity);
  out += '\n';
  if (package) out += package->native();
  return out;
}

// The token of the directory at `path` (made now if it has none), when it is the one `kept` names
// in the earlier device and inode form.
std::optional<FileIdentity> token_of_matching(const FileIdentity& kept, const fs::path& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || !identity_matches(kept, dir.get())) return std::nullopt;
  auto token = keep_identity(dir.get());
  if (!token || token->by_device()) return std::nullopt;
  return std::move(*token);
}

}  // namespace

std::string IoError::display() const { return common::posix::os_error_text(code_); }

std::string IoError::debug() const {
  return "IoError(" + common::posix::os_error_text(code_) + ")";
}

// ----- metadata and version

constexpr common::traits::ErrorRow<BlobRecordMetadataErrorKind> kMetadataRows[] = {
    {BlobRecordMetadataErrorKind::Utf8, "Utf8", "UTF-8 Error: {}"},
    {BlobRecordMetadataErrorKind::Json, "Json", "JSON Serialization / Deserialization Error: {}"},
};
static_assert(common::traits::error_table_ok(kMetadataRows));
std::span<const common::traits::ErrorRow<BlobRecordMetadataErrorKind>> error_rows(
    BlobRecordMetadataErrorKind) {
  return kMetadataRows;
}

std::expected<BlobRecordMetadata, BlobRecordMetadataError> read_metadata(std::string_view bytes) {
  using K = BlobRecordMetadataError::Kind;
  if (auto fault = common::text::find_utf8_fault(bytes)) {
    return std::unexpected(BlobRecordMetadataError(
        K::Utf8, "invalid utf-8 sequence of " + std::to_string(fault->length) +
                     " bytes from index " + std::to_string(fault->index)));
  }
  auto value = common::json::parse(bytes);
  if (!value) return std::unexpected(BlobRecordMetadataError(K::Json, value.error().display()));
  if (!value->is_object()) {
    return std::unexpected(
        BlobRecordMetadataError(K::Json, "invalid type: " + common::json::describe(*value) +
                                             ", expected struct BlobRecordMetadata"));
  }
  BlobRecordMetadata out;
  common::json::RecordReader reader("BlobRecordMetadata", {"cascade_delete", "registry_id"});
  auto visit = [&](std::size_t field,
                   const common::json::Value& v) -> std::expected<void, common::json::Error> {
    if (field == 0) {
      auto flag = common::json::read_bool(v);
      if (!flag) return std::unexpected(flag.error());
      out.cascade_delete = *flag;
      return {};
    }
    auto id = common::json::read_optional<std::string>(v, common::json::read_string);
    if (!id) return std::unexpected(id.error());
    out.registry_id = std::move(*id);
    return {};
  };
  if (auto r = reader.read(*value, visit); !r)
    return std::unexpected(BlobRecordMetadataError(K::Json, r.error().display()));
  if (auto r = reader.require({0}); !r)
    return std::unexpected(BlobRecordMetadataError(K::Json, r.error().display()));
  return out;
}

std::expected<std::string, BlobRecordMetadataError> metadata_json(
    const BlobRecordMetadata& metadata) {
  if (metadata.registry_id && !common::text::is_valid_utf8(*metadata.registry_id)) {
    return std::unexpected(BlobRecordMetadataError(BlobRecordMetadataError::Kind::Json,
                                                   "registry_id is not valid UTF-8"));
  }
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  w.key("cascade_delete").value(metadata.cascade_delete);
  w.key("registry_id").value(metadata.registry_id);
  w.end_object();
  return out;
}

constexpr common::traits::ErrorRow<BlobRecordVersionErrorKind> kVersionRows[] = {
    {BlobRecordVersionErrorKind::BlobRecordVersionError, "BlobRecordVersionError",
     "Invalid Version: {}"},
};
static_assert(common::traits::error_table_ok(kVersionRows));
std::span<const common::traits::ErrorRow<BlobRecordVersionErrorKind>> error_rows(
    BlobRecordVersionErrorKind) {
  return kVersionRows;
}

std::expected<BlobRecordVersion, BlobRecordVersionError> read_version(std::string_view bytes) {
  if (bytes == kVersionText) return BlobRecordVersion::V1;
  if (!common::text::is_valid_utf8(bytes))
    return std::unexpected(BlobRecordVersionError("(INVALID UTF-8)"));
  return std::unexpected(BlobRecordVersionError(std::string(bytes)));
}

// ----- errors

namespace {

// A path as a variant carries it: its text, quoted in debug().
common::traits::ErrorArg path_arg(const fs::path& path) {
  std::string text = path_text(path);
  std::string quoted = common::posix::debug_quote(text);
  return common::traits::ErrorArg(std::move(text), std::move(quoted));
}

IoError io_error_of(const common::traits::Error* source) {
  const auto* io = dynamic_cast<const IoError*>(source);
  return io != nullptr ? *io : IoError();
}

}  // namespace

constexpr common::traits::ErrorRow<BlobRecordErrorKind> kRecordRows[] = {
    {BlobRecordErrorKind::IoError, "IoError", "IO Error: {source}"},
    {BlobRecordErrorKind::InvalidPath, "InvalidPath", "Invalid Path: {}"},
    {BlobRecordErrorKind::MissingRecord, "MissingRecord", "BLOB Record Is Missing At Path: {}"},
    {BlobRecordErrorKind::InvalidVersion, "InvalidVersion",
     "BLOB Record At Path {} Has An Invalid Version"},
    {BlobRecordErrorKind::InvalidMetadata, "InvalidMetadata",
     "BLOB Record At Path {} Has Invalid Metadata"},
    {BlobRecordErrorKind::BadLink, "BadLink", "Bad Link: {}"},
    {BlobRecordErrorKind::NoCookie, "NoCookie", "No Cookie: {}"},
};
static_assert(common::traits::error_table_ok(kRecordRows));
std::span<const common::traits::ErrorRow<BlobRecordErrorKind>> error_rows(BlobRecordErrorKind) {
  return kRecordRows;
}

BlobRecordError BlobRecordError::io(std::error_code code) {
  return BlobRecordError(Kind::IoError, {}, std::make_shared<const IoError>(code));
}

BlobRecordError BlobRecordError::at(Kind kind, fs::path path) {
  BlobRecordError out(kind, {path_arg(path)});
  out.path_ = std::move(path);
  return out;
}

IoError BlobRecordError::io_error() const { return io_error_of(source()); }

constexpr common::traits::ErrorRow<BlobRecordBuilderErrorKind> kBuilderRows[] = {
    {BlobRecordBuilderErrorKind::IoError, "IoError", "IO Error: {source}"},
    {BlobRecordBuilderErrorKind::MissingParameter, "MissingParameter", "Missing Parameter: {}"},
    {BlobRecordBuilderErrorKind::InvalidLinkDestination, "InvalidLinkDestination",
     "Invalid Link Destination: {}"},
    {BlobRecordBuilderErrorKind::InvalidMetadata, "InvalidMetadata", "Invalid Metadata: {source}"},
};
static_assert(common::traits::error_table_ok(kBuilderRows));
std::span<const common::traits::ErrorRow<BlobRecordBuilderErrorKind>> error_rows(
    BlobRecordBuilderErrorKind) {
  return kBuilderRows;
}

BlobRecordBuilderError BlobRecordBuilderError::io(std::error_code code) {
  return BlobRecordBuilderError(Kind::IoError, {}, std::make_shared<const IoError>(code));
}

BlobRecordBuilderError BlobRecordBuilderError::missing_parameter(std::string name) {
  std::string quoted = common::posix::debug_quote(name);
  return BlobRecordBuilderError(Kind::MissingParameter,
                                {common::traits::ErrorArg(std::move(name), std::move(quoted))});
}

BlobRecordBuilderError BlobRecordBuilderError::invalid_link_destination(fs::path path) {
  return BlobRecordBuilderError(Kind::InvalidLinkDestination, {path_arg(path)});
}

BlobRecordBuilderError BlobRecordBuilderError::invalid_metadata(BlobRecordMetadataError error) {
  return BlobRecordBuilderError(Kind::InvalidMetadata, {},
                                common::traits::share_error(std::move(error)));
}

IoError BlobRecordBuilderError::io_error() const { return io_error_of(source()); }

// ----- BlobRecord

std::string BlobRecord::blob_id() const {
  return common::text::to_lossy_utf8(path_.filename().native());
}

std::expected<std::string, BlobRecordError> BlobRecord::blob_id_from_path(const fs::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(BlobRecordError::at(BlobRecordError::Kind::InvalidPath, path));
  return common::text::to_lossy_utf8(name.native());
}

awaitable<std::optional<BlobRecord>> BlobRecord::from_path_unchecked(fs::path path) {
  auto job = [path]() -> std::optional<BlobRecord> {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return BlobRecord(path);
  };
  co_return co_await common::sync::blocking(job);
}

namespace {

// A file of the record directory open at `dir` (its descriptor, or why it could not be opened).
std::expected<std::string, std::error_code> record_file(
    const std::expected<UniqueFd, std::error_code>& dir, const char* name) {
  if (!dir) return std::unexpected(dir.error());
  return read_file_at(dir->get(), name);
}

std::expected<fs::path, std::error_code> record_link(
    const std::expected<UniqueFd, std::error_code>& dir) {
  if (!dir) return std::unexpected(dir.error());
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir->get(), kLinkFile, target.data(), target.size());
  if (n < 0) return std::unexpected(last_error());
  target.resize(static_cast<std::size_t>(n));
  return fs::path(std::move(target));
}

}  // namespace

StoredRecord read_record(const fs::path& path) {
  StoredRecord out{.path = path,
                   .version = std::unexpected(std::error_code()),
                   .metadata = std::unexpected(std::error_code()),
                   .package = std::unexpected(std::error_code()),
                   .marker = std::unexpected(std::error_code()),
                   .link = std::unexpected(std::error_code())};
  struct stat st{};
  out.exists = ::stat(path.c_str(), &st) == 0;
  out.link_in_place = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (!out.exists || out.link_in_place) return out;
  const auto dir = open_directory_nofollow(path);
  if (dir) {
    out.cookie = ::fstatat(dir->get(), kCookieFile, &st, 0) == 0;
    if (::fstatat(dir->get(), kCookieFile, &st, AT_SYMLINK_NOFOLLOW) == 0)
      out.completed = std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    out.removing = ::fstatat(dir->get(), kRemovingFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
    (void)common::posix::for_each_entry(dir->get(), [&](std::string_view name) {
      out.entries.emplace_back(name);
      return true;
    });
  }
  out.version = record_file(dir, kVersionFile);
  out.metadata = record_file(dir, kMetadataFile);
  out.package = record_file(dir, kPackageIdentityFile);
  out.marker = record_file(dir, kRemovingFile);
  out.link = record_link(dir);
  return out;
}

std::expected<std::vector<StoredRecord>, std::error_code> read_store(const fs::path& root) {
  std::vector<StoredRecord> out;
  auto walked = common::posix::for_each_entry(root, [&](std::string_view name) {
    out.push_back(read_record(root / name));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

std::expected<std::pair<BlobRecord, fs::path>, BlobRecordError> BlobRecord::from_stored(
    const StoredRecord& stored, bool look_at_package) {
  using K = BlobRecordError::Kind;
  const fs::path& path = stored.path;
  if (!stored.exists) return std::unexpected(BlobRecordError::at(K::MissingRecord, path));
  // A record directory is the store's own; a link in its place would let a record live anywhere.
  if (stored.link_in_place) return std::unexpected(BlobRecordError::at(K::InvalidPath, path));
  if (!stored.cookie || stored.removing)
    return std::unexpected(BlobRecordError::at(K::NoCookie, path));
  BlobRecord record(path);
  if (auto v = record.version_of(stored.version); !v) return std::unexpected(v.error());
  if (auto m = record.metadata_of(stored.metadata); !m) return std::unexpected(m.error());
  if (!look_at_package) {
    if (!stored.link) return std::unexpected(BlobRecordError::io(stored.link.error()));
    return std::pair{std::move(record), stored.link->lexically_normal()};
  }
  auto target = record.links_to_of(stored.link);
  if (!target) return std::unexpected(target.error());
  return std::pair{std::move(record), std::move(*target)};
}

std::expected<BlobRecord, BlobRecordError> BlobRecord::from_path_blocking(const fs::path& path) {
  auto found = from_stored(read_record(path));
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->first);
}

awaitable<std::expected<BlobRecord, BlobRecordError>> BlobRecord::from_path(fs::path path) {
  auto job = [path] { return from_path_blocking(path); };
  co_return co_await common::sync::blocking(job);
}

std::expected<BlobRecordVersion, BlobRecordError> BlobRecord::version_blocking() const {
  return version_of(record_file(open_directory_nofollow(path_), kVersionFile));
}

std::expected<BlobRecordVersion, BlobRecordError> BlobRecord::version_of(
    const std::expected<std::string, std::error_code>& bytes) const {
  if (!bytes) {
    // An open failure of any kind: records written before versions existed have no file.
    logger()->warn(
        "The BLOB record version is missing for: {} and will be defaulted to version 1. To "
        "remove this warning, please re-create the record. This warning will become an error in "
        "future versions.",
        blob_id());
    return BlobRecordVersion::V1;
  }
  auto version = read_version(*bytes);
  if (!version) {
    logger()->error("The BLOB record at {} has an invalid or unsupported version: {}",
                    path_text(path_), version.error().display());
    return std::unexpected(BlobRecordError::at(BlobRecordError::Kind::InvalidVersion, path_));
  }
  return *version;
}

std::expected<BlobRecordMetadata, BlobRecordError> BlobRecord::metadata_blocking() const {
  return metadata_of(record_file(open_directory_nofollow(path_), kMetadataFile));
}

std::expected<BlobRecordMetadata, BlobRecordError> BlobRecord::metadata_of(
    const std::expected<std::string, std::error_code>& bytes) const {
  if (!bytes) {
    logger()->warn(
        "The BLOB record metadata is missing for: {} and will be set to the default. To remove "
        "this warning, please re-create the record. This warning will become an error in future "
        "versions.",
        blob_id());
    return BlobRecordMetadata{};
  }
  auto metadata = read_metadata(*bytes);
  if (!metadata) {
    logger()->error("The BLOB record at {} has invalid metadata. Received error: {}",
                    path_text(path_), metadata.error().display());
    return std::unexpected(BlobRecordError::at(BlobRecordError::Kind::InvalidMetadata, path_));
  }
  return *metadata;
}

std::expected<fs::path, BlobRecordError> BlobRecord::links_to_blocking() const {
  return links_to_of(record_link(open_directory_nofollow(path_)));
}

std::expected<fs::path, BlobRecordError> BlobRecord::links_to_of(
    const std::expected<fs::path, std::error_code>& link_target) const {
  using K = BlobRecordError::Kind;
  const fs::path link = path_ / kLinkFile;
  if (!link_target) return std::unexpected(BlobRecordError::io(link_target.error()));
  const fs::path& target = *link_target;
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    logger()->error("BLOB record link: {} -> {} does not point to a valid file system entry.",
                    path_text(link), path_text(target));
    return std::unexpected(BlobRecordError::at(K::BadLink, target));
  }
  auto structure_error = [&] {
    logger()->error(
        "BLOB record link: {} -> {} does not link to a canonicalized path with the expected "
        "directory structure.",
        path_text(link), path_text(target));
    return std::unexpected(BlobRecordError::at(K::BadLink, target));
  };
  if (!S_ISDIR(st.st_mode)) return structure_error();
  struct stat zelk{};
  if (::stat((target / "ZELK").c_str(), &zelk) != 0)
    return std::unexpected(BlobRecordError::io(last_error()));
  if (!S_ISREG(zelk.st_mode)) return structure_error();
  return target;
}

awaitable<std::expected<BlobRecordVersion, BlobRecordError>> BlobRecord::version() const {
  auto job = [record = *this] { return record.version_blocking(); };
  co_return co_await common::sync::blocking(job);
}

awaitable<std::expected<BlobRecordMetadata, BlobRecordError>> BlobRecord::metadata() const {
  auto job = [record = *this] { return record.metadata_blocking(); };
  co_return co_await common::sync::blocking(job);
}

awaitable<std::expected<fs::path, BlobRecordError>> BlobRecord::links_to() const {
  auto job = [record = *this] { return record.links_to_blocking(); };
  co_return co_await common::sync::blocking(job);
}

std::optional<FileIdentity> BlobRecord::package_identity_blocking() const {
  auto text = record_file(open_directory_nofollow(path_), kPackageIdentityFile);
  return text ? identity_from_text(*text) : std::nullopt;
}

std::optional<fs::path> BlobRecord::link_text_blocking() const {
  auto target = record_link(open_directory_nofollow(path_));
  if (!target) return std::nullopt;
  return std::move(*target);
}

BlobRecord::RemovalPlan BlobRecord::plan_of_marker(
    std::string_view text, const std::expected<std::string, std::error_code>& package,
    const std::expected<fs::path, std::error_code>& link) {
  RemovalPlan plan;
  const auto choice_end = text.find('\n');
  const std::string_view choice = text.substr(0, choice_end);
  if (choice_end == std::string_view::npos) {
    // An earlier release's marker, the choice alone: the package is where the record links and
    // is the directory of the record's identity. Anything but the cascade's own word (a marker
    // cut short) keeps the package, and so does a record that no longer says where it is.
    if (package) plan.identity = identity_from_text(*package);
    if (link) plan.package = *link;
  } else {
    plan.whole = true;
    const std::string_view rest = text.substr(choice_end + 1);
    const auto identity_end = rest.find('\n');
    if (identity_end != std::string_view::npos) {
      plan.identity = identity_from_text(rest.substr(0, identity_end));
      if (identity_end + 1 < rest.size())
        plan.package = fs::path(std::string(rest.substr(identity_end + 1)));
    }
  }
  plan.cascade = choice == kRemovingCascade && plan.identity && plan.package;
  plan.unproven = choice == kRemovingUnproven && plan.package;
  return plan;
}

std::optional<BlobRecord::RemovalPlan> BlobRecord::pending_removal_blocking() const {
  auto dir = open_directory_nofollow(path_);
  if (!dir) return std::nullopt;
  auto text = read_file_at(dir->get(), kRemovingFile);
  if (!text) return std::nullopt;
  // The record's other files matter only to a marker of the choice alone.
  if (text->find('\n') != std::string::npos)
    return plan_of_marker(*text, std::unexpected(std::error_code()),
                          std::unexpected(std::error_code()));
  return plan_of_marker(*text, record_file(dir, kPackageIdentityFile), record_link(dir));
}

std::optional<PendingRemoval> BlobRecord::pending_removal_of(const StoredRecord& stored) {
  if (!stored.marker) return std::nullopt;
  auto plan = plan_of_marker(*stored.marker, stored.package, stored.link);
  return PendingRemoval{.cascade = plan.cascade, .package = std::move(plan.package)};
}

BlobRecord::RemovalPlan BlobRecord::plan_removal_blocking(
    bool allow_cascade, const std::optional<fs::path>& known_package, bool look_at_package) const {
  RemovalPlan plan{.whole = true};
  auto metadata = metadata_blocking();
  if (!metadata) {
    logger()->warn("Unable to read metadata while removing BLOB record: {}. Received error: {}",
                   blob_id(), metadata.error().display());
  }
  // A removal that keeps the package never looks at it (on a mount that stops answering, the look
  // would wait for ever): where the link says it is will do.
  std::expected<fs::path, BlobRecordError> target =
      std::unexpected(BlobRecordError::at(BlobRecordError::Kind::BadLink, fs::path()));
  if (look_at_package && allow_cascade && metadata && metadata->cascade_delete) {
    target = links_to_blocking();
    if (!target) {
      logger()->warn("Unable to resolve link while removing BLOB record: {}. Received error: {}",
                     blob_id(), target.error().display());
    }
  }
  plan.identity = package_identity_blocking();
  plan.package = target ? std::optional<fs::path>(*target) : link_text_blocking();
  if (!plan.package) plan.package = known_package;
  // Asked for: the metadata says so, or cannot be read (then nothing tells that it may go).
  const bool asked = allow_cascade && (!metadata || metadata->cascade_delete);
  if (!asked || !plan.package) return plan;
  // The package goes when the record names its directory (the identity decides, at its path,
  // whether what is there is that directory), whatever is left of it: its ZELK file may be gone.
  plan.cascade = metadata.has_value() && plan.identity.has_value();
  if (metadata && !plan.identity && target) {
    logger()->warn(
        "BLOB record: {} predates package identities: the directory it links to now is taken for "
        "its package.",
        blob_id());
    plan.identity = identity_at(*target);
    plan.cascade = plan.identity.has_value();
  }
  // Nothing at its path is nothing kept; anything else (something there, or a look that fails
  // otherwise, as a directory answering EIO does) may be files left, and is said to be kept.
  struct stat st{};
  plan.unproven = !plan.cascade &&
                  (!look_at_package || ::lstat(plan.package->c_str(), &st) == 0 || errno != ENOENT);
  if (plan.unproven) {
    logger()->warn(
        "BLOB record: {} cannot tell that the directory at: {} is its package; the directory is "
        "kept.",
        blob_id(), path_text(*plan.package));
  }
  return plan;
}

std::expected<BlobRecord::RemovalPlan, IoError> BlobRecord::begin_removal_blocking(
    bool allow_cascade, const std::optional<RemovalPlan>& planned, bool reads_package) const {
  auto dir = open_directory_nofollow(path_);
  if (!dir) return std::unexpected(IoError(dir.error()));
  // A removal cut short keeps the choice it made: it never turns into a cascade later.
  const auto pending = pending_removal_blocking();
  RemovalPlan plan;
  if (pending) {
    plan = *pending;
  } else if (planned) {
    plan = *planned;
  } else {
    // Without a look at the package, a cascade that its identity does not settle keeps the
    // package, and the removal says where.
    plan = plan_removal_blocking(allow_cascade, std::nullopt, reads_package);
  }
  plan.cascade = plan.cascade && allow_cascade;
  plan.unproven = plan.unproven && allow_cascade;
  // The marker goes on the device first, whole: from then on the record no longer counts, whatever
  // is left of it, and a start-up that finds it finishes the removal as it was chosen here, from
  // the marker alone. Then the cookie, so that an older release reads what is left as an
  // incomplete record.
  // A marker of the earlier identity form is written again with the directory's token while the
  // directory is still the one it names by device and inode (a cascade's: a package kept is never
  // compared, nor looked at).
  bool upgraded = false;
  if (reads_package && pending && plan.cascade && plan.identity && plan.identity->by_device() &&
      plan.package) {
    if (auto token = token_of_matching(*plan.identity, *plan.package)) {
      plan.identity = std::move(*token);
      upgraded = true;
    }
  }
  if (!pending || !pending->whole || pending->cascade != plan.cascade ||
      pending->unproven != plan.unproven || upgraded) {
    const std::string text =
        removal_marker_text(plan.cascade, plan.unproven, plan.identity, plan.package);
    if (auto r = replace_file_at(dir->get(), kRemovingFile, kRemovingTemporaryFile, text); !r)
      return std::unexpected(IoError(r.error()));
  }
  if (::unlinkat(dir->get(), kCookieFile, 0) != 0 && errno != ENOENT)
    return std::unexpected(IoError(last_error()));
  return plan;
}

std::expected<std::optional<KeptPackage>, RemovalStop> BlobRecord::remove_package_blocking(
    const RemovalPlan& plan, const std::function<bool()>& takes_package) const {
  if (plan.unproven)
    return KeptPackage{.why = KeptPackage::Why::Unproven, .path = *plan.package, .leads_to = {}};
  if (!plan.cascade) return std::nullopt;
  // The package goes while the marker still says which directory it is: cut short, the next
  // start-up tries again. A package that cannot go all the way (a file the kernel will not unlink,
  // a read-only mount) keeps the record and its marker: the removal answers where it stopped, and
  // the next start or use of the BLOB finishes it once the obstacle is gone. Nothing of the record
  // is read as a BLOB to start meanwhile, and no install's evidence brings the package back.
  auto removed = remove_directory_no_links(*plan.package, plan.identity, takes_package);
  if (removed) return std::nullopt;
  const TreeRemovalError& failure = removed.error();
  // A package its removal cannot reach safely is never reached later either, unless someone
  // changes its path back: waiting for that would keep the BLOB for ever. It is kept, and said so.
  std::optional<KeptPackage::Why> kept;
  if (!failure.reached) {
    if (failure.code == std::errc::too_many_symbolic_link_levels) kept = KeptPackage::Why::Link;
    if (failure.code == std::errc::not_a_directory) kept = KeptPackage::Why::NotADirectory;
    if (failure.code == std::errc::cross_device_link) kept = KeptPackage::Why::Another;
    if (failure.code == common::posix::unreadable_identity_error())
      kept = KeptPackage::Why::Unproven;
  }
  // A later removal chose to keep the package while this one's work waited on it: what is left
  // stays.
  if (failure.code == std::errc::operation_canceled) kept = KeptPackage::Why::HeldWork;
  if (kept) {
    KeptPackage out{.why = *kept, .path = *plan.package, .leads_to = std::nullopt};
    if (*kept == KeptPackage::Why::Link) {
      std::error_code ec;
      auto resolved = fs::canonical(*plan.package, ec);
      if (!ec) out.leads_to = std::move(resolved);
    }
    logger()->warn(
        "BLOB record: {} is removed; its package at: {} is kept, as a removal does not reach it "
        "safely: {}",
        blob_id(), path_text(*plan.package), common::posix::os_error_text(failure.code));
    return out;
  }
  logger()->error(
      "Unable to remove the package of BLOB record: {} at: {}; the record stays until its "
      "removal can finish. Received error: {}",
      blob_id(), path_text(failure.at), common::posix::os_error_text(failure.code));
  return std::unexpected(RemovalStop{.error = IoError(failure.code), .at = failure.at});
}

std::expected<void, RemovalStop> BlobRecord::remove_files_blocking() const {
  const auto stop = [&](std::error_code code, const fs::path& at) {
    return std::unexpected(RemovalStop{.error = IoError(code), .at = at});
  };
  auto dir = open_directory_nofollow(path_);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory) return {};
    return stop(dir.error(), path_);
  }
  // The marker is the last file to go, then the directory.
  if (auto r = empty_directory_except(dir->get(), kRemovingFile); !r)
    return stop(r.error().code, path_ / r.error().at);
  if (::unlinkat(dir->get(), kRemovingFile, 0) != 0 && errno != ENOENT)
    return stop(last_error(), path_ / kRemovingFile);
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) return stop(last_error(), path_);
  return {};
}

std::optional<FileIdentity> BlobRecord::keep_package_identity_blocking(
    const fs::path& target, const std::optional<FileIdentity>& kept) const {
  std::optional<FileIdentity> identity;
  if (kept && kept->on_inode()) {
    // The directory moved to its record's path with its token (its index moved to another disk,
    // say): the record keeps its new inode, so that a comparison by inode names it again.
    UniqueFd package(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!package || identity_matches(*kept, package.get()) ||
        !identity_matches_at_home(*kept, target))
      return kept;
    auto now = common::posix::identity_of(package.get());
    if (!now || !now->on_inode() || now->token != kept->token) return kept;
    identity = std::move(*now);
  } else if (kept && !kept->by_device()) {
    return kept;
  }
  // No identity (an older record), or the device and inode form, which names the directory only
  // until its device is renumbered: the directory there now gets its token, when it is the one
  // the record names (any directory, for a record without an identity).
  if (!identity && kept) {
    identity = token_of_matching(*kept, target);
    if (!identity) return kept;
  } else if (!identity) {
    UniqueFd package(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!package) return std::nullopt;
    auto made = keep_identity(package.get());
    if (!made) return std::nullopt;
    identity = std::move(*made);
  }
  auto dir = open_directory_nofollow(path_);
  if (!dir) return kept;
  auto written = replace_file_at(dir->get(), kPackageIdentityFile, kPackageIdentityTemporaryFile,
                                 to_text(*identity));
  if (!written) {
    logger()->warn("Unable to keep the package identity of BLOB record: {}. Received error: {}",
                   blob_id(), common::posix::os_error_text(written.error()));
    return kept;
  }
  logger()->info("BLOB record: {} now keeps the identity of its package at: {}.", blob_id(),
                 path_text(target));
  return identity;
}

awaitable<std::optional<FileIdentity>> BlobRecord::keep_package_identity(fs::path target) const {
  auto job = [record = *this, target = std::move(target)] {
    return record.keep_package_identity_blocking(target, record.package_identity_blocking());
  };
  co_return co_await common::sync::blocking(job);
}

std::vector<PackageHome> stored_package_homes(const std::vector<StoredRecord>& records) {
  std::vector<PackageHome> out;
  for (const auto& r : records) {
    // Only a complete record is a home: one still being written or already going away is not.
    if (r.link_in_place || !r.cookie || r.removing || !r.package || !r.link) continue;
    if (auto identity = identity_from_text(*r.package))
      out.push_back(PackageHome{std::move(*identity), *r.link});
  }
  return out;
}

std::vector<PackageHome> stored_removal_packages(const std::vector<StoredRecord>& records) {
  std::vector<PackageHome> out;
  for (const auto& r : records) {
    if (!r.marker) continue;
    const auto plan = BlobRecord::plan_of_marker(*r.marker, r.package, r.link);
    if (plan.cascade) out.push_back(PackageHome{*plan.identity, *plan.package});
  }
  return out;
}

awaitable<std::optional<PendingRemoval>> BlobRecord::pending_removal() const {
  auto job = [record = *this]() -> std::optional<PendingRemoval> {
    auto plan = record.pending_removal_blocking();
    if (!plan) return std::nullopt;
    return PendingRemoval{.cascade = plan->cascade, .package = std::move(plan->package)};
  };
  co_return co_await common::sync::blocking(job);
}

awaitable<bool> BlobRecord::names_package_at(fs::path target) const {
  auto job = [record = *this, target = std::move(target)] {
    const auto identity = record.package_identity_blocking();
    return identity && identity_matches_at_home(*identity, target);
  };
  co_return co_await common::sync::blocking(job);
}

awaitable<std::optional<fs::path>> BlobRecord::link_text() const {
  auto job = [record = *this] { return record.link_text_blocking(); };
  co_return co_await common::sync::blocking(job);
}

awaitable<std::expected<void, IoError>> BlobRecord::begin_removal(
    bool allow_cascade, std::optional<RemovalPlan> planned, bool reads_package) const {
  auto job = [record = *this, allow_cascade, planned = std::move(planned),
              reads_package]() -> std::expected<void, IoError> {
    auto begun = record.begin_removal_blocking(allow_cascade, planned, reads_package);
    if (!begun) return std::unexpected(begun.error());
    return {};
  };
  co_return co_await common::sync::blocking(job);
}

std::optional<fs::path> BlobRecord::package_at_stake_blocking(bool allow_cascade) const {
  if (!allow_cascade) return std::nullopt;
  if (auto pending = pending_removal_blocking())
    return pending->cascade ? pending->package : std::nullopt;
  auto metadata = metadata_blocking();
  if (!metadata || !metadata->cascade_delete) return std::nullopt;
  return link_text_blocking();
}

awaitable<RemovalEnd> BlobRecord::remove(bool allow_cascade, ClearInstallTraces clear_traces,
                                         PackageWork package_work,
                                         std::function<bool()> takes_package) const {
  struct Begun {
    std::optional<RemovalPlan> plan;
    RemovalEnd package;
  };
  auto first = [record = *this, allow_cascade,
                takes_package = std::move(takes_package)]() -> Begun {
    auto plan = record.begin_removal_blocking(allow_cascade);
    if (!plan) {
      // A record gone already leaves nothing to remove.
      auto dir = open_directory_nofollow(record.path_);
      if (!dir && dir.error() == std::errc::no_such_file_or_directory)
        return Begun{.plan = std::nullopt, .package = std::nullopt};
      return Begun{
          .plan = std::nullopt,
          .package = std::unexpected(RemovalStop{.error = plan.error(), .at = record.path_})};
    }
    auto package = record.remove_package_blocking(*plan, takes_package);
    return Begun{.plan = std::move(*plan), .package = std::move(package)};
  };
  // The first steps of a removal that may take its package work in that package: where package
  // work runs, when it is given. A package that does not answer stops the removal there, the
  // record as it was or with its marker, and the work goes on by itself if it has begun.
  std::optional<fs::path> at_stake;
  if (package_work) {
    at_stake = co_await common::sync::blocking([record = *this, allow_cascade] {
      return record.package_at_stake_blocking(allow_cascade);
    });
  }
  std::optional<Begun> done;
  if (at_stake) {
    auto out = std::make_shared<std::optional<Begun>>();
    if (!co_await package_work(*at_stake, [first, out] { out->emplace(first()); })) {
      co_return std::unexpected(
          RemovalStop{.error = IoError(std::make_error_code(std::errc::timed_out)),
                      .at = *at_stake,
                      .unanswered = true});
    }
    done = std::move(*out);
  } else {
    done.emplace(co_await common::sync::blocking(first));
  }
  Begun& begun = *done;
  if (!begun.plan || !begun.package) co_return std::move(begun.package);
  // What installs of the version left beside it goes while the marker still stands, so that a cut
  // anywhere leaves it for the next start to clear as it finishes the removal.
  if (clear_traces && begun.plan->package) co_await clear_traces(*begun.plan->package);
  auto files =
      co_await common::sync::blocking([record = *this] { return record.remove_files_blocking(); });
  if (!files) co_return std::unexpected(std::move(files.error()));
  co_return std::move(begun.package);
}

// ----- builder

BlobRecordBuilder& BlobRecordBuilder::home(fs::path home) {
  home_ = std::move(home);
  return *this;
}
BlobRecordBuilder& BlobRecordBuilder::blob_id(std::string id) {
  blob_id_ = std::move(id);
  return *this;
}
BlobRecordBuilder& BlobRecordBuilder::package(fs::path canonical, FileIdentity identity) {
  package_.emplace(std::move(canonical), std::move(identity));
  return *this;
}
BlobRecordBuilder& BlobRecordBuilder::links_to(fs::path links_to) {
  links_to_ = std::move(links_to);
  return *this;
}
BlobRecordBuilder& BlobRecordBuilder::metadata(BlobRecordMetadata metadata) {
  metadata_ = std::move(metadata);
  return *this;
}

std::expected<fs::path, BlobRecordBuilderError> check_and_canonicalize_path(
    const fs::path& links_to) {
  using E = BlobRecordBuilderError;
  struct stat st{};
  if (::stat(links_to.c_str(), &st) != 0) return std::unexpected(E::io(last_error()));
  fs::path dir;
  if (S_ISDIR(st.st_mode)) {
    struct stat zelk{};
    if (::stat((links_to / "ZELK").c_str(), &zelk) != 0)
      return std::unexpected(E::io(last_error()));
    if (!S_ISREG(zelk.st_mode)) return std::unexpected(E::invalid_link_destination(links_to));
    dir = links_to;
  } else if (S_ISREG(st.st_mode) && links_to.filename() == "ZELK") {
    dir = links_to.parent_path();
    if (dir.empty()) dir = ".";
  } else {
    return std::unexpected(E::invalid_link_destination(links_to));
  }
  std::error_code ec;
  auto canonical = fs::canonical(dir, ec);
  if (ec) return std::unexpected(E::io(ec));
  return canonical;
}

std::expected<BlobRecord, BlobRecordBuilderError> BlobRecordBuilder::build_blocking() const {
  using E = BlobRecordBuilderError;
  if (!home_) return std::unexpected(E::missing_parameter("home"));
  if (!blob_id_) return std::unexpected(E::missing_parameter("blob_id"));
  if (!links_to_) return std::unexpected(E::missing_parameter("links_to"));
  const fs::path record_path = *home_ / *blob_id_;
  auto target = package_ ? std::expected<fs::path, BlobRecordBuilderError>(package_->first)
                         : check_and_canonicalize_path(*links_to_);
  if (!target) return std::unexpected(target.error());
  auto json = metadata_json(metadata_);
  if (!json) return std::unexpected(E::invalid_metadata(json.error()));

  std::error_code ec;
  fs::create_directories(*home_, ec);
  if (ec) return std::unexpected(E::io(ec));
  if (::mkdir(record_path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(E::io(last_error()));
  auto dir = open_directory_nofollow(record_path);
  if (!dir) return std::unexpected(E::io(dir.error()));
  if (::fchmod(dir->get(), 0700) != 0) return std::unexpected(E::io(last_error()));
  // A leftover cookie from an earlier, overwritten record must not mark this one complete early.
  if (::unlinkat(dir->get(), kCookieFile, 0) != 0 && errno != ENOENT)
    return std::unexpected(E::io(last_error()));
  if (::unlinkat(dir->get(), kRemovingFile, 0) != 0 && errno != ENOENT)
    return std::unexpected(E::io(last_error()));
  if (auto r = write_file_at(dir->get(), kVersionFile, kVersionText); !r)
    return std::unexpected(E::io(r.error()));
  if (auto r = write_file_at(dir->get(), kMetadataFile, *json); !r)
    return std::unexpected(E::io(r.error()));
  std::expected<FileIdentity, std::error_code> identity = std::unexpected(std::error_code());
  if (package_) {
    identity = package_->second;
  } else {
    UniqueFd package(::open(target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!package) return std::unexpected(E::io(last_error()));
    identity = keep_identity(package.get());
  }
  if (!identity) return std::unexpected(E::io(identity.error()));
  if (auto r = write_file_at(dir->get(), kPackageIdentityFile, to_text(*identity)); !r)
    return std::unexpected(E::io(r.error()));
  if (::unlinkat(dir->get(), kLinkFile, 0) != 0 && errno != ENOENT)
    return std::unexpected(E::io(last_error()));
  if (::symlinkat(target->c_str(), dir->get(), kLinkFile) != 0)
    return std::unexpected(E::io(last_error()));
  // Everything before the cookie is on the device before the cookie is; then the cookie and the
  // record's own entry in the store root.
  if (::fsync(dir->get()) != 0) return std::unexpected(E::io(last_error()));
  if (auto r = write_file_at(dir->get(), kCookieFile, ""); !r)
    return std::unexpected(E::io(r.error()));
  if (::fsync(dir->get()) != 0) return std::unexpected(E::io(last_error()));
  if (auto r = sync_directory(*home_); !r) return std::unexpected(E::io(r.error()));
  return BlobRecord(record_path);
}

awaitable<std::expected<BlobRecord, BlobRecordBuilderError>> BlobRecordBuilder::build() const {
  auto job = [builder = *this] { return builder.build_blocking(); };
  co_return co_await common::sync::blocking(job);
}

}  // namespace zelkd::core::blobs::storage
