#include "common/zlm/package.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "common/zlm/extraction.hpp"
#include "common/zlm/package_detail.hpp"
#include "common/zlm/stream.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::zlm {

// An extraction whose job runs `extract` instead of decoding and extracting the feed.
struct StreamedExtractionTestPeer {
  static StreamedExtraction with_job(StreamedExtraction::Extract extract,
                                     const boost::asio::any_io_executor& executor) {
    return StreamedExtraction(std::move(extract), executor);
  }
};

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using common::objects::registry::DownloadInfo;
using zelk::test::TarBuilder;

mode_t package_mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every path below `dir`, relative, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The names directly in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

DownloadInfo info(std::string name, std::optional<std::string> author, std::string version) {
  DownloadInfo d;
  d.registry_id = "reg-1";
  d.name = std::move(name);
  d.author = std::move(author);
  d.version.version = std::move(version);
  return d;
}

bool on_runtime_thread(common::sync::Runtime& runtime) {
  return runtime.executor()
      .target<boost::asio::io_context::executor_type>()
      ->running_in_this_thread();
}

// Sees where the last share of a package's turn goes, and so where the placement that held it
// ended: a placement lets go of its turn after everything else it does at its end.
class TurnWatch {
 public:
  explicit TurnWatch(common::sync::Runtime& runtime) : runtime_(runtime) {}

  // `turn`, wrapped: its last share tells this watch.
  std::shared_ptr<InstallTurn> watched(std::shared_ptr<InstallTurn> turn) {
    struct Held {
      std::shared_ptr<InstallTurn> turn;
      TurnWatch* watch;
      ~Held() {
        turn.reset();
        std::lock_guard lock(watch->mutex_);
        watch->on_runtime_ = on_runtime_thread(watch->runtime_);
        watch->released_ = true;
        watch->changed_.notify_all();
      }
    };
    auto held = std::make_shared<Held>(std::move(turn), this);
    InstallTurn* raw = held->turn.get();
    return std::shared_ptr<InstallTurn>(std::move(held), raw);
  }

  // Waits (up to 30 s) for the last share to go; whether that was on a runtime thread.
  std::optional<bool> released_on_runtime() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; }))
      return std::nullopt;
    return on_runtime_;
  }

 private:
  common::sync::Runtime& runtime_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool on_runtime_ = false;
};

// Text that compresses about as well as a package does (far below the 64:1 bound).
std::string package_like(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 16);
  }
  return out;
}

class PackageTest : public ::testing::Test {
 protected:
  // Test archives of a few tiny files compress far better than packages do.
  static constexpr UnpackLimits kGenerous{.max_ratio = 1 << 20, .ceiling = std::uint64_t{1} << 30};

  // Streams `compressed` into an extraction for `target`, `chunk` bytes at a time, and answers what
  // it extracted; `complete` false: the artifact did not arrive whole.
  // `watch`, when given, sees where the package's turn goes.
  Extracted extract(const std::string& compressed, const fs::path& target,
                    UnpackLimits limits = kGenerous, bool complete = true, std::size_t chunk = 4096,
                    TurnWatch* watch = nullptr) {
    return runtime_.block_on([&]() -> awaitable<Extracted> {
      auto turn = co_await gate_.enter(tmp_ / "index", target);
      EXPECT_TRUE(turn.has_value());
      std::shared_ptr<InstallTurn> held = turn.value_or(nullptr);
      turn = std::shared_ptr<InstallTurn>();
      if (watch != nullptr) held = watch->watched(std::move(held));
      StreamedExtraction extraction(target, limits, compressed.size(), std::move(held),
                                    co_await boost::asio::this_coro::executor);
      for (std::size_t at = 0; at < compressed.size(); at += chunk)
        co_await extraction.push(compressed.substr(at, chunk));
      co_return co_await extraction.finish(complete);
    }());
  }
  Extracted extract_tar(const std::string& tar, const fs::path& target,
                        UnpackLimits limits = kGenerous, TurnWatch* watch = nullptr) {
    return extract(zelk::test::zstd_compress(tar), target, limits, true, 4096, watch);
  }
  // Extracts `tar` and puts it in place at `target`.
  std::expected<void, ZlmError> install(const std::string& tar, const fs::path& target) {
    auto extracted = extract_tar(tar, target);
    if (!extracted.placement) return std::unexpected(extracted.placement.error().error);
    return runtime_.block_on(commit_placement(std::move(*extracted.placement), {}));
  }
  // Installs "one" as the target's file f, then extracts "two" for it and commits that with
  // `register_new`, after `before` had the extracted placement.
  std::expected<void, ZlmError> reinstall(
      RegisterNew register_new, const std::function<void(const Placement&)>& before = {}) {
    EXPECT_TRUE(install(TarBuilder().dir("p").file("p/f", "one").finish(), target_).has_value());
    auto extracted = extract_tar(TarBuilder().dir("p").file("p/f", "two").finish(), target_);
    if (!extracted.placement) return std::unexpected(extracted.placement.error().error);
    if (before) before(*extracted.placement);
    return runtime_.block_on(
        commit_placement(std::move(*extracted.placement), std::move(register_new)));
  }
  void drop(Extracted& extracted) {
    if (extracted.placement) runtime_.block_on(abandon_placement(std::move(*extracted.placement)));
  }

  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
  zelk::test::TempDir tmp_;
  const fs::path target_ = tmp_ / "index/v0/@acme/probe/1.2.0";
  const InstallGate gate_;
};

