#include "daemon/core/blobs/storage/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/objects/blob/generator_test_peer.hpp"
#include "common/posix/posix.hpp"
#include "common/sync/reader_threads.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/blobs/storage/fs.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/support/silent_mount.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/without_capability.hpp"

extern char** environ;

namespace zelkd::core::blobs::storage {
namespace {

namespace fs = std::filesystem;
using common::objects::blob::BlobIdGenerator;
using common::objects::blob::BlobIdGeneratorTestPeer;

constexpr const char* kWriterEnv = "ZELK_TEST_RECORD_WRITER_ROOT";

class StorageTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    runtime_ = std::make_unique<common::sync::Runtime>(
        common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  }
  static void TearDownTestSuite() { runtime_.reset(); }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_->block_on(std::move(work));
  }

  fs::path root() const { return tmp_ / "blobs"; }

  // The ids of the records `store` finds outdated among `ids`, each checked for what it says of
  // its directory: the one there now is not the one it was made for.
  std::vector<std::string> outdated(const BlobsStorage& store, std::vector<std::string> ids) {
    std::vector<std::string> out;
    for (const auto& r : run(store.outdated_records(std::move(ids)))) {
      EXPECT_NE(r.made_for, r.found) << r.id;
      EXPECT_EQ(r.found, identity_at(r.target)) << r.id;
      out.push_back(r.id);
    }
    return out;
  }

  // A package directory with a ZELK file and its object.
  fs::path package(const std::string& name) const {
    tmp_.write("pkgs/" + name + "/prog.o", "not really an object");
    tmp_.write("pkgs/" + name + "/ZELK", "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n");
    return fs::canonical(tmp_ / "pkgs" / name);
  }

  // A record written by hand, piece by piece, for the broken shapes the builder never makes.
  fs::path record(const std::string& id, std::optional<std::string> version,
                  std::optional<std::string> metadata, std::optional<fs::path> link, bool cookie) {
    const fs::path dir = root() / id;
    fs::create_directories(dir);
    if (version) tmp_.write(fs::relative(dir / "version", tmp_.path()), *version);
    if (metadata) tmp_.write(fs::relative(dir / "metadata", tmp_.path()), *metadata);
    if (link) fs::create_symlink(*link, dir / "link");
    if (cookie) tmp_.write(fs::relative(dir / "cookie", tmp_.path()), "");
    return dir;
  }

  // The removal of the record of `id` as the BLOB manager drives it: begun, finished, and let go
  // of once its record is gone (its package with it, or kept); an id with nothing there is left
  // as it is.
  std::expected<void, BlobsStorageError> drive_removal(BlobsStorage& store, const std::string& id) {
    if (auto begun = run(store.begin_removal(id, false)); !begun) return begun;
    if (!store.removal_pending(id)) return {};
    auto finished = run(store.finish_removal(id));
    if (finished || finished.error().kind() == BlobsStorageError::Kind::PackageKept)
      store.removal_finished(id);
    return finished;
  }

  static std::unique_ptr<common::sync::Runtime> runtime_;
  zelk::test::TempDir tmp_{"zelk-blob-store"};
};

std::unique_ptr<common::sync::Runtime> StorageTest::runtime_;

std::set<std::string> ids_of(const std::vector<BlobRecord>& records) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(r.blob_id());
  return out;
}

TEST_F(StorageTest, LoadSortsBrokenRecordsFromGoodOnes) {
  struct Case {
    std::string name;
    // Writes one record "subject" (and whatever else the case needs) below the root.
    std::function<void(StorageTest&)> make;
    bool loaded;
    bool left_on_disk;
    std::string logged;
  };
  const std::string good_meta = R"({"cascade_delete":false,"registry_id":null})";
  const std::vector<Case> cases = {
      {"complete record",
       [&](StorageTest& t) { t.record("subject", "v1", good_meta, t.package("a"), true); }, true,
       true, ""},
      {"bad version",
       [&](StorageTest& t) { t.record("subject", "v2", good_meta, t.package("a"), true); }, false,
       true, "The version is invalid."},
      {"version with a line end",
       [&](StorageTest& t) { t.record("subject", "v1\n", good_meta, t.package("a"), true); }, false,
       true, "has an invalid or unsupported version: Invalid Version: v1\n"},
      {"bad metadata",
       [&](StorageTest& t) {
         t.record("subject", "v1", R"({"registry_id":"x"})", t.package("a"), true);
       },
       false, true, "The metadata is invalid."},
      {"empty metadata",
       [&](StorageTest& t) { t.record("subject", "v1", "", t.package("a"), true); }, false, true,
       "The metadata is invalid."},
      {"missing version and metadata default",
       [&](StorageTest& t) { t.record("subject", {}, {}, t.package("a"), true); }, true, true,
       "The BLOB record metadata is missing for: subject"},
      {"missing link", [&](StorageTest& t) { t.record("subject", "v1", good_meta, {}, true); },
       false, true, "Received IO error"},
      {"link to nothing",
       [&](StorageTest& t) {
         t.record("subject", "v1", good_meta, t.tmp_ / "pkgs" / "gone", true);
       },
       false, true, "points to an invalid link target"},
      {"link to a directory without ZELK",
       [&](StorageTest& t) {
         fs::create_directories(t.tmp_ / "pkgs" / "empty");
         t.record("subject", "v1", good_meta, t.tmp_ / "pkgs" / "empty", true);
       },
       false, true, "Received IO error"},
      {"missing cookie",
       [&](StorageTest& t) { t.record("subject", "v1", good_meta, t.package("a"), false); }, false,
       false, "does not have a cookie and will be removed."},
      {"symlink in place of the record directory",
       [&](StorageTest& t) {
         const fs::path elsewhere = t.record("elsewhere", "v1", good_meta, t.package("a"), true);
         fs::rename(elsewhere, t.tmp_ / "outside");
         fs::create_symlink(t.tmp_ / "outside", t.root() / "subject");
       },
       false, true, "Failed to load BLOB record with invalid path"},
      {"regular file in the root", [&](StorageTest& t) { t.tmp_.write("blobs/subject", "x"); },
       false, true, "does not have a cookie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path());
    fs::create_directories(root());
    c.make(*this);
    common::log::CaptureSink logs;
    BlobsStorage store(root());
    auto records = run(store.load_records());
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(ids_of(*records).contains("subject"), c.loaded);
    EXPECT_EQ(BlobIdGeneratorTestPeer::is_used(store.generator(), "subject"), c.loaded);
    EXPECT_EQ(fs::exists(fs::symlink_status(root() / "subject")), c.left_on_disk);
    if (!c.logged.empty()) EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    // Whatever the record looked like, the package it pointed at is untouched.
    if (fs::exists(tmp_ / "pkgs" / "a")) EXPECT_TRUE(fs::exists(tmp_ / "pkgs" / "a" / "ZELK"));
    // A link in place of a record is never entered.
    if (fs::exists(tmp_ / "outside")) EXPECT_TRUE(fs::exists(tmp_ / "outside" / "cookie"));
  }
}

TEST_F(StorageTest, LoadKeepsOneRecordPerPackageAndNeverCascadesOnConflict) {
  const fs::path pkg = package("shared");
  const std::string cascade = R"({"cascade_delete":true,"registry_id":null})";
  record("first_one", "v1", cascade, pkg, true);
  record("second_one", "v1", cascade, pkg, true);
  // An incomplete record with cascade on, linking to the same package.
  record("half_done", "v1", cascade, pkg, false);
  BlobsStorage store(root());
  auto records = run(store.load_records());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  const std::string kept = (*records)[0].blob_id();
  EXPECT_EQ(store.linked_by(pkg), kept);
  EXPECT_FALSE(fs::exists(root() / (kept == "first_one" ? "second_one" : "first_one")));
  EXPECT_FALSE(fs::exists(root() / "half_done"));
  EXPECT_TRUE(fs::exists(pkg / "ZELK"));
}

TEST_F(StorageTest, LoadKeepsTheOlderOfTwoRecordsOfOnePackage) {
  const fs::path pkg = package("contested");
  const std::string plain = R"({"cascade_delete":false,"registry_id":null})";
  record("aaa_record", "v1", plain, pkg, true);
  record("zzz_record", "v1", plain, pkg, true);
  // Whichever the directory lists first is made the newer one, so listing order never decides.
  std::vector<std::string> listed;
  ASSERT_TRUE(common::posix::for_each_entry(root(), [&](std::string_view n) {
    listed.emplace_back(n);
    return true;
  }));
  ASSERT_EQ(listed.size(), 2u);
  const auto now = std::chrono::system_clock::now();
  auto set_age = [&](const std::string& id, std::chrono::hours ago) {
    const auto when =
        std::chrono::duration_cast<std::chrono::seconds>((now - ago).time_since_epoch());
    const struct timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / id / "cookie").c_str(), times, AT_SYMLINK_NOFOLLOW),
              0);
  };
  set_age(listed[0], std::chrono::hours(0));
  set_age(listed[1], std::chrono::hours(1));
  BlobsStorage store(root());
  auto records = run(store.load_records());
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(ids_of(*records), std::set<std::string>{listed[1]}) << "the older record is kept";
  EXPECT_EQ(store.linked_by(pkg), listed[1]);
  EXPECT_FALSE(fs::exists(root() / listed[0]));
}

