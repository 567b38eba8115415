#include "common/zlm/package.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/timer.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::zlm {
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
  Extracted extract(const std::string& compressed, const fs::path& target,
                    UnpackLimits limits = kGenerous, bool complete = true,
                    std::size_t chunk = 4096) {
    return runtime_.block_on([&]() -> awaitable<Extracted> {
      StreamedExtraction extraction(target, limits, compressed.size(),
                                    co_await boost::asio::this_coro::executor);
      for (std::size_t at = 0; at < compressed.size(); at += chunk)
        co_await extraction.push(compressed.substr(at, chunk));
      co_return co_await extraction.finish(complete);
    }());
  }
  Extracted extract_tar(const std::string& tar, const fs::path& target,
                        UnpackLimits limits = kGenerous) {
    return extract(zelk::test::zstd_compress(tar), target, limits);
  }
  // Extracts `tar` and puts it in place at `target`.
  std::expected<void, ZlmError> install(const std::string& tar, const fs::path& target) {
    auto extracted = extract_tar(tar, target);
    if (!extracted.placement) return std::unexpected(extracted.placement.error().error);
    return runtime_.block_on(commit_placement(std::move(*extracted.placement)));
  }
  void drop(Extracted& extracted) {
    if (extracted.placement) runtime_.block_on(abandon_placement(std::move(*extracted.placement)));
  }

  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
  zelk::test::TempDir tmp_;
  const fs::path target_ = tmp_ / "index/v0/@acme/probe/1.2.0";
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
  ASSERT_TRUE(runtime_.block_on(commit_placement(std::move(*extracted.placement))).has_value());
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

// The old version is never deleted before the new one is in place: while what refers to it (its
// BLOB) is let go, it waits whole under a hidden name beside the target, and it comes back when
// that fails. The canonical target is named even when the index is reached through a link.
TEST_F(PackageTest, AReinstallKeepsTheOldVersionWholeUntilTheNewOneIsInPlace) {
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
  // Hidden entries beside the target, by the kind of name.
  const auto hidden = [&](std::string_view kind) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(canonical.parent_path())) {
      if (e.path().filename().string().find(kind) != std::string::npos) out.push_back(e.path());
    }
    return out;
  };

  // Refused: the old version comes back whole, the new one goes.
  std::vector<fs::path> heard;
  auto refused = runtime_.block_on(commit_placement(
      staged_copy("two"),
      [&](const fs::path& at) -> boost::asio::awaitable<std::expected<void, std::string>> {
        heard.push_back(at);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        const auto old = hidden(".zelk-old-");
        EXPECT_EQ(old.size(), 1u);
        if (!old.empty()) EXPECT_EQ(zelk::test::read_file(old.front() / "f"), "one");
        co_return std::unexpected(std::string("the BLOB is running"));
      }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ZlmErrorKind::OldVersionKept);
  EXPECT_EQ(refused.error().display(),
            "the installed version could not be replaced: the BLOB is running");
  EXPECT_EQ(heard, std::vector<fs::path>{canonical});
  EXPECT_EQ(zelk::test::read_file(target / "f"), "one");
  EXPECT_EQ(entries(canonical.parent_path()), std::vector<std::string>{"1.2.0"});

  // Let go: the new version is complete before the old one is deleted.
  auto replaced = runtime_.block_on(commit_placement(
      staged_copy("three"),
      [&](const fs::path&) -> boost::asio::awaitable<std::expected<void, std::string>> {
        const auto staged = hidden(".zelk-new-");
        EXPECT_EQ(staged.size(), 1u);
        if (!staged.empty()) EXPECT_EQ(zelk::test::read_file(staged.front() / "p/f"), "three");
        EXPECT_EQ(hidden(".zelk-old-").size(), 1u);
        co_return std::expected<void, std::string>{};
      }));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  EXPECT_EQ(zelk::test::read_file(target / "f"), "three");
  EXPECT_EQ(entries(canonical.parent_path()), std::vector<std::string>{"1.2.0"});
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

TEST_F(PackageTest, OnePlacementOfATargetHoldsItsLockUntilCommitted) {
  auto first = extract_tar(TarBuilder().dir("p").file("p/f", "x").finish(), target_);
  ASSERT_TRUE(first.placement.has_value());
  const int probe = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(runtime_.block_on(commit_placement(std::move(*first.placement))).has_value());
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  EXPECT_EQ(zelk::test::read_file(target_ / "f"), "x");
}

// The caller killed mid-download drops its extraction unfinished: the job still ends, removes what
// it extracted and lets go of the target's lock, and a file opened right after is not touched.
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
  runtime_.block_on([&]() -> awaitable<void> {
    StreamedExtraction extraction(target_, {}, compressed.size(),
                                  co_await boost::asio::this_coro::executor);
    co_await extraction.push(compressed.substr(0, compressed.size() / 2));
    // Dropped once the job holds the target's lock and extracts.
    for (int i = 0; i < 10'000 && !extracting(); ++i)
      co_await common::sync::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(extracting());
  }());
  const fs::path next = tmp_ / "next";
  common::posix::UniqueFd fd(::open(next.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const int probe = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(probe, 0);
  bool ended = false;
  for (int i = 0; i < 10'000 && !ended; ++i) {
    ended = !extracting() && ::flock(probe, LOCK_EX | LOCK_NB) == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(probe);
  EXPECT_TRUE(ended);
  EXPECT_EQ(fs::file_size(next), 0u);
  EXPECT_EQ(tree(tmp_ / "index/v0/@acme/probe"), std::vector<std::string>{});
}

}  // namespace
}  // namespace common::zlm