TEST_F(PackageTest, ExtractionPutsTheArchiveBesideTheTargetUntilCommitted) {
  const std::string data = package_like(300'000);
  auto extracted = extract_tar(
      TarBuilder().dir("pkg").file("pkg/data", data).file("README", "r").finish(), target_);
  ASSERT_TRUE(extracted.placement.has_value()) << extracted.placement.error().error.display();
  EXPECT_GT(extracted.decoded, data.size());
  EXPECT_EQ(extracted.placement->files(), 2u);
  EXPECT_EQ(extracted.placement->staged().filename(), "pkg");
  EXPECT_EQ(extracted.placement->staged().parent_path().parent_path(), target_.parent_path());
  EXPECT_EQ(zelk::test::read_file(extracted.placement->staged() / "data"), data);
  EXPECT_FALSE(fs::exists(target_));
  ASSERT_TRUE(runtime_.block_on(commit_placement(std::move(*extracted.placement), {})).has_value());
  EXPECT_EQ(tree(target_), std::vector<std::string>{"data"});
  EXPECT_EQ(zelk::test::read_file(target_ / "data"), data);
  // The archive's other top-level entries went with the extraction directory.
  EXPECT_EQ(entries(target_.parent_path()), std::vector<std::string>{"1.2.0"});
}

TEST_F(PackageTest, FaultyCompressedDataEndsTheDecodingAndLeavesNothing) {
  const std::string data = package_like(200'000);
  const std::string good =
      zelk::test::zstd_compress(TarBuilder().dir("pkg").file("pkg/data", data).finish());
  struct Case {
    const char* name;
    std::string bytes;
    UnpackLimits limits;
    bool complete;
    ZlmErrorKind want;
  };
  const Case cases[] = {
      {"not zstd", "this is not a zstd frame", {}, true, ZlmErrorKind::CorruptCompressedData},
      {"empty", "", {}, true, ZlmErrorKind::CorruptCompressedData},
      {"cut short", good.substr(0, good.size() / 2), {}, true, ZlmErrorKind::CorruptCompressedData},
      {"not arrived whole", good, {}, false, ZlmErrorKind::CorruptCompressedData},
      {"past the ratio",
       good,
       {.max_ratio = 1, .ceiling = 1 << 30},
       true,
       ZlmErrorKind::DecompressedTooLarge},
      {"past the ceiling",
       good,
       {.max_ratio = 64, .ceiling = 1000},
       true,
       ZlmErrorKind::DecompressedTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract(c.bytes, target_, c.limits, c.complete);
    ASSERT_FALSE(extracted.placement.has_value());
    EXPECT_TRUE(extracted.placement.error().decoding);
    EXPECT_EQ(extracted.placement.error().error.kind(), c.want)
        << extracted.placement.error().error.display();
    EXPECT_EQ(tree(tmp_ / "index/v0/@acme/probe"), std::vector<std::string>{});
  }
}

TEST_F(PackageTest, ThePackageIsTheFirstTopLevelDirectory) {
  struct Case {
    const char* name;
    std::string tar;
    std::optional<std::string> package;
  };
  const Case cases[] = {
      {"directory and a file",
       TarBuilder().dir("pkg").file("pkg/ZELK", "z").file("README", "r").finish(), "pkg"},
      {"files only", TarBuilder().file("a", "1").file("b", "2").finish(), std::nullopt},
      {"empty archive", TarBuilder().finish(), std::nullopt},
      {"implicit parent", TarBuilder().file("./pkg/sub/f", "x").finish(), "pkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_tar(c.tar, target_);
    if (c.package) {
      ASSERT_TRUE(extracted.placement.has_value()) << extracted.placement.error().error.display();
      EXPECT_EQ(extracted.placement->staged().filename(), *c.package);
      drop(extracted);
    } else {
      ASSERT_FALSE(extracted.placement.has_value());
      EXPECT_FALSE(extracted.placement.error().decoding);
      EXPECT_EQ(extracted.placement.error().error.kind(), ZlmErrorKind::NoPackageDirectory);
    }
    EXPECT_EQ(tree(tmp_ / "index/v0/@acme/probe"), std::vector<std::string>{});
  }
}

TEST_F(PackageTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  const fs::path outside = tmp_ / "outside";
  struct Case {
    const char* name;
    std::string tar;
    ZlmErrorKind want;
  };
  const std::string abs = (outside / "abs").string();
  const Case cases[] = {
      {"dot-dot", TarBuilder().dir("pkg").file("pkg/../../outside", "x").finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"absolute", TarBuilder().dir("pkg").file(abs, "x").finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"symlink out",
       TarBuilder()
           .dir("pkg")
           .entry("pkg/link", TarBuilder::kSymlink, 0777, "", outside.string())
           .finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"write through symlink",
       TarBuilder()
           .entry("pkg", TarBuilder::kSymlink, 0777, "", outside.string())
           .file("pkg/f", "x")
           .finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"hard link",
       TarBuilder()
           .dir("pkg")
           .entry("pkg/h", TarBuilder::kHardLink, 0644, "", "/etc/passwd")
           .finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"char device",
       TarBuilder().dir("pkg").entry("pkg/null", TarBuilder::kCharDevice, 0666, "").finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"block device",
       TarBuilder().dir("pkg").entry("pkg/sda", TarBuilder::kBlockDevice, 0660, "").finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"fifo", TarBuilder().dir("pkg").entry("pkg/pipe", TarBuilder::kFifo, 0644, "").finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"duplicate file", TarBuilder().dir("pkg").file("pkg/f", "1").file("pkg/f", "2").finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"file under a file", TarBuilder().file("pkg", "x").file("pkg/f", "y").finish(),
       ZlmErrorKind::UnsafeArchiveEntry},
      {"size bomb",
       TarBuilder().dir("pkg").raw_header("pkg/big", TarBuilder::kFile, 0644, 1 << 20).finish(),
       ZlmErrorKind::CorruptArchive},
      {"garbage", std::string(2048, '\x7f'), ZlmErrorKind::CorruptArchive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_tar(c.tar, target_);
    ASSERT_FALSE(extracted.placement.has_value());
    EXPECT_FALSE(extracted.placement.error().decoding);
    EXPECT_EQ(extracted.placement.error().error.kind(), c.want)
        << extracted.placement.error().error.display();
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "wrote outside the destination";
    // A refused archive leaves no extraction directory behind.
    EXPECT_EQ(tree(tmp_ / "index/v0/@acme/probe"), std::vector<std::string>{});
  }
}

// The ceiling bounds the decoded stream, and with it every file written: an archive past it is
// refused and leaves nothing.
TEST_F(PackageTest, ExtractionNeverGrowsPastTheCeiling) {
  const std::string tar = TarBuilder().dir("pkg").file("pkg/a", std::string(4096, 'a')).finish();
  auto extracted = extract_tar(tar, target_, UnpackLimits{.max_ratio = 1 << 20, .ceiling = 3000});
  ASSERT_FALSE(extracted.placement.has_value());
  const auto kind = extracted.placement.error().error.kind();
  EXPECT_TRUE(kind == ZlmErrorKind::DecompressedTooLarge || kind == ZlmErrorKind::UnpackedTooLarge)
      << extracted.placement.error().error.display();
  EXPECT_EQ(tree(tmp_ / "index/v0/@acme/probe"), std::vector<std::string>{});
}

// Entries count whatever they cost on disk (empty files and directories too), and nesting is
// bounded; an archive past either bound is refused and leaves nothing.
TEST_F(PackageTest, EntriesAndDepthAreBounded) {
  const auto with = [](std::uint64_t entries, std::uint32_t depth) {
    UnpackLimits limits = kGenerous;
    limits.max_entries = entries;
    limits.max_depth = depth;
    return limits;
  };
  const auto files = [](int n) {
    TarBuilder tar;
    tar.dir("p");
    for (int i = 0; i < n; ++i) tar.file("p/" + std::to_string(i), "");
    return tar.finish();
  };
  const auto dirs = [](int n) {
    TarBuilder tar;
    tar.dir("p");
    for (int i = 0; i < n; ++i) tar.dir("p/" + std::to_string(i));
    return tar.finish();
  };
  struct Case {
    const char* name;
    std::string tar;
    UnpackLimits limits;
    std::optional<ZlmErrorKind> want;
  };
  const Case cases[] = {
      {"empty files past the count", files(5), with(5, 8), ZlmErrorKind::UnpackedTooManyEntries},
      {"directories past the count", dirs(5), with(5, 8), ZlmErrorKind::UnpackedTooManyEntries},
      {"at the count", files(4), with(5, 8), std::nullopt},
      {"a file too deep", TarBuilder().dir("p").file("p/a/b/c/f", "x").finish(), with(100, 4),
       ZlmErrorKind::UnpackedTooDeep},
      {"a directory too deep", TarBuilder().dir("p").dir("p/a/b/c/d").finish(), with(100, 4),
       ZlmErrorKind::UnpackedTooDeep},
      {"at the depth", TarBuilder().dir("p").file("p/a/b/f", "x").finish(), with(100, 4),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_tar(c.tar, target_, c.limits);
    if (!c.want) {
      EXPECT_TRUE(extracted.placement.has_value()) << extracted.placement.error().error.display();
      drop(extracted);
    } else {
      ASSERT_FALSE(extracted.placement.has_value());
      EXPECT_FALSE(extracted.placement.error().decoding);
      EXPECT_EQ(extracted.placement.error().error.kind(), *c.want)
          << extracted.placement.error().error.display();
    }
    EXPECT_EQ(tree(tmp_ / "index/v0/@acme/probe"), std::vector<std::string>{});
  }
}

// A tree far deeper than a path can name (and than the open-file limit) is removed whole.
TEST_F(PackageTest, ATreeOfAnyDepthIsRemoved) {
  const fs::path top = tmp_ / "deep";
  fs::create_directories(top);
  constexpr int kDepth = 300;
  const std::string kLevel = "a-directory-name-of-some-length-";
  {
    common::posix::UniqueFd current(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(current);
    for (int i = 0; i < kDepth; ++i) {
      // Two entries a level, so that a walk climbs back into each directory with more to do.
      const std::string name = kLevel + std::to_string(i % 10);
      ASSERT_EQ(::mkdirat(current.get(), "side", 0755), 0);
      ASSERT_EQ(::mkdirat(current.get(), name.c_str(), 0755), 0);
      common::posix::UniqueFd file(
          ::openat(current.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(file);
      current = common::posix::UniqueFd(
          ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(current);
    }
  }
  ASSERT_GT(kDepth * (kLevel.size() + 2), std::size_t{PATH_MAX});

  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto removed = runtime_.block_on(remove_tree(top));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
}

TEST_F(PackageTest, ModesLoseSetIdStickyAndForeignWriteBits) {
  const std::string tar = TarBuilder()
                              .dir("pkg", 01777)
                              .file("pkg/suid", "x", 06777)
                              .file("pkg/plain", "y", 0640)
                              .dir("pkg/ro", 0500)
                              .file("pkg/ro/f", "z", 0444)
                              .finish();
  ASSERT_TRUE(install(tar, target_).has_value());
  EXPECT_EQ(package_mode_of(target_), 0755u);
  EXPECT_EQ(package_mode_of(target_ / "suid"), 0755u);
  EXPECT_EQ(package_mode_of(target_ / "plain"), 0640u);
  EXPECT_EQ(package_mode_of(target_ / "ro"), 0700u);
  EXPECT_EQ(package_mode_of(target_ / "ro/f"), 0444u);
  EXPECT_EQ(zelk::test::read_file(target_ / "ro/f"), "z");
}

TEST_F(PackageTest, TargetIsMadeOfSafeComponentsOnly) {
  const fs::path index = "/idx";
  auto ok = package_target(index, "v0", info("probe", "acme", "1.2.0"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, fs::path("/idx/v0/@acme/probe/1.2.0"));
  auto no_author = package_target(index, "v0", info("probe", std::nullopt, "1.2.0"));
  ASSERT_TRUE(no_author.has_value());
  EXPECT_EQ(*no_author, fs::path("/idx/v0/@zelk/probe/1.2.0"));
  // Plain values: build metadata, a '+' in the author, '_' and a trailing '-', the longest names.
  auto plus = package_target(index, "v0", info("pro_be-", "net+x", "1.0.0+build.5"));
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(*plus, fs::path("/idx/v0/@net+x/pro_be-/1.0.0+build.5"));
  EXPECT_TRUE(
      package_target(index, "v0",
                     info(std::string(255, 'n'), std::string(254, 'a'), std::string(255, 'v')))
          .has_value());

  struct Case {
    const char* name;
    std::string spec;
    DownloadInfo info;
  };
  const Case cases[] = {
      {"empty spec", "", info("p", "a", "1")},
      {"dot-dot spec", "..", info("p", "a", "1")},
      {"slash in name", "v0", info("a/b", "a", "1")},
      {"dot name", "v0", info(".", "a", "1")},
      {"empty author", "v0", info("p", "", "1")},
      {"author with slash", "v0", info("p", "../x", "1")},
      {"nul in version", "v0", info("p", "a", std::string("1\0", 2))},
      {"absolute version", "v0", info("p", "a", "/etc")},
      {"overlong version", "v0", info("p", "a", std::string(256, 'v'))},
      {"author too long for its scope", "v0", info("p", std::string(255, 'a'), "1")},
      {"name read as an option", "v0", info("-rf", "a", "1")},
      {"hidden name", "v0", info(".p", "a", "1")},
      {"hidden version", "v0", info("p", "a", ".1")},
      {"blank in name", "v0", info("pro be", "a", "1")},
      {"at sign in author", "v0", info("p", "@a", "1")},
      {"line break in version", "v0", info("p", "a", "1\n2")},
      {"escape and bell in name", "v0", info("p\x1b\x07", "a", "1")},
      {"letter outside ASCII", "v0", info("p\xc3\xa9", "a", "1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = package_target(index, c.spec, c.info);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), ZlmErrorKind::UnsafePathComponent);
  }
  // The refused value is named, escaped.
  auto shown = package_target(index, "v0", info("p", "a", "1/\x1b[2J"));
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().arg(0), "version \"1/\\x1b[2J\"");
  EXPECT_EQ(shown.error().display(),
            "registry value is not one safe path component: version \"1/\\x1b[2J\"");
}

TEST_F(PackageTest, ReinstallReplacesTheWholeTreeAndLeavesNoStaging) {
  ASSERT_TRUE(
      install(TarBuilder().dir("p").file("p/old", "1").file("p/both", "old").finish(), target_)
          .has_value());
  ASSERT_TRUE(
      install(TarBuilder().dir("p").file("p/new", "2").file("p/both", "new").finish(), target_)
          .has_value());
  EXPECT_EQ(tree(target_), (std::vector<std::string>{"both", "new"}));
  EXPECT_EQ(zelk::test::read_file(target_ / "both"), "new");
  EXPECT_EQ(entries(target_.parent_path()), std::vector<std::string>{"1.2.0"});
}

TEST_F(PackageTest, AFailedOrAbandonedExtractionLeavesTheOldVersionWhole) {
  ASSERT_TRUE(install(TarBuilder().dir("p").file("p/keep", "old").finish(), target_).has_value());
  auto refused = extract_tar(TarBuilder()
                                 .dir("p")
                                 .file("p/file", "new")
                                 .entry("p/link", TarBuilder::kSymlink, 0777, "", "/etc")
                                 .finish(),
                             target_);
  ASSERT_FALSE(refused.placement.has_value());
  EXPECT_EQ(tree(target_), std::vector<std::string>{"keep"});
  EXPECT_EQ(entries(target_.parent_path()), std::vector<std::string>{"1.2.0"});

  auto abandoned = extract_tar(TarBuilder().dir("p").file("p/file", "new").finish(), target_);
  ASSERT_TRUE(abandoned.placement.has_value());
  drop(abandoned);
  EXPECT_EQ(tree(target_), std::vector<std::string>{"keep"});
  EXPECT_EQ(entries(target_.parent_path()), std::vector<std::string>{"1.2.0"});
}

// The target always holds one whole version: the new one is swapped in and registered before
// anything of the old one goes, and a refused registration swaps the old one back. A crash while
// the new one registers leaves the old one where its BLOB record finds it: the clean-up that knows
// the records puts it back, one that does not leaves it alone; also when the index is reached
// through a link.
TEST_F(PackageTest, AReinstallAlwaysLeavesAWholeVersionAtTheTarget) {
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "linked");
  const fs::path target = tmp_ / "linked/v0/@acme/probe/1.2.0";
  const fs::path canonical = tmp_ / "real/v0/@acme/probe/1.2.0";
  ASSERT_TRUE(install(TarBuilder().dir("p").file("p/f", "one").finish(), target).has_value());

  const auto staged_copy = [&](const std::string& content) {
    auto extracted = extract_tar(TarBuilder().dir("p").file("p/f", content).finish(), target);
    EXPECT_TRUE(extracted.placement.has_value());
    return std::move(*extracted.placement);
  };
  // What a crash during the registration would leave: the package directory as it is then, without
  // the locks of the process that died.
  const fs::path crashed = tmp_ / "crashed";
  int heard = 0;
  auto refused = runtime_.block_on(
      commit_placement(staged_copy("two"), [&]() -> boost::asio::awaitable<Registration> {
        ++heard;
        EXPECT_EQ(zelk::test::read_file(target / "f"), "two");
        fs::create_directories(crashed / "v0/@acme");
        fs::copy(canonical.parent_path(), crashed / "v0/@acme/probe", fs::copy_options::recursive);
        co_return std::unexpected(NotRegistered{.reason = "the BLOB is running"});
      }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ZlmErrorKind::OldVersionKept);
  EXPECT_EQ(refused.error().display(),
            "the installed version could not be replaced: the BLOB is running");
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(zelk::test::read_file(target / "f"), "one");
  EXPECT_EQ(entries(canonical.parent_path()), std::vector<std::string>{"1.2.0"});

  // After the crash the old version is beside the new one, in the extraction being swapped.
  const fs::path crashed_dir = crashed / "v0/@acme/probe";
  auto cleared = runtime_.block_on(clear_leftovers(crashed));
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  EXPECT_TRUE(cleared->empty());
  // The install's evidence is beside them, for the daemon's start-up; a clean-up leaves it alone.
  auto left = entries(crashed_dir);
  ASSERT_EQ(left.size(), 3u);
  ASSERT_TRUE(left[0].starts_with(".zelk-install-")) << left[0];
  const std::string evidence = left[0];
  left.erase(left.begin());
  ASSERT_TRUE(left[0].starts_with(".zelk-swap-")) << left[0];
  EXPECT_EQ(zelk::test::read_file(crashed_dir / left[0] / "p/f"), "one");
  EXPECT_EQ(zelk::test::read_file(crashed_dir / "1.2.0/f"), "two");
  // Its record still looks for it: it goes back, the new version goes with the extraction.
  struct stat old_version{};
  ASSERT_EQ(::stat((crashed_dir / left[0] / "p").c_str(), &old_version), 0);
  const fs::path home = fs::canonical(crashed_dir) / "1.2.0";
  cleared = runtime_.block_on(clear_leftovers(crashed, [&](int fd) -> std::vector<fs::path> {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_dev != old_version.st_dev || st.st_ino != old_version.st_ino)
      return {};
    return {home};
  }));
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  std::vector<std::string> lines;
  for (const auto& l : *cleared) lines.push_back(describe_leftover(l));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Put back the version that an interrupted install moved aside: " +
                    (crashed_dir / left[0] / "p").string() + " is at " + home.string() + " again.",
                "Removed what an interrupted install left in the package index: " +
                    (crashed_dir / left[0]).string() + ".",
            }));
  EXPECT_EQ(zelk::test::read_file(crashed_dir / "1.2.0/f"), "one");
  EXPECT_EQ(entries(crashed_dir), (std::vector<std::string>{evidence, "1.2.0"}));
  // The evidence names a version that is no longer there: it goes, and nothing is registered.
  auto interrupted = runtime_.block_on(interrupted_installs(crashed));
  ASSERT_TRUE(interrupted.has_value()) << interrupted.error().display();
  EXPECT_TRUE(interrupted->empty());
  EXPECT_EQ(entries(crashed_dir), std::vector<std::string>{"1.2.0"});

  auto replaced = runtime_.block_on(
      commit_placement(staged_copy("three"), [&]() -> boost::asio::awaitable<Registration> {
        EXPECT_EQ(zelk::test::read_file(target / "f"), "three");
        co_return Registration{};
      }));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  EXPECT_EQ(zelk::test::read_file(target / "f"), "three");
  EXPECT_EQ(entries(canonical.parent_path()), std::vector<std::string>{"1.2.0"});
}

// Before the swap nothing has changed: a failed swap leaves the old version in place, and the new
// one is never registered.
TEST_F(PackageTest, AFailedSwapLeavesTheOldVersionAndNeverReleasesIt) {
  int releases = 0;
  auto failed = reinstall(
      [&]() -> boost::asio::awaitable<Registration> {
        ++releases;
        co_return Registration{};
      },
      // The package directory is gone from under the placement: the rename cannot happen.
      [&](const Placement& placement) { fs::rename(placement.staged(), tmp_ / "taken"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ZlmErrorKind::IoAt) << failed.error().display();
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(zelk::test::read_file(target_ / "f"), "one");
  EXPECT_EQ(entries(target_.parent_path()), std::vector<std::string>{"1.2.0"});
}

// A version registered and then taken from its target before the install ended (a removal of
// its BLOB that took its package, or one by hand) is no refusal: the registrar refused nothing.
// The old version does not come back either: the registration let go of its BLOB, so back at the
// target it would stand there with no record. It goes with the extraction and the evidence, and
// whatever stands at the target by then stays as it is.
TEST_F(PackageTest, AVersionRemovedAfterItsRegistrationIsNoRefusalAndBringsNothingBack) {
  struct Case {
    const char* name;
    bool target_taken;
  };
  for (const Case c : {Case{"target empty", false}, Case{"target taken", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "index");
    auto taken = reinstall([&]() -> boost::asio::awaitable<Registration> {
      // Made before the new version goes, so that it cannot get the new version's inode.
      if (c.target_taken) tmp_.write("elsewhere/f", "someone else's");
      fs::remove_all(target_);
      if (c.target_taken) fs::rename(tmp_ / "elsewhere", target_);
      co_return Registration{};
    });
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind(), ZlmErrorKind::RemovedAfterRegistration)
        << taken.error().display();
    EXPECT_EQ(taken.error().display(), "the new version was registered, then removed from " +
                                           target_.string() + " before the install ended");
    const fs::path dir = target_.parent_path();
    if (c.target_taken) {
      EXPECT_EQ(zelk::test::read_file(target_ / "f"), "someone else's");
      EXPECT_EQ(entries(dir), std::vector<std::string>{"1.2.0"});
    } else {
      EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
  }
}

// A placement dropped on a runtime thread (its install killed) ends on a thread of its own, its
// turn let go of last, and leaves a whole version at the target: the old one until the new one's
// registration has begun; a registration under way when the kill comes runs to its end and decides
// (the new one when it succeeds, the old one when it is refused), never the kill.
TEST_F(PackageTest, ADroppedPlacementEndsOffTheRuntimeAndLeavesAWholeVersion) {
  using Registered = Registration;
  struct Case {
    const char* name;
    // Null: the placement is dropped as it comes from the extraction; otherwise it is committed
    // in a task that this registration kills.
    std::function<awaitable<Registered>(common::sync::AbortHandle&)> register_new;
    const char* at_target;
  };
  const Case cases[] = {
      {"dropped once extracted", nullptr, "one"},
      {"killed while the new version registers",
       [](common::sync::AbortHandle& abort) -> awaitable<Registered> {
         abort.abort();
         co_await common::sync::sleep(std::chrono::milliseconds(50));
         co_return Registered{};
       },
       "two"},
      {"killed while a registration that is refused runs",
       [](common::sync::AbortHandle& abort) -> awaitable<Registered> {
         abort.abort();
         co_await common::sync::sleep(std::chrono::milliseconds(50));
         co_return std::unexpected(NotRegistered{.reason = "refused"});
       },
       "one"},
      {"killed once the new version is registered",
       [](common::sync::AbortHandle& abort) -> awaitable<Registered> {
         abort.abort();
         co_return Registered{};
       },
       "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "index");
    ASSERT_TRUE(install(TarBuilder().dir("p").file("p/f", "one").finish(), target_).has_value());
    TurnWatch watch(runtime_);
    auto extracted =
        extract_tar(TarBuilder().dir("p").file("p/f", "two").finish(), target_, kGenerous, &watch);
    ASSERT_TRUE(extracted.placement.has_value());
    Placement placement = std::move(*extracted.placement);
    if (!c.register_new) {
      // Held by the frame, which ends on a runtime thread.
      runtime_.block_on([](Placement dropped) -> awaitable<void> {
        EXPECT_GT(dropped.files(), 0u);
        co_return;
      }(std::move(placement)));
    } else {
      auto abort = std::make_shared<common::sync::AbortHandle>();
      auto handle_set = std::make_shared<std::mutex>();
      common::sync::JoinHandle<std::expected<void, ZlmError>> task;
      {
        // The registration may run before spawn returns: the handle is read under the mutex it is
        // set under.
        std::lock_guard lock(*handle_set);
        task = common::sync::spawn(
            runtime_.executor(),
            commit_placement(std::move(placement),
                             [&c, abort, handle_set]() -> awaitable<Registered> {
                               common::sync::AbortHandle handle;
                               {
                                 std::lock_guard lock(*handle_set);
                                 handle = *abort;
                               }
                               co_return co_await c.register_new(handle);
                             }));
        *abort = task.abort_handle();
      }
      EXPECT_FALSE(runtime_.block_on(task.join()).has_value());
    }
    EXPECT_EQ(watch.released_on_runtime(), std::optional<bool>(false));
    EXPECT_EQ(zelk::test::read_file(target_ / "f"), c.at_target);
    EXPECT_EQ(entries(target_.parent_path()), std::vector<std::string>{"1.2.0"});
  }
}

// A job that fails before anything reads the feed (no memory or no thread for the decoder) lets go
// of it: the download is not held up once the feed is full, and the extraction answers the job's
// failure.
TEST_F(PackageTest, AnExtractionJobThatFailsAtOnceHoldsNoDownloadUp) {
  auto extracted = runtime_.block_on([&]() -> awaitable<std::optional<Extracted>> {
    auto extraction = StreamedExtractionTestPeer::with_job(
        [](const std::shared_ptr<ArtifactFeed>&) -> Extracted { throw std::bad_alloc(); },
        co_await boost::asio::this_coro::executor);
    // More than the feed holds; a wait for room that never comes fails the test after 30 s.
    const std::string chunk(ArtifactFeed::kFeedBytes + 1, 'z');
    for (int i = 0; i < 3; ++i) {
      auto pushed =
          co_await common::sync::timeout(std::chrono::seconds(30), extraction.push(chunk));
      if (!pushed) co_return std::nullopt;
    }
    co_return co_await extraction.finish(true);
  }());
  ASSERT_TRUE(extracted.has_value()) << "the download waited for room in the feed";
  ASSERT_FALSE(extracted->placement.has_value());
  EXPECT_EQ(extracted->placement.error().error.kind(), ZlmErrorKind::BackgroundTaskFailed);
}

// An extraction directory is this install's once it is open and locked; one that a clean-up in
// another process holds or has already removed is given up for another.
TEST_F(PackageTest, AnExtractionDirectoryTakenByACleanUpIsGivenUp) {
  const fs::path parent = tmp_ / "index/v0/@acme/probe";
  fs::create_directories(parent);
  common::posix::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent_fd);
  fs::create_directory(parent / ".zelk-new-fresh");
  fs::create_directory(parent / ".zelk-new-held");
  common::posix::UniqueFd held(
      ::open((parent / ".zelk-new-held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  tmp_.write("index/v0/@acme/probe/.zelk-new-file", "not a directory");
  struct Case {
    const char* name;
    bool locked;
    std::optional<std::errc> fails;
  };
  const std::map<std::string, Case> cases = {
      {".zelk-new-fresh", {"made and nobody else's", true, std::nullopt}},
      {".zelk-new-held", {"held by a clean-up", false, std::nullopt}},
      {".zelk-new-removed", {"removed by a clean-up", false, std::nullopt}},
      {".zelk-new-file", {"not a directory", false, std::errc::not_a_directory}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(c.name);
    auto locked = detail::lock_directory_at(parent_fd.get(), name);
    if (c.fails) {
      ASSERT_FALSE(locked.has_value());
      EXPECT_TRUE(locked.error() == *c.fails) << locked.error().message();
      continue;
    }
    ASSERT_TRUE(locked.has_value()) << locked.error().message();
    EXPECT_EQ(locked->has_value(), c.locked);
    if (!*locked) continue;
    // Locked as this install's: a clean-up cannot take it.
    common::posix::UniqueFd other(
        ::open((parent / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(other);
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
  }
}

// A package of many directories, side by side and nested, is extracted, placed and removed with a
// bounded number of descriptors: here, under a limit of 64 open files.
TEST_F(PackageTest, ManyDirectoriesNeedOnlyAFewDescriptors) {
  TarBuilder tar;
  tar.dir("p");
  for (int i = 0; i < 300; ++i) {
    const std::string d = "p/d" + std::to_string(i);
    tar.dir(d).dir(d + "/sub").file(d + "/sub/f", std::to_string(i));
  }
  std::string nested = "p";
  for (int i = 0; i < 30; ++i) nested += "/" + std::string(1, static_cast<char>('a' + i % 26));
  for (std::size_t at = nested.find('/', 2); at != std::string::npos; at = nested.find('/', at + 1))
    tar.dir(nested.substr(0, at));
  tar.dir(nested).file(nested + "/deep", "deep");
  const std::string archive = tar.finish();

  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto first = install(archive, target_);
  auto second = install(archive, target_);
  auto removed = runtime_.block_on(remove_tree(target_));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(PackageTest, APlacementHoldsItsPackagesTurnUntilCommitted) {
  auto first = extract_tar(TarBuilder().dir("p").file("p/f", "x").finish(), target_);
  ASSERT_TRUE(first.placement.has_value());
  const fs::path lock = InstallGate::lock_file(tmp_ / "index", target_);
  common::posix::UniqueFd probe(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(probe);
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(runtime_.block_on(commit_placement(std::move(*first.placement))).has_value());
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(zelk::test::read_file(target_ / "f"), "x");
}

// The caller killed mid-download drops its extraction unfinished: the job still ends, removes what
// it extracted and lets go of the package's turn, and a file opened right after is not touched.
TEST_F(PackageTest, AnExtractionDroppedUnfinishedEndsAndLeavesNothing) {
  const std::string compressed = zelk::test::zstd_compress(TarBuilder()
                                                               .dir("p")
                                                               .file("p/a", package_like(300'000))
                                                               .file("p/b", package_like(300'000))
                                                               .finish());
  const fs::path parent = target_.parent_path();
  const auto extracting = [&] {
    for (const auto& name : entries(parent))
      if (name.starts_with(".zelk-new-")) return true;
    return false;
  };
  const fs::path lock = InstallGate::lock_file(tmp_ / "index", target_);
  runtime_.block_on([&]() -> awaitable<void> {
    auto turn = co_await gate_.enter(tmp_ / "index", target_);
    EXPECT_TRUE(turn.has_value());
    StreamedExtraction extraction(target_, {}, compressed.size(), turn.value_or(nullptr),
                                  co_await boost::asio::this_coro::executor);
    turn = std::shared_ptr<InstallTurn>();
    co_await extraction.push(compressed.substr(0, compressed.size() / 2));
    // Dropped once the job extracts.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         !extracting() && std::chrono::steady_clock::now() < until;)
      co_await common::sync::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(extracting());
  }());
  const fs::path next = tmp_ / "next";
  common::posix::UniqueFd fd(::open(next.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !ended && std::chrono::steady_clock::now() < until;) {
    ended = !extracting() && !fs::exists(lock);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(fs::file_size(next), 0u);
  EXPECT_EQ(tree(tmp_ / "index/v0/@acme/probe"), std::vector<std::string>{});
}

// The runtime's end waits for an extraction only up to its shutdown time. One that outlives it,
// its caller gone, still ends the placement it made, on its own thread and without the runtime:
// nothing of it is left beside the target, and the package's turn is let go of.
TEST_F(PackageTest, AnExtractionThatOutlivesItsRuntimeEndsItsPlacementWithoutIt) {
  const std::string compressed =
      zelk::test::zstd_compress(TarBuilder().dir("p").file("p/f", "x").finish());
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::optional<StreamedExtraction> extraction;
  {
    common::sync::Runtime doomed(common::sync::RuntimeOptions{
        .worker_threads = 1, .shutdown_timeout = std::chrono::milliseconds(10)});
    doomed.block_on([&]() -> awaitable<void> {
      auto turn = co_await gate_.enter(tmp_ / "index", target_);
      EXPECT_TRUE(turn.has_value());
      const auto executor = co_await boost::asio::this_coro::executor;
      extraction.emplace(StreamedExtractionTestPeer::with_job(
          [released, target = target_, size = compressed.size(), turn = turn.value_or(nullptr),
           threads = common::sync::OwnThreads(executor)](
              const std::shared_ptr<ArtifactFeed>& feed) mutable {
            released.wait();
            return detail::extract_blocking(feed, target, kGenerous, size, std::move(turn),
                                            threads);
          },
          executor));
      co_await extraction->push(compressed);
      // The whole artifact is there; its caller stops waiting for the extraction.
      (void)co_await common::sync::timeout(std::chrono::milliseconds(1), extraction->finish(true));
    }());
  }
  extraction.reset();
  go.set_value();
  const fs::path lock = InstallGate::lock_file(tmp_ / "index", target_);
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !ended && std::chrono::steady_clock::now() < until;) {
    ended = !fs::exists(lock) && entries(target_.parent_path()).empty();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended) << "left: " << testing::PrintToString(entries(target_.parent_path()));
}

// What installs cut short left beside their targets: every extraction goes; a version moved aside
// goes back where its BLOB record says it belongs when that place is empty, and goes otherwise,
// but only a caller that knows the records decides about it; whatever a running install holds
// stays.
TEST_F(PackageTest, ClearingLeftoversTakesOnlyWhatNoRunningInstallHolds) {
  const fs::path index = tmp_ / "index";
  const fs::path dir = index / "v0/@acme/probe";
  tmp_.write("index/v0/@acme/probe/1.0.0/f", "installed");
  tmp_.write("index/v0/@acme/probe/.zelk-new-dead/p/sub/f", "extracted");
  tmp_.write("index/v0/@acme/probe/.zelk-new-held/p/f", "extracting");
  tmp_.write("index/v0/@acme/probe/.zelk-old-back/f", "moved aside");
  tmp_.write("index/v0/@acme/probe/.zelk-old-taken/f", "replaced");
  tmp_.write("index/v0/@acme/probe/.zelk-old-unknown/f", "unregistered");
  tmp_.write("index/v0/@acme/probe/.zelk-new-file", "not a directory");
  tmp_.write("index/v0/@zelk/other/.zelk-new-dead/f", "extracted");
  common::posix::UniqueFd held(
      ::open((dir / ".zelk-new-held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  const auto identity = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
  };
  const fs::path canonical = fs::canonical(dir);
  const std::map<std::pair<std::uint64_t, std::uint64_t>, fs::path> records = {
      {identity(dir / ".zelk-old-back"), canonical / "1.1.0"},
      {identity(dir / ".zelk-old-taken"), canonical / "1.0.0"},
  };
  const OldVersionHome home = [&](int fd) -> std::vector<fs::path> {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return {};
    auto found = records.find({st.st_dev, st.st_ino});
    if (found == records.end()) return {};
    return {found->second};
  };
  using Outcome = Leftover::Outcome;
  const auto clear = [&](OldVersionHome with) {
    auto cleared = runtime_.block_on(clear_leftovers(index, std::move(with)));
    EXPECT_TRUE(cleared.has_value()) << cleared.error().display();
    std::map<fs::path, Outcome> out;
    if (cleared) {
      for (const auto& l : *cleared) out.emplace(fs::relative(l.path, index), l.outcome);
    }
    return out;
  };

  // While an install of the package holds its lock file (in this process or another), nothing of
  // the package is touched, not even a version that would go back.
  {
    auto lock = try_lock_package(index, dir / "1.0.0");
    ASSERT_TRUE(lock.has_value() && *lock);
    EXPECT_EQ(clear(home), (std::map<fs::path, Outcome>{
                               {"v0/@zelk/other/.zelk-new-dead", Outcome::Removed},
                           }));
    EXPECT_EQ(entries(dir),
              (std::vector<std::string>{".zelk-new-dead", ".zelk-new-file", ".zelk-new-held",
                                        ".zelk-old-back", ".zelk-old-taken", ".zelk-old-unknown",
                                        "1.0.0"}));
  }
  tmp_.write("index/v0/@zelk/other/.zelk-new-dead/f", "extracted");

  // Without the records: the extractions go, the versions moved aside stay.
  EXPECT_EQ(clear({}), (std::map<fs::path, Outcome>{
                           {"v0/@acme/probe/.zelk-new-dead", Outcome::Removed},
                           {"v0/@zelk/other/.zelk-new-dead", Outcome::Removed},
                       }));
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{".zelk-new-file", ".zelk-new-held", ".zelk-old-back",
                                      ".zelk-old-taken", ".zelk-old-unknown", "1.0.0"}));

  // With them: back where it belongs when that place is empty, removed otherwise.
  auto cleared = runtime_.block_on(clear_leftovers(index, home));
  ASSERT_TRUE(cleared.has_value());
  std::vector<std::string> lines;
  for (const auto& l : *cleared) lines.push_back(describe_leftover(l));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Put back the version that an interrupted install moved aside: " +
                           (dir / ".zelk-old-back").string() + " is at " +
                           (canonical / "1.1.0").string() + " again.",
                       "Removed what an interrupted install left in the package index: " +
                           (dir / ".zelk-old-taken").string() + ".",
                       "Removed what an interrupted install left in the package index: " +
                           (dir / ".zelk-old-unknown").string() + ".",
                   }));
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{".zelk-new-file", ".zelk-new-held", "1.0.0", "1.1.0"}));
  EXPECT_EQ(zelk::test::read_file(dir / "1.1.0/f"), "moved aside");
  EXPECT_EQ(zelk::test::read_file(dir / "1.0.0/f"), "installed");

  // Once its install has ended, what it held goes too.
  held = common::posix::UniqueFd();
  EXPECT_EQ(clear(home), (std::map<fs::path, Outcome>{
                             {"v0/@acme/probe/.zelk-new-held", Outcome::Removed},
                         }));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".zelk-new-file", "1.0.0", "1.1.0"}));
}

// What installs of a version left beside it (each evidence naming it and the stage of its swap)
// goes once that version's BLOB is removed, and nothing an install of another version left. The
// package directory is reached with no symbolic link on the way: behind a link in the index,
// nothing is removed.
TEST_F(PackageTest, InstallTracesOfARemovedVersionGoAndNothingBehindALink) {
  const auto evidence = [](const std::string& version) {
    return R"({"version":")" + version + R"(","directory":[1,2],"zelk":null,"registry_id":null})";
  };
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link in the index" : "no link");
    const fs::path base = tmp_ / (linked ? "linked" : "plain");
    const fs::path index = base / "index";
    const fs::path real = linked ? base / "elsewhere" : index / "v0";
    const fs::path dir = real / "@acme/probe";
    tmp_.write(fs::relative(dir / ".zelk-install-aaaa", tmp_.path()), evidence("1.2.0"));
    tmp_.write(fs::relative(dir / ".zelk-swap-aaaa/probe/f", tmp_.path()), "the old version");
    tmp_.write(fs::relative(dir / ".zelk-install-bbbb", tmp_.path()), evidence("2.0.0"));
    tmp_.write(fs::relative(dir / ".zelk-swap-bbbb/probe/f", tmp_.path()), "another's");
    if (linked) {
      fs::create_directories(index);
      fs::create_directory_symlink(real, index / "v0");
    }
    auto cleared = runtime_.block_on(clear_install_traces(index, index / "v0/@acme/probe/1.2.0"));
    EXPECT_EQ(cleared.has_value(), !linked);
    const std::vector<std::string> kept = {".zelk-install-bbbb", ".zelk-swap-bbbb"};
    const std::vector<std::string> all = {".zelk-install-aaaa", ".zelk-install-bbbb",
                                          ".zelk-swap-aaaa", ".zelk-swap-bbbb"};
    EXPECT_EQ(entries(dir), linked ? all : kept);
  }
}

// How a commit ends with each answer of the registration, for a first install and a reinstall:
// registered, the new version stays and nothing else; refused, the target holds what it held
// before (the old version, or nothing); an answer that never came is no refusal: the new version
// stays at the target, the old one in the extraction directory and the evidence beside them, which
// names the new version with its registry id for the daemon's start-up.
TEST_F(PackageTest, ARegistrationsAnswerDecidesAndALostOneLeavesTheDecisionToTheRecords) {
  enum class Answer : std::uint8_t { Registered, Refused, Lost };
  struct Case {
    const char* name;
    bool reinstall;
    Answer answer;
    std::optional<ZlmErrorKind> error;
    const char* at_target;  // null: nothing there
  };
  const Case cases[] = {
      {"first install registered", false, Answer::Registered, std::nullopt, "two"},
      {"first install refused", false, Answer::Refused, ZlmErrorKind::Unregistered, nullptr},
      {"first install, answer lost", false, Answer::Lost, ZlmErrorKind::OutcomeUnknown, "two"},
      {"reinstall registered", true, Answer::Registered, std::nullopt, "two"},
      {"reinstall refused", true, Answer::Refused, ZlmErrorKind::OldVersionKept, "one"},
      {"reinstall, answer lost", true, Answer::Lost, ZlmErrorKind::OutcomeUnknown, "two"},
  };
  const fs::path dir = target_.parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "index");
    if (c.reinstall) {
      ASSERT_TRUE(
          install(TarBuilder().dir("p").file("p/ZELK", "z").file("p/f", "one").finish(), target_)
              .has_value());
    }
    auto extracted =
        extract_tar(TarBuilder().dir("p").file("p/ZELK", "z").file("p/f", "two").finish(), target_);
    ASSERT_TRUE(extracted.placement.has_value());
    std::vector<std::string> seen;  // the package directory while the registration runs
    auto committed = runtime_.block_on(commit_placement(
        std::move(*extracted.placement),
        [&]() -> awaitable<Registration> {
          seen = entries(dir);
          if (c.answer == Answer::Registered) co_return Registration{};
          co_return std::unexpected(
              NotRegistered{.refused = c.answer == Answer::Refused, .reason = "the answer"});
        },
        "reg-7"));
    // Before the version went into place, its evidence did.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& e) { return e.starts_with(".zelk-install-"); }),
              1);
    if (!c.error) {
      ASSERT_TRUE(committed.has_value()) << committed.error().display();
    } else {
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().kind(), *c.error) << committed.error().display();
      EXPECT_NE(committed.error().display().find("the answer"), std::string::npos);
    }
    if (c.at_target == nullptr) {
      EXPECT_FALSE(fs::exists(target_));
    } else {
      EXPECT_EQ(zelk::test::read_file(target_ / "f"), c.at_target);
    }
    auto interrupted = runtime_.block_on(interrupted_installs(tmp_ / "index"));
    ASSERT_TRUE(interrupted.has_value()) << interrupted.error().display();
    if (c.answer != Answer::Lost) {
      EXPECT_TRUE(interrupted->empty());
      EXPECT_EQ(entries(dir),
                c.at_target ? std::vector<std::string>{"1.2.0"} : std::vector<std::string>{});
      continue;
    }
    // Everything stays for the records to decide.
    const auto left = entries(dir);
    ASSERT_EQ(left.size(), c.reinstall ? 3u : 2u) << testing::PrintToString(left);
    if (c.reinstall) EXPECT_EQ(zelk::test::read_file(dir / left[1] / "p/f"), "one");
    ASSERT_EQ(interrupted->size(), 1u);
    EXPECT_EQ(interrupted->front().path, fs::canonical(target_));
    EXPECT_EQ(interrupted->front().registry_id, std::optional<std::string>("reg-7"));
    // Registered meanwhile (the answer was lost, not the registration): only the evidence goes.
    ASSERT_TRUE(runtime_.block_on(end_interrupted_install(std::move(interrupted->front()), false))
                    .has_value());
    EXPECT_EQ(zelk::test::read_file(target_ / "f"), "two");
    EXPECT_FALSE(std::ranges::any_of(
        entries(dir), [](const std::string& e) { return e.starts_with(".zelk-install-"); }));
  }
}

// The evidence counts only while the version it names is whole at its target (its directory and
// its ZELK file the very ones); otherwise it goes and names nothing. A package whose lock a running
// install holds is that install's; a version the start-up refuses is moved out of its target in one
// step and removed, the evidence last.
TEST_F(PackageTest, EvidenceNamesOnlyTheVersionItWasWrittenFor) {
  const fs::path dir = target_.parent_path();
  // An install whose answer was lost: the version in place, its evidence beside it.
  const auto lost = [&](const std::string& tar) {
    fs::remove_all(tmp_ / "index");
    auto extracted = extract_tar(tar, target_);
    EXPECT_TRUE(extracted.placement.has_value());
    auto committed = runtime_.block_on(commit_placement(
        std::move(*extracted.placement),
        []() -> awaitable<Registration> {
          co_return std::unexpected(NotRegistered{.refused = false, .reason = "lost"});
        },
        std::nullopt));
    EXPECT_EQ(committed.error().kind(), ZlmErrorKind::OutcomeUnknown);
  };
  const std::string whole = TarBuilder().dir("p").file("p/ZELK", "z").file("p/f", "x").finish();
  struct Case {
    const char* name;
    std::string tar;
    std::function<void()> after;  // what happens to the version before the start-up
    bool found;
  };
  const Case cases[] = {
      {"whole", whole, [] {}, true},
      {"no ZELK file in the package", TarBuilder().dir("p").file("p/f", "x").finish(), [] {},
       false},
      {"ZELK file gone (a removal under way)", whole, [&] { fs::remove(target_ / "ZELK"); }, false},
      // The new file is made before the old one goes: made after, it may get the freed inode's
      // number, and the same number in the same place is the same file to anyone.
      {"ZELK file replaced", whole,
       [&] {
         tmp_.write(fs::relative(target_ / "ZELK.new", tmp_.path()), "z");
         fs::rename(target_ / "ZELK.new", target_ / "ZELK");
       },
       false},
      {"another directory at the target", whole,
       [&] {
         fs::rename(target_, tmp_ / "moved");
         fs::create_directories(target_);
         fs::copy(tmp_ / "moved", target_, fs::copy_options::recursive);
         fs::remove_all(tmp_ / "moved");
       },
       false},
      {"evidence cut short", whole,
       [&] {
         for (const auto& e : entries(dir))
           if (e.starts_with(".zelk-install-")) fs::resize_file(dir / e, 10);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lost(c.tar);
    c.after();
    auto found = runtime_.block_on(interrupted_installs(tmp_ / "index"));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->size(), c.found ? 1u : 0u);
    EXPECT_EQ(
        std::ranges::count_if(entries(dir),
                              [](const std::string& e) { return e.starts_with(".zelk-install-"); }),
        c.found ? 1 : 0);
    // The version itself is never touched by a look.
    EXPECT_TRUE(fs::exists(target_ / "f"));
  }

  // Held by a running install, the package is that install's.
  lost(whole);
  {
    auto held = try_lock_package(tmp_ / "index", target_);
    ASSERT_TRUE(held.has_value() && *held);
    auto found = runtime_.block_on(interrupted_installs(tmp_ / "index"));
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
  }
  auto found = runtime_.block_on(interrupted_installs(tmp_ / "index"));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().registry_id, std::nullopt);
  // The answer holds the package's lock until it goes.
  auto probe = try_lock_package(tmp_ / "index", target_);
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(*probe);
  // Refused at the start-up: the version and the evidence go.
  ASSERT_TRUE(
      runtime_.block_on(end_interrupted_install(std::move(found->front()), true)).has_value());
  found->clear();
  EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

// The clean-up with the records' view acts only in package directories a record names: another
// daemon's version, swapped out by its install, stays where it is.
TEST_F(PackageTest, AVersionInAPackageDirectoryNoRecordNamesStays) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "named by a record" : "another daemon's");
    fs::remove_all(tmp_ / "index");
    const fs::path dir = target_.parent_path();
    tmp_.write(fs::relative(dir / ".zelk-swap-x/p/f", tmp_.path()), "old");
    tmp_.write(fs::relative(target_ / "f", tmp_.path()), "new");
    struct stat package_dir{};
    ASSERT_EQ(::stat(dir.c_str(), &package_dir), 0);
    auto cleared = runtime_.block_on(clear_leftovers(
        tmp_ / "index", [](int) -> std::vector<fs::path> { return {}; },
        [&](std::uint64_t dev, std::uint64_t ino) {
          return ours && dev == package_dir.st_dev && ino == package_dir.st_ino;
        }));
    ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
    EXPECT_EQ(cleared->size(), ours ? 1u : 0u);
    EXPECT_EQ(fs::exists(dir / ".zelk-swap-x/p/f"), !ours);
    EXPECT_EQ(zelk::test::read_file(target_ / "f"), "new");
  }
}

// The extraction directory of an install under way is held by it from the start: a clean-up in
// another process meanwhile leaves it alone, and the install ends as it would have.
TEST_F(PackageTest, AnExtractionUnderWayIsNotCleared) {
  const std::string compressed =
      zelk::test::zstd_compress(TarBuilder().dir("p").file("p/a", package_like(300'000)).finish());
  const fs::path parent = target_.parent_path();
  const auto extracting = [&] {
    for (const auto& name : entries(parent))
      if (name.starts_with(".zelk-new-")) return true;
    return false;
  };
  auto placed = runtime_.block_on([&]() -> awaitable<std::expected<void, ZlmError>> {
    auto turn = co_await gate_.enter(tmp_ / "index", target_);
    EXPECT_TRUE(turn.has_value());
    StreamedExtraction extraction(target_, kGenerous, compressed.size(), turn.value_or(nullptr),
                                  co_await boost::asio::this_coro::executor);
    const std::size_t half = compressed.size() / 2;
    co_await extraction.push(compressed.substr(0, half));
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         !extracting() && std::chrono::steady_clock::now() < until;)
      co_await common::sync::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(extracting());
    auto cleared = co_await clear_leftovers(tmp_ / "index");
    EXPECT_TRUE(cleared.has_value() && cleared->empty());
    EXPECT_TRUE(extracting());
    co_await extraction.push(compressed.substr(half));
    auto extracted = co_await extraction.finish(true);
    if (!extracted.placement) co_return std::unexpected(extracted.placement.error().error);
    co_return co_await commit_placement(std::move(*extracted.placement));
  }());
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  EXPECT_EQ(tree(target_), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace common::zlm