// A refused add makes no entry in the store root, not even one removed again at once: a daemon
// killed meanwhile would find a complete record there, and the start-up would take it for the
// package's, over the record it was to replace (and the old version that record keeps).
TEST_F(StorageTest, ARefusedAddWritesNothing) {
  fs::create_directories(root());
  BlobsStorage store(root());
  const fs::path pkg = package("twice");
  auto first = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(first.has_value());
  // A version whose ZELK file does not parse, swapped in where a record's version was.
  const fs::path swapped = package("swapped");
  auto old_record = run(store.create_record(swapped, {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(old_record.has_value());
  const std::string old_id = old_record->record.blob_id();
  fs::rename(swapped, tmp_ / "pkgs" / "swapped.old");
  tmp_.write("pkgs/swapped/ZELK", "[info\n");
  ASSERT_EQ(run(store.outdated_record_at(swapped)), old_id);
  tmp_.write("pkgs/unparsable/ZELK", "[info\n");
  // Every entry made in the store root from here on is seen, even one removed again at once.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  const common::posix::UniqueFd watch_fd(watch);
  ASSERT_GE(::inotify_add_watch(watch, root().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  struct Case {
    fs::path links_to;
    std::optional<std::string> replacing;
    BlobsStorageError::Kind kind;
  };
  const Case cases[] = {
      {pkg, std::nullopt, BlobsStorageError::Kind::BlobRecordAlreadyExists},
      {pkg / "ZELK", std::nullopt, BlobsStorageError::Kind::BlobRecordAlreadyExists},
      {tmp_ / "pkgs" / "twice" / ".", std::nullopt,
       BlobsStorageError::Kind::BlobRecordAlreadyExists},
      {tmp_ / "pkgs" / "unparsable", std::nullopt, BlobsStorageError::Kind::UnparsableBlob},
      {swapped, old_id, BlobsStorageError::Kind::UnparsableBlob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links_to);
    auto refused = run(
        store.create_record(c.links_to, {.cascade_delete = false, .registry_id = {}}, c.replacing));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.kind);
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0)
        << "a refused add made an entry in the store";
  }
  EXPECT_EQ(store.linked_by(pkg), first->record.blob_id());
  EXPECT_EQ(store.linked_by(swapped), old_id);
}

TEST_F(StorageTest, LeftoversOfAnInterruptedRemovalAreCleared) {
  const fs::path pkg = package("leftover");
  const std::string plain = R"({"cascade_delete":false,"registry_id":null})";
  record("complete_one", "v1", plain, pkg, true);
  // What a removal cut short used to leave: the cookie alone.
  record("only_cookie", std::nullopt, std::nullopt, std::nullopt, true);
  BlobsStorage store(root());
  auto records = run(store.load_records());
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(ids_of(*records), std::set<std::string>{"complete_one"});
  EXPECT_FALSE(fs::exists(root() / "only_cookie"));

  // A removal puts its marker in place before anything goes, whole (written under a temporary
  // name, then renamed), so that one cut short leaves a record that no longer counts, never a
  // cookie with the rest gone, nor an empty marker; the marker goes last.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  const common::posix::UniqueFd watch_fd(watch);
  ASSERT_GE(::inotify_add_watch(watch, (root() / "complete_one").c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_DELETE),
            0);
  ASSERT_TRUE(drive_removal(store, "complete_one").has_value());
  alignas(struct inotify_event) char events[4096];
  const ssize_t n = ::read(watch, events, sizeof events);
  ASSERT_GT(n, 0);
  std::vector<std::string> seen;
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
    const char* sign = (event->mask & IN_CREATE) != 0     ? "+"
                       : (event->mask & IN_MOVED_TO) != 0 ? ">"
                                                          : "-";
    if (event->len > 0) seen.emplace_back(sign + std::string(event->name));
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "+removing.tmp");
  EXPECT_EQ(seen[1], ">removing");
  EXPECT_EQ(seen[2], "-cookie");
  EXPECT_EQ(seen.back(), "-removing");
  // The package's identity was written as the record loaded.
  EXPECT_EQ(seen.size(), 8u)
      << "the marker written and renamed, version, metadata, package, link, cookie, the marker";
}

// A removal cut short right after its marker is in place (here: its cookie cannot go) leaves
// everything the finish needs in the marker: the choice, the identity of the package directory and
// its path. The finish needs nothing else, not even the package's ZELK file or the record's other
// files, and takes the package only when the directory there is still that one.
TEST_F(StorageTest, ARemovalCutShortIsFinishedFromItsMarkerAlone) {
  const auto identity_of = [](const fs::path& dir) {
    const auto id = identity_at(dir);
    EXPECT_TRUE(id && !id->by_device());
    return id ? to_text(*id) : std::string();
  };
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another directory in the package's place" : "its own package");
    fs::remove_all(tmp_.path());
    fs::create_directories(root());
    const fs::path pkg = package("cut");
    std::string id;
    {
      BlobsStorage store(root());
      auto created = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
      ASSERT_TRUE(created.has_value());
      id = created->record.blob_id();
      ASSERT_TRUE(fs::remove(root() / id / "cookie"));
      tmp_.write(fs::relative(root() / id / "cookie" / "held", tmp_.path()), "");
      auto removed = drive_removal(store, id);
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(removed.error().kind(), BlobsStorageError::Kind::IoError);
    }
    EXPECT_EQ(zelk::test::read_file(root() / id / "removing"),
              "cascade\n" + identity_of(pkg) + "\n" + pkg.string());
    // Cut later still: the cookie, the package's ZELK and the record's own files are gone.
    fs::remove(pkg / "ZELK");
    for (const char* name : {"cookie", "version", "metadata", "link", "package"})
      fs::remove_all(root() / id / name);
    if (replaced) {
      fs::rename(pkg, tmp_ / "pkgs" / "moved");
      tmp_.write("pkgs/cut/ZELK", "[info]\nname = \"cut\"\nobject = \"prog.o\"\n");
    }
    BlobsStorage store(root());
    auto records = run(store.load_records());
    ASSERT_TRUE(records.has_value());
    EXPECT_TRUE(records->empty());
    EXPECT_FALSE(fs::exists(root() / id));
    EXPECT_EQ(fs::exists(pkg), replaced);
    if (replaced) EXPECT_TRUE(fs::exists(pkg / "ZELK"));
  }
}

// What a start-up finds of records that were cut short: one still being written never takes its
// package; one whose removal was cut short finishes it as that removal chose, from its marker
// alone (its package only when it chose to cascade and the directory there is the one the record
// was made for, however much of the package or of the record is gone already); a marker not yet
// in place leaves the record as it was. Of two records of one package directory the one made for
// the directory there now is kept, however young.
TEST_F(StorageTest, LoadFinishesCutShortRecordsAsTheyWereMeant) {
  const std::string cascade = R"({"cascade_delete":true,"registry_id":null})";
  const auto identity_of = [](const fs::path& dir) {
    struct stat st{};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  };
  // How far a removal had gone when it was cut.
  enum class Gone { Nothing, PackageZelk, PackageZelkAndRecordFiles };
  struct Case {
    const char* name;
    bool cookie;
    // The marker's text ("keep" or "cascade" alone, as records of an earlier release have it, or
    // the choice, the package's identity ("{identity}": its own) and path), and its file name.
    std::optional<std::string> removing;
    Gone gone;
    bool package_kept;
    bool identity_kept = true;
    const char* marker_file = "removing";
    bool loaded = false;
  };
  const std::string whole_cascade = "cascade\n{identity}\n{path}";
  const Case cases[] = {
      {"being written", false, std::nullopt, Gone::Nothing, true},
      {"removal cut short, keeping its package", true, "keep", Gone::Nothing, true},
      {"removal cut short after its cookie, keeping its package", false, "keep", Gone::Nothing,
       true},
      {"removal cut short, with its package", false, "cascade", Gone::Nothing, false},
      {"removal cut short in its package, its ZELK gone", false, "cascade", Gone::PackageZelk,
       false},
      {"removal cut short in its package, without the record's package identity", false, "cascade",
       Gone::Nothing, true, false},
      {"removal cut short, the marker whole, with its package", true, whole_cascade, Gone::Nothing,
       false},
      {"removal cut short, the marker whole, in its package", false, whole_cascade,
       Gone::PackageZelk, false},
      {"removal cut short, the marker whole, in its own files", false, whole_cascade,
       Gone::PackageZelkAndRecordFiles, false},
      {"removal cut short, the marker whole, another directory in its package's place", false,
       "cascade\n1 1\n{path}", Gone::Nothing, true},
      {"removal cut short, the marker whole, keeping its package", false,
       "keep\n{identity}\n{path}", Gone::PackageZelk, true},
      {"removal cut short before its marker was in place", true, whole_cascade, Gone::Nothing, true,
       true, "removing.tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    const fs::path pkg = package("cut");
    tmp_.write("pkgs/cut/data/more", "the rest of the package");
    const fs::path dir = record("cut_short", "v1", cascade, pkg, c.cookie);
    if (c.identity_kept) tmp_.write(fs::relative(dir / "package", tmp_.path()), identity_of(pkg));
    if (c.removing) {
      std::string text = *c.removing;
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{identity}", identity_of(pkg)},
            {"{path}", pkg.string()}}) {
        if (const auto at = text.find(key); at != std::string::npos)
          text.replace(at, key.size(), value);
      }
      tmp_.write(fs::relative(dir / c.marker_file, tmp_.path()), text);
    }
    if (c.gone != Gone::Nothing) fs::remove(pkg / "ZELK");
    if (c.gone == Gone::PackageZelkAndRecordFiles) {
      for (const char* name : {"version", "metadata", "link", "package"}) fs::remove(dir / name);
    }
    BlobsStorage store(root());
    auto records = run(store.load_records());
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(ids_of(*records),
              c.loaded ? std::set<std::string>{"cut_short"} : std::set<std::string>{});
    EXPECT_EQ(fs::exists(dir), c.loaded);
    EXPECT_EQ(fs::exists(pkg), c.package_kept);
    // What is left of a record that went is no home of a version a clean-up could put back.
    EXPECT_EQ(stored_package_homes(read_store(root()).value()).size(), c.loaded ? 1u : 0u);
  }

  // A version swapped in under an older record, and the younger record made for it.
  fs::remove_all(root());
  const fs::path pkg = package("swapped");
  const fs::path older = record("older_one", "v1", cascade, pkg, true);
  tmp_.write(fs::relative(older / "package", tmp_.path()), "1 1");
  const fs::path younger = record("younger_one", "v1", cascade, pkg, true);
  tmp_.write(fs::relative(younger / "package", tmp_.path()), identity_of(pkg));
  const struct timespec past[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (older / "cookie").c_str(), past, 0), 0);
  BlobsStorage store(root());
  auto records = run(store.load_records());
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(ids_of(*records), std::set<std::string>{"younger_one"});
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(pkg / "ZELK"));
}

TEST_F(StorageTest, LoadOfAMissingRootFails) {
  BlobsStorage store(root());
  auto records = run(store.load_records());
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error().kind(), BlobsStorageError::Kind::IoError);
}

TEST_F(StorageTest, CreateWritesAPrivateCompleteRecord) {
  const fs::path pkg = package("p");
  const mode_t old_mask = ::umask(0);
  BlobsStorage store(root());
  auto created =
      run(store.create_record(pkg / "ZELK", {.cascade_delete = true, .registry_id = "r"}));
  ::umask(old_mask);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const fs::path dir = created->record.path();
  EXPECT_TRUE(BlobIdGeneratorTestPeer::is_used(store.generator(), created->record.blob_id()));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  for (const char* name : {"version", "metadata", "cookie"}) {
    EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  std::ifstream version(dir / "version");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), {}), "v1");
  std::ifstream metadata(dir / "metadata");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(metadata), {}),
            R"({"cascade_delete":true,"registry_id":"r"})");
  EXPECT_EQ(fs::read_symlink(dir / "link"), pkg);
  auto meta = run(created->record.metadata());
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->cascade_delete);
  EXPECT_EQ(meta->registry_id, "r");
  // The BLOB comes read from the record.
  EXPECT_EQ(created->blob.name, "p");
  EXPECT_EQ(created->blob.registry_id, "r");
  EXPECT_EQ(created->blob.id, created->record.blob_id());
}

TEST_F(StorageTest, CreateFailuresReleaseTheIdAndLeaveNothing) {
  const fs::path pkg = package("p");
  fs::create_directories(tmp_ / "pkgs" / "no_zelk");
  tmp_.write("pkgs/notes.txt", "x");
  tmp_.write("pkgs/unparsable/ZELK", "[info\n");
  struct Case {
    std::string name;
    fs::path links_to;
    BlobsStorageError::Kind kind;
    std::string display_start;
  };
  const std::vector<Case> cases = {
      {"file not named ZELK", tmp_ / "pkgs" / "notes.txt",
       BlobsStorageError::Kind::BlobRecordBuilder,
       "BLOB Record Builder Error: Invalid Link Destination: "},
      {"directory without ZELK", tmp_ / "pkgs" / "no_zelk",
       BlobsStorageError::Kind::BlobRecordBuilder, "BLOB Record Builder Error: IO Error: "},
      {"missing path", tmp_ / "pkgs" / "nope", BlobsStorageError::Kind::BlobRecordBuilder,
       "BLOB Record Builder Error: IO Error: "},
      {"package already linked", pkg, BlobsStorageError::Kind::BlobRecordAlreadyExists,
       "BLOB Record Already Exists: "},
      {"ZELK file that does not parse", tmp_ / "pkgs" / "unparsable",
       BlobsStorageError::Kind::UnparsableBlob, "Unparsable BLOB: "},
  };
  fs::create_directories(root());
  BlobsStorage store(root());
  auto first = run(store.create_record(pkg, {}));
  ASSERT_TRUE(first.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(store.create_record(c.links_to, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().display().starts_with(c.display_start)) << r.error().display();
    EXPECT_EQ(BlobIdGeneratorTestPeer::used_count(store.generator()), 1u);
    // Only the first record is left in the root.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
  auto conflict = run(store.create_record(pkg / "ZELK", {}));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().blob_id(), first->record.blob_id());
  // The unparsable package is the user's: it stays, and can be added once it is fixed.
  EXPECT_TRUE(fs::exists(tmp_ / "pkgs" / "unparsable" / "ZELK"));
}

// A new version in the place of a record's package (a reinstall swapped it in) is added by one
// operation that replaces that record. Refused (the new version's ZELK file does not parse), it
// leaves the store as it was: the old record still the directory's, so that once the old version
// is back the next version replaces it. Done, the old record is gone and the new one holds the
// link; neither version's directory is touched.
TEST_F(StorageTest, ARecordIsReplacedWholeOrNotAtAll) {
  fs::create_directories(root());
  BlobsStorage store(root());
  const fs::path pkg = package("probe");
  const fs::path aside = tmp_ / "pkgs" / "aside";
  auto old_record = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = "old"}));
  ASSERT_TRUE(old_record.has_value());
  const std::string old_id = old_record->record.blob_id();
  auto swap_in = [&](const std::string& zelk) {
    fs::rename(pkg, aside);
    tmp_.write("pkgs/probe/prog.o", "the new version");
    tmp_.write("pkgs/probe/ZELK", zelk);
  };
  swap_in("[info\n");
  ASSERT_EQ(run(store.outdated_record_at(pkg)), old_id);
  auto refused =
      run(store.create_record(pkg, {.cascade_delete = true, .registry_id = "new"}, old_id));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), BlobsStorageError::Kind::UnparsableBlob);
  EXPECT_EQ(refused.error().display(), "Unparsable BLOB: " + refused.error().blob_id());
  EXPECT_FALSE(fs::exists(root() / refused.error().blob_id()));
  EXPECT_FALSE(BlobIdGeneratorTestPeer::is_used(store.generator(), refused.error().blob_id()));
  EXPECT_EQ(store.linked_by(pkg), old_id);
  EXPECT_TRUE(fs::exists(root() / old_id / "cookie"));
  EXPECT_TRUE(fs::exists(pkg / "ZELK"));

  // The old version back, then a good one swapped in.
  fs::remove_all(pkg);
  fs::rename(aside, pkg);
  EXPECT_EQ(run(store.outdated_record_at(pkg)), std::nullopt);
  swap_in("[info]\nname = \"probe\"\nobject = \"prog.o\"\n");
  ASSERT_EQ(run(store.outdated_record_at(pkg)), old_id);
  auto replaced =
      run(store.create_record(pkg, {.cascade_delete = true, .registry_id = "new"}, old_id));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  EXPECT_EQ(replaced->blob.registry_id, "new");
  EXPECT_EQ(store.linked_by(pkg), replaced->record.blob_id());
  EXPECT_EQ(run(store.outdated_record_at(pkg)), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / old_id));
  EXPECT_FALSE(BlobIdGeneratorTestPeer::is_used(store.generator(), old_id));
  EXPECT_TRUE(fs::exists(pkg / "ZELK"));
  EXPECT_TRUE(fs::exists(aside / "ZELK"));

  // A record that links elsewhere is never the one replaced.
  auto other = run(store.create_record(package("other"), {}, replaced->record.blob_id()));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_EQ(store.linked_by(pkg), replaced->record.blob_id());
  EXPECT_TRUE(fs::exists(root() / replaced->record.blob_id() / "cookie"));
}

// The records whose directory is no longer the one they were made for (a new version swapped
// in), as the store tells from what it keeps of each record it loaded or made; a record that went
// is none of them.
TEST_F(StorageTest, OutdatedRecordsAreThoseWhoseDirectoryWasSwapped) {
  fs::create_directories(root());
  const fs::path a = package("a");
  std::string a_id;
  std::string b_id;
  {
    BlobsStorage writer(root());
    auto a_record = run(writer.create_record(a, {}));
    auto b_record = run(writer.create_record(package("b"), {}));
    ASSERT_TRUE(a_record.has_value() && b_record.has_value());
    a_id = a_record->record.blob_id();
    b_id = b_record->record.blob_id();
  }
  BlobsStorage store(root());
  ASSERT_TRUE(run(store.load_records()).has_value());
  const std::vector<std::string> all = {a_id, b_id, "not_a_record"};
  EXPECT_EQ(outdated(store, all), std::vector<std::string>{});

  fs::rename(a, tmp_ / "pkgs" / "a.old");
  package("a");
  EXPECT_EQ(outdated(store, all), std::vector<std::string>{a_id});

  auto replaced = run(store.create_record(a, {}, a_id));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  const std::string c_id = replaced->record.blob_id();
  EXPECT_EQ(outdated(store, {a_id, b_id, c_id}), std::vector<std::string>{});
  fs::rename(a, tmp_ / "pkgs" / "a.new");
  package("a");
  EXPECT_EQ(outdated(store, {a_id, b_id, c_id}), std::vector<std::string>{c_id});

  ASSERT_TRUE(drive_removal(store, c_id).has_value());
  EXPECT_EQ(outdated(store, {a_id, b_id, c_id}), std::vector<std::string>{});
}

TEST_F(StorageTest, CreateOverwritesAnIncompleteRecordAndKeepsItsIdInUse) {
  const fs::path pkg = package("p");
  // Two generators with one seed draw the same first id.
  const std::string id = BlobIdGenerator(7).generate();
  record(id, "v1", R"({"cascade_delete":true,"registry_id":null})", pkg, false);
  BlobsStorage store(root(), BlobIdGenerator(7));
  auto created = run(store.create_record(pkg, {}));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(created->record.blob_id(), id);
  EXPECT_TRUE(BlobIdGeneratorTestPeer::is_used(store.generator(), id));
  EXPECT_TRUE(fs::exists(pkg / "ZELK"));
  EXPECT_TRUE(fs::exists(root() / id / "cookie"));
}

TEST_F(StorageTest, CreateRefusesAnIdWhoseRecordIsCorrupt) {
  const std::string id = BlobIdGenerator(9).generate();
  record(id, "v9", "{}", package("old"), true);
  BlobsStorage store(root(), BlobIdGenerator(9));
  auto created = run(store.create_record(package("new"), {}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), BlobsStorageError::Kind::CorruptBlobRecord);
  EXPECT_FALSE(BlobIdGeneratorTestPeer::is_used(store.generator(), id));
}

TEST_F(StorageTest, RemoveCascadesOnlyIntoItsOwnPackageAndNeverFollowsLinks) {
  fs::create_directories(root());
  BlobsStorage store(root());
  const fs::path own = package("own");
  auto cascading = run(store.create_record(own, {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(cascading.has_value());
  // Something outside the store, linked from inside the record directory and the package.
  tmp_.write("precious/file", "keep me");
  fs::create_symlink(tmp_ / "precious", cascading->record.path() / "extra");
  fs::create_symlink(tmp_ / "precious", own / "extra");

  const std::string id = cascading->record.blob_id();
  auto removed = drive_removal(store, id);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_FALSE(fs::exists(root() / id));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(tmp_ / "precious" / "file"));
  EXPECT_FALSE(BlobIdGeneratorTestPeer::is_used(store.generator(), id));
  EXPECT_FALSE(store.linked_by(own).has_value());

  // A removed id may be drawn again, and removing what is not there succeeds.
  EXPECT_TRUE(drive_removal(store, id).has_value());
}

TEST_F(StorageTest, CascadeReachesOnlyThePackageItWasAddedWith) {
  fs::create_directories(root());
  // Another user's directory, with the same layout as the package, that must survive.
  auto shared = [&](const std::string& where) {
    tmp_.write(where + "/pkg/ZELK", "[info]\nname = \"theirs\"\nobject = \"prog.o\"\n");
    tmp_.write(where + "/pkg/data", "other users' files");
    return tmp_ / where / "pkg";
  };
  struct Case {
    std::string name;
    // Changes the tree after the add; answers the directory that must survive.
    std::function<fs::path(const fs::path& owner_dir)> swap;
    bool removed;  // the package is removed (nothing was swapped)
  };
  // A cascade that cannot reach its package without a link on the way, or finds another directory
  // in its place, never waits for that to change: the record goes, the directory stays, and the
  // answer says where it is (PackageKept), for the user to remove by hand.
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) { return fs::path(); }, true},
      {"parent swapped for a link",
       [&](const fs::path& owner) {
         const fs::path victim = shared("victim1");
         fs::rename(owner, owner.string() + ".moved");
         fs::create_directory_symlink(victim.parent_path(), owner);
         return victim;
       },
       false},
      {"package swapped for another directory",
       [&](const fs::path& owner) {
         const fs::path victim = shared("victim2");
         fs::rename(owner / "pkg", owner / "pkg.moved");
         fs::rename(victim, owner / "pkg");
         return owner / "pkg";
       },
       false},
      {"package swapped for a link",
       [&](const fs::path& owner) {
         const fs::path victim = shared("victim3");
         fs::rename(owner / "pkg", owner / "pkg.moved");
         fs::create_directory_symlink(victim, owner / "pkg");
         return victim;
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    BlobsStorage store(root());
    const fs::path owner = tmp_ / ("owner" + std::to_string(n++));
    tmp_.write(fs::relative(owner / "pkg" / "prog.o", tmp_.path()), "elf");
    tmp_.write(fs::relative(owner / "pkg" / "ZELK", tmp_.path()),
               "[info]\nname = \"mine\"\nobject = \"prog.o\"\n");
    auto record =
        run(store.create_record(owner / "pkg", {.cascade_delete = true, .registry_id = {}}));
    ASSERT_TRUE(record.has_value()) << c.name;
    const fs::path survivor = c.swap(owner);
    const std::string id = record->record.blob_id();
    auto removed = drive_removal(store, id);
    EXPECT_FALSE(fs::exists(root() / id)) << c.name << ": the record goes";
    EXPECT_FALSE(store.removal_pending(id)) << c.name;
    EXPECT_FALSE(store.linked_by(owner / "pkg").has_value()) << c.name;
    if (c.removed) {
      EXPECT_TRUE(removed.has_value()) << c.name;
      EXPECT_FALSE(fs::exists(owner / "pkg")) << c.name;
      continue;
    }
    ASSERT_FALSE(removed.has_value()) << c.name;
    EXPECT_EQ(removed.error().kind(), BlobsStorageError::Kind::PackageKept) << c.name;
    EXPECT_NE(removed.error().display().find(fs::canonical(survivor).string()), std::string::npos)
        << c.name << ": " << removed.error().display();
    EXPECT_TRUE(fs::exists(survivor / "data")) << c.name << ": another directory was removed";
  }
}

// A record written before records kept their package's identity is given it when it loads: from
// then on its cascade keeps a directory that has taken its package's place (a reinstall's new
// version), as any record's does. One that has its identity keeps it.
TEST_F(StorageTest, LoadGivesARecordItsPackagesIdentity) {
  fs::create_directories(root());
  const fs::path old_package = package("old");
  const fs::path kept_package = package("kept");
  std::string old_id;
  std::string kept_id;
  std::string kept_identity;
  {
    BlobsStorage store(root());
    auto old_record =
        run(store.create_record(old_package, {.cascade_delete = true, .registry_id = {}}));
    auto kept_record =
        run(store.create_record(kept_package, {.cascade_delete = true, .registry_id = {}}));
    ASSERT_TRUE(old_record.has_value() && kept_record.has_value());
    old_id = old_record->record.blob_id();
    kept_id = kept_record->record.blob_id();
    ASSERT_TRUE(fs::remove(root() / old_id / "package"));
    kept_identity = zelk::test::read_file(root() / kept_id / "package");
  }
  BlobsStorage store(root());
  auto loaded = run(store.load_records());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids_of(*loaded), (std::set<std::string>{old_id, kept_id}));
  EXPECT_EQ(zelk::test::read_file(root() / kept_id / "package"), kept_identity);
  const auto old_identity = identity_at(old_package);
  ASSERT_TRUE(old_identity && !old_identity->by_device());
  EXPECT_EQ(zelk::test::read_file(root() / old_id / "package"), to_text(*old_identity));

  // A new version swapped into the old one's place survives the old record's removal, which says
  // it kept it.
  tmp_.write("pkgs/new/ZELK", "[info]\nname = \"old\"\nobject = \"prog.o\"\n");
  tmp_.write("pkgs/new/prog.o", "the new version");
  ASSERT_EQ(::renameat2(AT_FDCWD, (tmp_ / "pkgs/new").c_str(), AT_FDCWD, old_package.c_str(),
                        RENAME_EXCHANGE),
            0);
  auto removed = drive_removal(store, old_id);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind(), BlobsStorageError::Kind::PackageKept);
  EXPECT_FALSE(fs::exists(root() / old_id));
  EXPECT_EQ(zelk::test::read_file(old_package / "prog.o"), "the new version");
}

// A cascade whose package cannot go all the way (one file immutable) fails, and the record stays
// with its marker, its removal pending: a load answers it as such, and a later removal finishes it
// once the file can go. Nothing of it goes meanwhile but what the removal could take.
TEST_F(StorageTest, ARemovalStoppedInItsPackageKeepsItsRecordUntilItCanFinish) {
  fs::create_directories(root());
  const fs::path pkg = package("stuck");
  tmp_.write("pkgs/stuck/more/held", "immutable");
  const fs::path held = pkg / "more" / "held";
  const auto chattr = [&](const char* flag) {
    return std::system(("chattr " + std::string(flag) + " '" + held.string() + "'").c_str());
  };
  ASSERT_EQ(chattr("+i"), 0) << "chattr needs a file system that keeps the immutable flag";
  std::string id;
  {
    BlobsStorage store(root());
    auto created = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
    ASSERT_TRUE(created.has_value());
    id = created->record.blob_id();
    auto removed = drive_removal(store, id);
    ASSERT_FALSE(removed.has_value());
    // The answer says what stops it, and where.
    EXPECT_EQ(removed.error().kind(), BlobsStorageError::Kind::RemovalNotFinished);
    EXPECT_NE(removed.error().display().find(held.string()), std::string::npos)
        << removed.error().display();
    EXPECT_TRUE(store.removal_pending(id));
    EXPECT_EQ(store.linked_by(pkg), id);
    EXPECT_TRUE(fs::exists(root() / id / "removing"));
    EXPECT_TRUE(fs::exists(root() / id / "link"));
    EXPECT_FALSE(fs::exists(root() / id / "cookie"));
  }
  // A start-up with the file still there: the record is answered, its removal pending.
  {
    BlobsStorage store(root());
    auto loaded = run(store.load_records());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(ids_of(*loaded), std::set<std::string>{id});
    EXPECT_TRUE(store.removal_pending(id));
    EXPECT_EQ(store.pending_removals(), std::vector<std::string>{id});
    EXPECT_TRUE(fs::exists(held));
    // Never the home of a version a clean-up could put back.
    EXPECT_TRUE(stored_package_homes(read_store(root()).value()).empty());
    ASSERT_FALSE(drive_removal(store, id).has_value());
    ASSERT_EQ(chattr("-i"), 0);
    ASSERT_TRUE(drive_removal(store, id).has_value());
    EXPECT_FALSE(store.removal_pending(id));
    EXPECT_FALSE(store.linked_by(pkg).has_value());
  }
  EXPECT_FALSE(fs::exists(root() / id));
  EXPECT_FALSE(fs::exists(pkg));
}

// A cascade's walk through its package: a tree of any depth goes under a small descriptor limit
// (on the package threads' ordinary stack), and a file system mounted inside the package is never
// entered: it stays with what it holds, the answer names it, and once it is unmounted the next
// removal finishes.
TEST_F(StorageTest, ACascadeWalksAnyDepthAndNeverEntersAMountInside) {
  fs::create_directories(root());
  struct Case {
    const char* name;
    int depth;     // directories one in another below the package
    bool mounted;  // a tmpfs mounted in the package, holding a file
  };
  const Case cases[] = {{"a tree 100,000 levels deep", 100'000, false},
                        {"a file system mounted inside", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pkg = package(std::string("walked-") + (c.mounted ? "mount" : "deep"));
    {
      common::posix::UniqueFd at(::open(pkg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      for (int i = 0; i < c.depth && at; ++i) {
        ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << common::posix::errno_text(errno);
        at = common::posix::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      }
      ASSERT_TRUE(at);
      ASSERT_TRUE(common::posix::UniqueFd(
          ::openat(at.get(), "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
    }
    const fs::path mount = pkg / "d" / "m";
    if (c.mounted) {
      fs::create_directories(mount);
      if (::mount("zelk-walk", mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << common::posix::errno_text(errno);
      tmp_.write(fs::relative(mount / "on-the-mount", tmp_.path()), "kept");
    }
    BlobsStorage store(root());
    auto created = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
    ASSERT_TRUE(created.has_value()) << created.error().display();
    const std::string id = created->record.blob_id();
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit lowered = old;
    lowered.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto removed = drive_removal(store, id);
    // A walk that outlasts the package deadline (a sanitizer's build) answers that the package did
    // not answer and goes on by itself; its mount's later reads answer at once while it does. The
    // walk is waited for as long as a loaded machine of two cores may take (minutes), never a
    // quiet machine's figure.
    for (int i = 0; i < 900 && !removed &&
                    removed.error().kind() == BlobsStorageError::Kind::PackageUnanswered;
         ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      removed = drive_removal(store, id);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    if (!c.mounted) {
      ASSERT_TRUE(removed.has_value()) << removed.error().display();
      EXPECT_FALSE(fs::exists(pkg));
      EXPECT_FALSE(fs::exists(root() / id));
      continue;
    }
    const std::string on_mount = zelk::test::read_file(mount / "on-the-mount");
    const bool rest_gone = !fs::exists(pkg / "ZELK") && !fs::exists(pkg / "d" / "d");
    ASSERT_EQ(::umount2(mount.c_str(), MNT_DETACH), 0) << common::posix::errno_text(errno);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), BlobsStorageError::Kind::RemovalNotFinished);
    EXPECT_NE(removed.error().display().find(mount.string()), std::string::npos)
        << removed.error().display();
    EXPECT_NE(removed.error().display().find("mounted"), std::string::npos)
        << removed.error().display();
    EXPECT_EQ(on_mount, "kept");
    EXPECT_TRUE(rest_gone);
    EXPECT_TRUE(store.removal_pending(id));
    // Unmounted, the next try finishes.
    ASSERT_TRUE(drive_removal(store, id).has_value());
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_FALSE(fs::exists(root() / id));
  }
}

// A cascade whose plan finds its package short of what a record's link checks (its ZELK file gone)
// still takes the directory its record names by identity; one that cannot tell which directory
// that is (a record without an identity, metadata that cannot be read) keeps it and says where,
// never answering plain success with the tree kept. A package gone already keeps nothing.
TEST_F(StorageTest, ACascadeThatCannotPlanItsDeletionDeletesWhatItProvesOrSaysWhereItKept) {
  struct Case {
    const char* name;
    // Changes the record `record` of the package `pkg` after its add.
    std::function<void(const fs::path& record, const fs::path& pkg)> change;
    bool package_goes;
    bool kept;  // the answer is PackageKept, naming the package's path
  };
  const Case cases[] = {
      {"its ZELK file gone", [](const fs::path&, const fs::path& pkg) { fs::remove(pkg / "ZELK"); },
       true, false},
      {"its ZELK file gone, and no identity kept (an older record)",
       [](const fs::path& record, const fs::path& pkg) {
         fs::remove(pkg / "ZELK");
         fs::remove(record / "package");
       },
       false, true},
      {"its ZELK file not a regular file",
       [](const fs::path&, const fs::path& pkg) {
         fs::remove(pkg / "ZELK");
         fs::create_directory(pkg / "ZELK");
       },
       true, false},
      {"its metadata unreadable",
       [this](const fs::path& record, const fs::path&) {
         tmp_.write(fs::relative(record / "metadata", tmp_.path()), "{");
       },
       false, true},
      {"its package gone", [](const fs::path&, const fs::path& pkg) { fs::remove_all(pkg); }, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path());
    fs::create_directories(root());
    const fs::path pkg = package("planned");
    BlobsStorage store(root());
    auto created = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
    ASSERT_TRUE(created.has_value());
    const std::string id = created->record.blob_id();
    c.change(created->record.path(), pkg);
    const bool was_there = fs::exists(pkg);

    auto removed = drive_removal(store, id);
    EXPECT_FALSE(fs::exists(root() / id));
    EXPECT_FALSE(store.removal_pending(id));
    EXPECT_EQ(fs::exists(pkg / "prog.o"), was_there && !c.package_goes);
    if (!c.kept) {
      EXPECT_TRUE(removed.has_value()) << removed.error().display();
      continue;
    }
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), BlobsStorageError::Kind::PackageKept);
    EXPECT_NE(removed.error().display().find("Its files are at: " + pkg.string()),
              std::string::npos)
        << removed.error().display();
  }
}

// A record keeps its package's identity as the token on the directory, which a renumbered device
// leaves as it is; one of the earlier device-and-inode form is read, and given the token when it
// loads while the directory is still the one it names. A record whose earlier form names another
// device (renumbered since) keeps what it has and names no directory.
TEST_F(StorageTest, RecordsKeepATokenAndTheEarlierFormIsRewritten) {
  fs::create_directories(root());
  const fs::path pkg = package("token");
  const fs::path renumbered = package("renumbered");
  struct stat st{};
  ASSERT_EQ(::stat(pkg.c_str(), &st), 0);
  const std::string cascade = R"({"cascade_delete":true,"registry_id":null})";
  const fs::path earlier = record("earlier_form", "v1", cascade, pkg, true);
  tmp_.write(fs::relative(earlier / "package", tmp_.path()),
             std::to_string(st.st_dev) + " " + std::to_string(st.st_ino));
  ASSERT_EQ(::stat(renumbered.c_str(), &st), 0);
  const std::string other_device = std::to_string(st.st_dev + 1) + " " + std::to_string(st.st_ino);
  const fs::path moved = record("moved_device", "v1", cascade, renumbered, true);
  tmp_.write(fs::relative(moved / "package", tmp_.path()), other_device);
  BlobsStorage store(root());
  auto loaded = run(store.load_records());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids_of(*loaded), (std::set<std::string>{"earlier_form", "moved_device"}));
  const auto token = identity_at(pkg);
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(token->by_device());
  EXPECT_EQ(zelk::test::read_file(earlier / "package"), to_text(*token));
  EXPECT_EQ(zelk::test::read_file(moved / "package"), other_device);
  EXPECT_TRUE(run(BlobRecord(earlier).names_package_at(pkg)));
  EXPECT_FALSE(run(BlobRecord(moved).names_package_at(renumbered)));
  EXPECT_EQ(outdated(store, {"earlier_form", "moved_device"}),
            std::vector<std::string>{"moved_device"});
  // The token names the directory by what it keeps, never by where it is: a copy has none, and
  // another directory that takes the path is another.
  fs::rename(pkg, tmp_ / "pkgs" / "aside");
  fs::copy(tmp_ / "pkgs" / "aside", pkg, fs::copy_options::recursive);
  EXPECT_FALSE(run(BlobRecord(earlier).names_package_at(pkg)));
  EXPECT_TRUE(run(BlobRecord(earlier).names_package_at(tmp_ / "pkgs" / "aside")));
}

// The package index moved to another disk with a link left at its old path: each package keeps
// its token and its path, and only its inode changes. Its record still names it (no start refused,
// nothing to put right), and keeps its new inode; a `cp -a` copy, which carries the token too, is
// never taken for it by inode, where a directory is found by other means than its record's path.
TEST_F(StorageTest, APackageMovedWithItsTokenIsStillItsRecordsAndACopyIsNot) {
  fs::create_directories(root());
  const fs::path pkg = package("moving");
  const fs::path index = pkg.parent_path();
  std::string id;
  {
    BlobsStorage store(root());
    auto created = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
    ASSERT_TRUE(created.has_value());
    id = created->record.blob_id();
  }
  const auto before = identity_at(pkg);
  ASSERT_TRUE(before && before->on_inode());
  const fs::path disk = tmp_ / "other-disk";
  fs::create_directories(disk);
  if (::mount("zelk-disk", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << common::posix::errno_text(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  ASSERT_EQ(std::system(("cp -a '" + index.string() + "' '" + disk.string() + "/' && rm -rf '" +
                         index.string() + "'")
                            .c_str()),
            0);
  fs::create_directory_symlink(disk / index.filename(), index);
  const auto after = identity_at(pkg);
  ASSERT_TRUE(after && after->on_inode());
  ASSERT_EQ(after->token, before->token) << "cp -a carries the token";
  ASSERT_NE(after->ino, before->ino);
  BlobsStorage store(root());
  auto loaded = run(store.load_records());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids_of(*loaded), std::set<std::string>{id});
  EXPECT_TRUE(outdated(store, {id}).empty());
  EXPECT_TRUE(run(BlobRecord(root() / id).names_package_at(pkg)));
  EXPECT_EQ(zelk::test::read_file(root() / id / "package"), to_text(*after));
  // A copy beside it carries the same token, on an inode of its own: by inode it is another.
  ASSERT_EQ(std::system(("cp -a '" + pkg.string() + "' '" + pkg.string() + "-copy'").c_str()), 0);
  common::posix::UniqueFd copy(::open((pkg.string() + "-copy").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(copy);
  EXPECT_EQ(common::posix::prove_identity(*after, copy.get()), common::posix::IdentityProof::Other);
  common::posix::UniqueFd original(::open(pkg.c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(common::posix::prove_identity(*after, original.get()),
            common::posix::IdentityProof::Same);
}

// A cascade run without CAP_SYS_ADMIN (a hardened service's set) removes the package a token
// names, as a fully privileged one does, and keeps another directory in its place: a token kept now
// (on its inode: a directory that carries the same value on another inode is another), or one the
// release before kept. A package whose token an earlier release kept where only CAP_SYS_ADMIN reads
// it cannot be told from another directory by such a process: nothing of it is removed, and the
// step says so (EPERM).
TEST(PackageRemoval, WithoutCapSysAdminOnlyAProvenPackageGoes) {
  constexpr const char* kToken = "00112233445566778899aabbccddeeff";
  enum class Ends : std::uint8_t { Removed, AnotherDirectory, Unreadable };
  struct Case {
    const char* name;
    const char* attribute;  // where the directory keeps a token
    const char* token;
    bool on_inode;     // the record names the token with the directory's inode
    bool other_inode;  // ... with another inode than the directory's
    Ends ends;
  };
  const Case cases[] = {
      {"its token, kept now", "user.zelk.identity", kToken, true, false, Ends::Removed},
      {"its token, kept now on another inode", "user.zelk.identity", kToken, true, true,
       Ends::AnotherDirectory},
      {"another token, kept now", "user.zelk.identity", "ffeeddccbbaa99887766554433221100", true,
       false, Ends::AnotherDirectory},
      {"its token, kept by the release before", "security.zelk.identity", kToken, false, false,
       Ends::Removed},
      {"another token, kept by the release before", "security.zelk.identity",
       "ffeeddccbbaa99887766554433221100", false, false, Ends::AnotherDirectory},
      {"its token, kept by an earlier release", "trusted.zelk.identity", kToken, false, false,
       Ends::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::test::TempDir tmp;
    tmp.write("pkg/ZELK", "[info]\nname = \"p\"\nobject = \"prog.o\"\n");
    tmp.write("pkg/prog.o", "elf");
    const fs::path pkg = fs::canonical(tmp / "pkg");
    const std::string token = c.token;
    ASSERT_EQ(::setxattr(pkg.c_str(), c.attribute, token.data(), token.size(), 0), 0);
    struct stat st{};
    ASSERT_EQ(::stat(pkg.c_str(), &st), 0);
    FileIdentity recorded{.token = kToken};
    if (c.on_inode) recorded.ino = st.st_ino + (c.other_inode ? 1 : 0);
    const int code = zelk::test::without_capability(CAP_SYS_ADMIN, [&] {
      const auto removed = remove_directory_no_links(pkg, recorded);
      if (removed) return static_cast<int>(Ends::Removed);
      if (removed.error().code == std::errc::cross_device_link)
        return static_cast<int>(Ends::AnotherDirectory);
      if (removed.error().code == std::errc::operation_not_permitted)
        return static_cast<int>(Ends::Unreadable);
      return 100;
    });
    EXPECT_EQ(code, static_cast<int>(c.ends));
    EXPECT_EQ(fs::exists(pkg / "prog.o"), c.ends != Ends::Removed);
  }
}

// The removal of a BLOB whose package this daemon cannot prove (no CAP_SYS_ADMIN to read the token
// an earlier release kept, or a plain copy in its place) is a way out of that state: the record
// goes, the package is kept, and the answer says where its files are. A start-up meets no such
// record again.
TEST_F(StorageTest, WithoutCapSysAdminAnUnprovenPackageIsKeptAndItsRecordGoes) {
  constexpr const char* kToken = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    const char* earlier;  // the token as an earlier release kept it, if at all (else: a copy)
  };
  const Case cases[] = {{"its token, kept by an earlier release", "trusted.zelk.identity"},
                        {"a copy, with no token", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path());
    const fs::path pkg = package("unproven");
    if (c.earlier != nullptr) {
      ASSERT_EQ(::setxattr(pkg.c_str(), c.earlier, kToken, std::strlen(kToken), 0), 0);
    }
    const fs::path made =
        record("unproven", "v1", R"({"cascade_delete":true,"registry_id":null})", pkg, true);
    tmp_.write(fs::relative(made / "package", tmp_.path()), kToken);
    const int code = zelk::test::without_capability(CAP_SYS_ADMIN, [&] {
      // The parent's runtime has no threads in this child: one of its own.
      common::sync::Runtime runtime(
          common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
      BlobsStorage store(root());
      if (!runtime.block_on(store.load_records())) return 1;
      if (!runtime.block_on(store.begin_removal("unproven", false))) return 2;
      auto finished = runtime.block_on(store.finish_removal("unproven"));
      if (finished || finished.error().kind() != BlobsStorageError::Kind::PackageKept) return 3;
      if (finished.error().display().find("Its files are at: " + pkg.string()) == std::string::npos)
        return 4;
      return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(pkg / "prog.o"));
  }
}

TEST_F(StorageTest, RemoveRefusesIdsThatAreNotOnePathComponent) {
  fs::create_directories(root());
  tmp_.write("victim/file", "x");
  BlobsStorage store(root());
  for (const std::string& id : std::vector<std::string>{"../victim", "..", ".", "", "/tmp", "a/b",
                                                        std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    auto r = drive_removal(store, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), BlobsStorageError::Kind::InvalidPath);
  }
  EXPECT_TRUE(fs::exists(tmp_ / "victim" / "file"));
}

// A package path holding a line break, an escape and a bell (from a registry name, before names
// were checked) is written escaped in every log line: when the package has left its place, as the
// old version of a reinstall does, loading and removing its record both log the path.
TEST_F(StorageTest, PathsAreLoggedEscaped) {
  fs::create_directories(root());
  const std::string name = "p\n\x1b[2J\x07";
  tmp_.write("pkgs/" + name + "/prog.o", "not really an object");
  tmp_.write("pkgs/" + name + "/ZELK", "[info]\nname = \"p\"\nobject = \"prog.o\"\n");
  const fs::path pkg = fs::canonical(tmp_ / "pkgs" / name);
  BlobsStorage store(root());
  auto record = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(record.has_value()) << record.error().display();
  fs::rename(pkg, pkg.parent_path() / "aside");

  common::log::CaptureSink logs;
  BlobsStorage reloaded(root());
  ASSERT_TRUE(run(reloaded.load_records()).has_value());
  ASSERT_TRUE(drive_removal(reloaded, record->record.blob_id()).has_value());
  EXPECT_TRUE(logs.contains("points to an invalid link target: " + pkg.parent_path().string() +
                            "/p\\n\\x1b[2J\\x07"));
  EXPECT_TRUE(logs.contains("does not point to a valid file system entry."));
  EXPECT_TRUE(logs.contains("Unable to resolve link while removing BLOB record"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find_first_of("\n\x1b\x07"), std::string::npos) << line.message;
  }
  EXPECT_TRUE(fs::exists(pkg.parent_path() / "aside" / "ZELK"));
}

TEST(RecordFormats, MetadataReader) {
  struct Case {
    std::string text;
    bool ok;
    bool cascade;
    std::optional<std::string> registry_id;
  };
  const std::vector<Case> cases = {
      {R"({"cascade_delete":true})", true, true, {}},
      {R"({"cascade_delete":false,"registry_id":"abc","other":1})", true, false, "abc"},
      {R"({"cascade_delete":false,"registry_id":null})", true, false, {}},
      {R"( {"cascade_delete":true}  )", true, true, {}},
      {R"({"registry_id":"abc"})", false, false, {}},
      {R"({"cascade_delete":true,"cascade_delete":false})", false, false, {}},
      {R"({"cascade_delete":true} x)", false, false, {}},
      {R"([true,null])", false, false, {}},
      {"", false, false, {}},
      {"{\"cascade_delete\":true,\"registry_id\":\"\xff\"}", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_metadata(c.text);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->cascade_delete, c.cascade);
    EXPECT_EQ(m->registry_id, c.registry_id);
    // What the writer makes, the reader reads back.
    auto again = read_metadata(*metadata_json(*m));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *m);
  }
  EXPECT_TRUE(read_metadata("\xff").error().display().starts_with("UTF-8 Error: "));
}

TEST(RecordFormats, VersionReader) {
  EXPECT_TRUE(read_version("v1").has_value());
  EXPECT_EQ(read_version("v1\n").error().display(), "Invalid Version: v1\n");
  EXPECT_EQ(read_version("\xff\xfe").error().display(), "Invalid Version: (INVALID UTF-8)");
  EXPECT_EQ(read_version("").error().display(), "Invalid Version: ");
}

// Every variant's two texts, chained sources included: what logs and callers see of the store.
TEST(RecordFormats, ErrorTextsOfEveryVariant) {
  const std::error_code enoent(ENOENT, std::generic_category());
  const struct {
    std::string display;
    std::string debug;
    std::string expected_display;
    std::string expected_debug;
  } cases[] = {
      {BlobRecordError::io(enoent).display(), BlobRecordError::io(enoent).debug(),
       "IO Error: No such file or directory (os error 2)",
       "IoError(IoError(No such file or directory (os error 2)))"},
      {BlobRecordError::at(BlobRecordErrorKind::InvalidVersion, "/s/a\"b").display(),
       BlobRecordError::at(BlobRecordErrorKind::InvalidVersion, "/s/a\"b").debug(),
       "BLOB Record At Path /s/a\"b Has An Invalid Version", R"(InvalidVersion("/s/a\"b"))"},
      {BlobRecordError::at(BlobRecordErrorKind::NoCookie, "/s/c").display(),
       BlobRecordError::at(BlobRecordErrorKind::NoCookie, "/s/c").debug(), "No Cookie: /s/c",
       R"(NoCookie("/s/c"))"},
      {BlobRecordBuilderError::invalid_metadata(
           BlobRecordMetadataError(BlobRecordMetadataErrorKind::Json, "eof"))
           .display(),
       BlobRecordBuilderError::invalid_metadata(
           BlobRecordMetadataError(BlobRecordMetadataErrorKind::Json, "eof"))
           .debug(),
       "Invalid Metadata: JSON Serialization / Deserialization Error: eof",
       "InvalidMetadata(Json(eof))"},
      {BlobRecordBuilderError::missing_parameter("home").debug(), "", R"(MissingParameter("home"))",
       ""},
      {BlobsStorageError::already_exists("id\t1").display(),
       BlobsStorageError::already_exists("id\t1").debug(), "BLOB Record Already Exists: id\t1",
       R"(BlobRecordAlreadyExists("id\t1"))"},
      {BlobsStorageError::io(IoError(enoent)).display(),
       BlobsStorageError::io(IoError(enoent)).debug(),
       "IO Error: No such file or directory (os error 2)",
       "IoError(IoError(No such file or directory (os error 2)))"},
      {BlobsStorageError::corrupt(BlobRecordError::at(BlobRecordErrorKind::BadLink, "/l"))
           .display(),
       BlobsStorageError::corrupt(BlobRecordError::at(BlobRecordErrorKind::BadLink, "/l")).debug(),
       "Corrupt BLOB Record: Bad Link: /l", R"(CorruptBlobRecord(BadLink("/l")))"},
      {BlobsStorageError::builder(BlobRecordBuilderError::missing_parameter("blob_id")).display(),
       BlobsStorageError::builder(BlobRecordBuilderError::missing_parameter("blob_id")).debug(),
       "BLOB Record Builder Error: Missing Parameter: blob_id",
       R"(BlobRecordBuilder(MissingParameter("blob_id")))"},
      {read_version("v2").error().debug(), "", "BlobRecordVersionError(v2)", ""},
      {BlobsStorageError::package_kept(
           {.why = KeptPackage::Why::Link, .path = "/i/p", .leads_to = fs::path("/d/p")})
           .display(),
       "",
       "Package Kept: the BLOB record is removed, but not its package directory: its path /i/p "
       "leads through a symbolic link, which a removal never follows. Its files are kept at: /d/p; "
       "remove them by hand if they are no longer needed.",
       ""},
      {BlobsStorageError::package_kept({.why = KeptPackage::Why::Another, .path = "/i/p"})
           .display(),
       "",
       "Package Kept: the BLOB record is removed, but not its package directory: the directory at "
       "/i/p is not the one the BLOB was added with, and is kept as it is.",
       ""},
      {BlobsStorageError::package_kept({.why = KeptPackage::Why::NotADirectory, .path = "/i/p"})
           .display(),
       "",
       "Package Kept: the BLOB record is removed, but not its package directory: a part of its "
       "path /i/p is not a directory, and nothing there was removed.",
       ""},
      {BlobsStorageError::removal_not_finished(
           {.error = IoError(std::error_code(EPERM, std::generic_category())), .at = "/i/p/f"})
           .display(),
       BlobsStorageError::removal_not_finished(
           {.error = IoError(std::error_code(EPERM, std::generic_category())), .at = "/i/p/f"})
           .debug(),
       "Removal Not Finished: Operation not permitted (os error 1) at: /i/p/f. The BLOB stays, and "
       "is not started, until that is cleared (an immutable file, a read-only mount); its next "
       "use, or the daemon's next start, then finishes the removal.",
       R"(RemovalNotFinished("/i/p/f", IoError(Operation not permitted (os error 1))))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.display, c.expected_display);
    EXPECT_EQ(c.debug, c.expected_debug);
  }
  const auto corrupt =
      BlobsStorageError::corrupt(BlobRecordError::at(BlobRecordErrorKind::BadLink, "/l"));
  ASSERT_NE(corrupt.record_error(), nullptr);
  EXPECT_EQ(corrupt.record_error()->path(), "/l");
  EXPECT_EQ(corrupt.builder_error(), nullptr);
  EXPECT_EQ(BlobsStorageError::already_exists("x").blob_id(), "x");
  EXPECT_EQ(BlobRecordError::io(enoent).io_error().code(), enoent);
}

TEST(RecordFormats, BuilderChecksParametersBeforeTouchingTheDisk) {
  BlobRecordBuilder builder;
  EXPECT_EQ(builder.build_blocking().error().display(), "Missing Parameter: home");
  builder.home("/nonexistent/zelk");
  EXPECT_EQ(builder.build_blocking().error().display(), "Missing Parameter: blob_id");
  builder.blob_id("x");
  EXPECT_EQ(builder.build_blocking().error().display(), "Missing Parameter: links_to");
  EXPECT_FALSE(fs::exists("/nonexistent/zelk"));
}

TEST(RecordFormats, IdsFromOutside) {
  for (const std::string_view ok : {"lumpy_plant", "brave_otter_2", "a.b-c"})
    EXPECT_TRUE(is_valid_blob_id(ok)) << ok;
  for (const std::string_view bad : {"", ".", "..", "../x", "/abs", "a/b", "sp ace"})
    EXPECT_FALSE(is_valid_blob_id(bad)) << bad;
  EXPECT_FALSE(is_valid_blob_id(std::string(256, 'a')));
}

// Not a test on its own: the writer that CrashSafety kills. It writes records until killed.
TEST(CrashSafetyChild, WriteRecordsUntilKilled) {
  const char* root = std::getenv(kWriterEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of CrashSafety";
  const fs::path pkgs = fs::path(root).parent_path() / "pkgs";
  for (int i = 0;; ++i) {
    const fs::path pkg = pkgs / ("p" + std::to_string(i));
    fs::create_directories(pkg);
    std::ofstream(pkg / "ZELK") << "[info]\nname = \"p\"\nobject = \"prog.o\"\n";
    std::ofstream(pkg / "prog.o") << "x";
    BlobRecordBuilder builder;
    builder.home(root).blob_id("r" + std::to_string(i)).links_to(pkg);
    if (!builder.build_blocking()) std::abort();
  }
}

TEST_F(StorageTest, ARecordWriterKilledMidWriteLeavesOnlyWholeRecords) {
  fs::create_directories(root());
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string env_var = std::string(kWriterEnv) + "=" + root().string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env_var.c_str()));
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=CrashSafetyChild.*";
  char* argv[] = {self, filter.data(), nullptr};

  std::size_t complete_total = 0;
  for (int round = 0; round < 3; ++round) {
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    // Let it get well into writing, then kill it without warning.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           std::distance(fs::directory_iterator(root()), fs::directory_iterator()) <
               static_cast<long>(20 * (round + 1))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::set<std::string> with_cookie;
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root())) {
      ++entries;
      if (fs::exists(e.path() / "cookie")) with_cookie.insert(e.path().filename());
    }
    BlobsStorage store(root());
    auto records = run(store.load_records());
    ASSERT_TRUE(records.has_value());
    // Every record with a cookie is whole and loads; everything else is cleared away.
    EXPECT_EQ(ids_of(*records), with_cookie);
    std::size_t after = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root())) ++after;
    EXPECT_EQ(after, with_cookie.size());
    EXPECT_GE(entries, with_cookie.size());
    complete_total = with_cookie.size();
    // The next round's writer starts over at r0: clear the records so it writes fresh ones.
    for (const auto& id : with_cookie) ASSERT_TRUE(drive_removal(store, id).has_value());
  }
  EXPECT_GT(complete_total, 0u);
}

// ----- a package on a mount whose server stops answering

class SilentPackageStorageTest : public StorageTest {
 public:
  static void SetUpTestSuite() {
    // Before the runtime starts a thread: a process with threads cannot unshare.
    namespace_error_ = zelk::test::enter_private_mount_namespace();
    StorageTest::SetUpTestSuite();
  }

  static inline std::string namespace_error_;
};

// A cascade into a package on a mount that stops answering stops there at the package threads'
// deadline, its record and marker kept, and a try while the mount stays silent answers at once,
// reading nothing; no thread of the blocking pool ever waits on the mount. Once the mount answers
// again, the removal under way goes on by itself and takes the package, and the next try finishes
// the record.
TEST_F(SilentPackageStorageTest, ACascadeIntoASilentPackageStopsThereAndFinishesOnceItAnswers) {
  using namespace std::chrono_literals;
  ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
  ASSERT_EQ(namespace_error_, "");
  zelk::test::SilentMount mount(
      tmp_ / "mnt",
      {{"pkg/ZELK", "[info]\nname = \"pkg\"\nobject = \"prog.o\"\n"}, {"pkg/prog.o", "object"}});
  ASSERT_EQ(mount.error(), "");
  fs::create_directories(root());
  BlobsStorage store(root());
  const auto reads = std::make_shared<const PackageReads>(2, 300ms);
  store.read_packages_with(reads);
  const fs::path pkg = fs::canonical(mount.point() / "pkg");
  auto created = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::string id = created->record.blob_id();
  ASSERT_TRUE(run(store.begin_removal(id, false)).has_value());
  // The add's own read of the package came before.
  const auto before = reads->counts();
  mount.stop_answering();

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto stopped = run(store.finish_removal(id));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind(), BlobsStorageError::Kind::PackageUnanswered);
    EXPECT_NE(stopped.error().display().find(pkg.string()), std::string::npos)
        << stopped.error().display();
    EXPECT_TRUE(store.removal_pending(id));
    EXPECT_TRUE(fs::exists(root() / id / "removing"));
  }
  // One read waits on the mount; the second try read nothing.
  EXPECT_EQ(reads->counts().reads - before.reads, 1u);
  EXPECT_EQ(reads->counts().returned - before.returned, 0u);
  EXPECT_GE(mount.unanswered(), 1u);
  EXPECT_TRUE(mount.holds("pkg/ZELK"));

  mount.answer_again();
  ASSERT_TRUE(run(common::sync::testing::eventually(
      [&] { return reads->counts().returned - before.returned == 1 && !mount.holds("pkg"); },
      20s)));
  ASSERT_TRUE(run(store.finish_removal(id)).has_value());
  store.removal_finished(id);
  EXPECT_FALSE(fs::exists(root() / id));
  EXPECT_FALSE(store.linked_by(pkg).has_value());
}

}  // namespace
}  // namespace zelkd::core::blobs::storage

namespace zelkd::core::blobs::storage {
namespace {

// An add that draws the id of a record left in the store (one the start did not load) judges it by
// the record's own files: the owner's lock, held for that step, never waits on the leftover's
// package, here on a mount that answers nothing. The add is refused, and the leftover stays.
TEST_F(SilentPackageStorageTest, AnAddThatDrawsALeftoverRecordsIdNeverWaitsOnItsPackage) {
  using namespace std::chrono_literals;
  ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
  ASSERT_EQ(namespace_error_, "");
  zelk::test::SilentMount mount(
      tmp_ / "mnt",
      {{"pkg/ZELK", "[info]\nname = \"pkg\"\nobject = \"prog.o\"\n"}, {"pkg/prog.o", "object"}});
  ASSERT_EQ(mount.error(), "");
  // Two generators with one seed draw the same first id.
  const std::string id = BlobIdGenerator(11).generate();
  record(id, "v1", R"({"cascade_delete":true,"registry_id":null})",
         fs::canonical(mount.point() / "pkg"), true);
  BlobsStorage store(root(), BlobIdGenerator(11));
  store.read_packages_with(std::make_shared<const PackageReads>(2, 300ms));
  const fs::path local = package("local");
  mount.stop_answering();

  auto adding = common::sync::spawn(runtime_->executor(), store.create_record(local, {}));
  const bool answered =
      run(common::sync::testing::eventually([&] { return adding.is_finished(); }, 10s));
  if (!answered) mount.release();  // what waited returns, and the add can end
  auto created = run(adding.join());
  ASSERT_TRUE(answered) << "the add waited on the leftover record's package";
  ASSERT_TRUE(created.has_value());
  ASSERT_FALSE(created->has_value());
  EXPECT_EQ(created->error().kind(), BlobsStorageError::Kind::BlobRecordAlreadyExists);
  EXPECT_EQ(created->error().blob_id(), id);
  EXPECT_EQ(mount.unanswered(), 0u);
  for (const char* name : {"version", "metadata", "link", "cookie"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / id / name))) << name;
  EXPECT_FALSE(store.linked_by(local).has_value());
  mount.release();
}

// Package reads are grouped by the file system a path really leads to, found so as well where the
// kernel cannot answer from its caches (kernels before 5.12 refuse RESOLVE_CACHED): a package whose
// path reaches a silent mount through a link on another mount (an index moved there, a link left in
// its place) holds up its own reads, and the package beside the link is read all the same.
TEST_F(SilentPackageStorageTest, APathThatReachesASilentMountThroughALinkHoldsUpOnlyItsOwnReads) {
  using namespace std::chrono_literals;
  using Caches = common::posix::MountTable::Caches;
  ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
  ASSERT_EQ(namespace_error_, "");
  struct Case {
    const char* name;
    const char* link_to;  // below the mount's root
    const char* package;  // below the index
  };
  const Case cases[] = {{"a link to the mount point", "", "moved/pkg"},
                        {"a link to the package on the mount", "pkg", "moved"}};
  for (const auto caches : {Caches::Kernel, Caches::Refused}) {
    SCOPED_TRACE(caches == Caches::Kernel ? "the kernel's caches" : "no RESOLVE_CACHED");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      zelk::test::SilentMount mount(tmp_ / "mnt", {{"pkg/ZELK", "[info]\n"}});
      ASSERT_EQ(mount.error(), "");
      // The index on a mount of its own, neither the silent one nor the root's.
      const fs::path index = tmp_ / "index";
      ASSERT_EQ(zelk::test::mount_tmpfs(index, "mode=0755"), "");
      fs::create_directories(index / "local");
      fs::create_directory_symlink(mount.point() / c.link_to, index / "moved");
      const auto reads = std::make_shared<const PackageReads>(
          2, 300ms, std::make_shared<common::posix::MountTable>("/proc/self/mountinfo", caches));
      const auto look = [&](const fs::path& package) {
        return run(reads->read(package, [](const fs::path& dir) { return identity_at(dir); }));
      };
      ASSERT_TRUE(look(index / c.package).has_value()) << "the mount answers at first";
      mount.stop_answering();
      const auto held = look(index / c.package);
      ASSERT_FALSE(held.has_value());
      EXPECT_TRUE(held.error().is_held_up());
      // The package beside the link, on the index's own mount, is read while the mount holds its.
      for (int i = 0; i < 2; ++i) {
        const auto local = look(index / "local");
        ASSERT_TRUE(local.has_value()) << local.error().display();
        EXPECT_TRUE(local->has_value());
      }
      mount.release();
      ASSERT_EQ(::umount2(index.c_str(), MNT_DETACH), 0) << common::posix::errno_text(errno);
      fs::remove_all(index);
    }
  }
}

// Where the mount a package lies on can only be found by asking a file system (here a FUSE mount
// that has stopped answering, whose lookups the kernel never caches, or any mount where the kernel
// refuses RESOLVE_CACHED), the question waits on a package thread, keyed by the mount it asks: the
// caller has its answer (held up) while that thread waits, and a second package on the mount is
// answered without a second thread waiting on it.
TEST_F(SilentPackageStorageTest, FindingASilentPackagesMountWaitsOnAPackageThreadNeverTheCaller) {
  using namespace std::chrono_literals;
  using Caches = common::posix::MountTable::Caches;
  ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
  ASSERT_EQ(namespace_error_, "");
  for (const auto caches : {Caches::Kernel, Caches::Refused}) {
    SCOPED_TRACE(caches == Caches::Kernel ? "the kernel's caches" : "no RESOLVE_CACHED");
    zelk::test::SilentMount mount(tmp_ / "mnt", {{"a/ZELK", "[info]\n"}, {"b/ZELK", "[info]\n"}});
    ASSERT_EQ(mount.error(), "");
    mount.stop_answering();
    const auto reads = std::make_shared<const PackageReads>(
        2, 300ms, std::make_shared<common::posix::MountTable>("/proc/self/mountinfo", caches));
    // Reads `package` on the runtime and waits for the caller's answer on this thread: a caller
    // that waited on the mount would never answer, and the mount is let go after a bound.
    const auto caller_answers = [&](const fs::path& package) {
      auto reading = common::sync::spawn(
          runtime_->executor(),
          reads->read(package, [](const fs::path& dir) { return identity_at(dir); }));
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!reading.is_finished() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      const bool answered = reading.is_finished();
      if (!answered) mount.release();  // what waited returns, and the caller can end
      auto joined = run(reading.join());
      EXPECT_TRUE(joined.has_value());
      EXPECT_TRUE(joined.has_value() && !joined->has_value() && joined->error().is_held_up());
      return answered;
    };
    const auto waiting = [&] {
      const auto counts = reads->counts();
      return counts.reads - counts.returned;
    };
    // A read that a loaded machine left unbegun at its deadline is asked for again, until a thread
    // waits in it.
    for (int tries = 0; tries < 50 && waiting() == 0; ++tries) {
      ASSERT_TRUE(caller_answers(mount.point() / "a")) << "the caller waited on the silent mount";
    }
    EXPECT_EQ(waiting(), 1u);
    // The question reached the server, from the thread that waits.
    EXPECT_TRUE(
        run(common::sync::testing::eventually([&] { return mount.unanswered() > 0; }, 30s)));
    ASSERT_TRUE(caller_answers(mount.point() / "b")) << "the caller waited on the silent mount";
    EXPECT_EQ(waiting(), 1u) << "a second thread waits on the silent mount";
    mount.release();
  }
}

}  // namespace
}  // namespace zelkd::core::blobs::storage

namespace zelkd::core::blobs::storage {
namespace {

// ----- a mount judged by its answers, not by how long a caller waits

// Reads of one mount, more than twice as many as its deadline reads, each of which returns in a
// twenty-fifth of it: the mount keeps answering, so a read waiting behind the others for its turn
// is never held up, however long the queue.
TEST_F(StorageTest, AReadQueuedBehindReadsOfItsMountThatKeepAnsweringIsWaitedFor) {
  using namespace std::chrono_literals;
  constexpr int kReads = 60;
  const auto reads = std::make_shared<const PackageReads>(
      PackageReads::kThreads, 2000ms, [](const fs::path&) { return std::string("one mount"); });
  std::vector<fs::path> packages;
  for (int i = 0; i < kReads; ++i) packages.push_back(tmp_ / ("p" + std::to_string(i)));
  const auto values = run(reads->read_each(packages, [](const fs::path& package) {
    std::this_thread::sleep_for(80ms);
    return package.filename().string();
  }));
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kReads));
  for (int i = 0; i < kReads; ++i) {
    ASSERT_TRUE(values[i].has_value()) << i << ": " << values[i].error().display();
    EXPECT_EQ(*values[i], "p" + std::to_string(i));
  }
  EXPECT_EQ(reads->counts().held_up, 0u);
  EXPECT_EQ(reads->counts().refused, 0u);
}

// A long read that marks its mount's answers as it goes (a walk) outlasts the deadline, and a short
// read of the same mount is read beside it, not after it; a read whose mount gives no answer at
// all is held up at the deadline.
TEST_F(StorageTest, ALongReadThatKeepsGettingAnswersIsNotHeldUpAndLeavesItsMountReadable) {
  using namespace std::chrono_literals;
  const auto reads = std::make_shared<const PackageReads>(
      PackageReads::kThreads, 1000ms,
      [](const fs::path& p) { return p.filename() == "silent" ? "silent mount" : "slow mount"; });
  auto beside_done = std::make_shared<std::atomic<bool>>(false);
  // Marks every few milliseconds, for two and a half deadlines at least and until the short read
  // has answered (ten seconds at most): whether it had by then is its value.
  auto walking = common::sync::spawn(runtime_->executor(),
                                     reads->read(tmp_ / "walked", [beside_done](const fs::path&) {
                                       const auto least = std::chrono::steady_clock::now() + 2500ms;
                                       const auto most = std::chrono::steady_clock::now() + 10s;
                                       for (;;) {
                                         const auto now = std::chrono::steady_clock::now();
                                         if (now >= most || (now >= least && beside_done->load()))
                                           break;
                                         common::sync::mark_answered();
                                         std::this_thread::sleep_for(2ms);
                                       }
                                       return beside_done->load();
                                     }));
  ASSERT_TRUE(run(common::sync::testing::eventually([&] { return reads->counts().reads >= 1; },
                                                    std::chrono::seconds(60))));
  const auto beside = run(reads->read(tmp_ / "beside", [](const fs::path&) { return 2; }));
  ASSERT_TRUE(beside.has_value()) << beside.error().display();
  beside_done->store(true);
  auto walked = run(walking.join());
  ASSERT_TRUE(walked.has_value());
  ASSERT_TRUE(walked->has_value()) << walked->error().display();
  EXPECT_TRUE(**walked) << "the short read waited for the long one";

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto silent = run(reads->read(tmp_ / "silent", [fd = fds[0]](const fs::path&) {
    char c;
    return ::read(fd, &c, 1);
  }));
  ::close(fds[1]);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().is_held_up());
  EXPECT_EQ(reads->counts().held_up, 1u);
  ASSERT_TRUE(run(common::sync::testing::eventually(
      [&] { return reads->counts().returned == reads->counts().reads; },
      std::chrono::seconds(60))));
  ::close(fds[0]);
}

// A cascade into a package of 120 files on a mount that answers every request, each after a
// while: its walk takes several times the package threads' deadline, but its mount keeps answering
// it, so the removal goes on to its end and answers that the BLOB and its files are gone.
TEST_F(SilentPackageStorageTest, ACascadeWhoseWalkKeepsGettingAnswersRemovesItAll) {
  using namespace std::chrono_literals;
  ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
  ASSERT_EQ(namespace_error_, "");
  std::vector<zelk::test::SilentMount::File> files = {
      {"pkg/ZELK", "[info]\nname = \"pkg\"\nobject = \"prog.o\"\n"}, {"pkg/prog.o", "object"}};
  for (int i = 0; i < 120; ++i) files.push_back({"pkg/data/" + std::to_string(i), "x"});
  zelk::test::SilentMount mount(tmp_ / "mnt", files);
  ASSERT_EQ(mount.error(), "");
  fs::create_directories(root());
  BlobsStorage store(root());
  const auto reads = std::make_shared<const PackageReads>(PackageReads::kThreads, 2000ms);
  store.read_packages_with(reads);
  const fs::path pkg = fs::canonical(mount.point() / "pkg");
  auto created = run(store.create_record(pkg, {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::string id = created->record.blob_id();
  // Each request answered 20 ms after it was taken, one at a time: the walk's two hundred and
  // forty and more take two and a half deadlines at least.
  mount.answer_slowly(20ms);
  const auto removed = drive_removal(store, id);
  mount.answer_slowly(0ms);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_FALSE(mount.holds("pkg"));
  EXPECT_GE(mount.removals(), 120u);
  EXPECT_FALSE(fs::exists(root() / id));
  EXPECT_FALSE(store.removal_pending(id));
  EXPECT_EQ(reads->counts().held_up, 0u);
  mount.release();
}

}  // namespace
}  // namespace zelkd::core::blobs::storage
