/*
 * Exercises stage objects against real directories in a temporary tree: how the stage is created
 * and checked, how bytes reach both the file and the digest, and when the file goes away. The
 * fixture runs each coroutine to its end on a small runtime, so a test can look at the disk as
 * soon as a helper returns. Modes, owners and links are set up with system calls and read back
 * without following links. The umask belongs to the whole process, so tests that change it restore
 * it through a scope guard. One test has to hand directories to another user and is skipped
 * without root.
 */
#include "common/zlm/zlm_object.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/random/random.hpp"
#include "common/sync/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::zlm {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// BLAKE3 reference digests.
constexpr std::string_view kEmptyDigest =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
// The digest of the three bytes "abc", which one test writes as "ab" and then "c" to show that
// chunk borders do not matter.
constexpr std::string_view kAbcDigest =
    "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

// `lstat` reports a link's own mode, not its target's. The mask drops the file type and keeps the
// permission, set-id and sticky bits: 0100600 becomes 0600. If the call fails, the expectation is
// recorded and the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the umask for one test, so modes are shown not to depend on it.
class ScopedUmask {
 public:
  // `umask` sets the new mask and returns the old one. The mask is shared by all threads, so it
  // also applies to the runtime's workers, and the destructor restores it even when an ASSERT
  // leaves the test early.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class ZlmObjectTest : public ::testing::Test {
 protected:
  // The owner is the user running the test, so directories the test makes can pass the owner
  // check; the default stage would demand uid 0.
  ZlmStage stage_at(const fs::path& dir) const { return ZlmStage{dir, ::geteuid()}; }

  std::expected<ZlmObject, ZlmError> new_object(const ZlmStage& stage) {
    return runtime_.block_on(try_new_object(stage));
  }
  // The `string_view` overload copies the bytes before the job starts, and `block_on` returns only
  // once the write has ended.
  std::expected<void, ZlmError> write(ZlmObject& object, std::string_view bytes) {
    return runtime_.block_on(object.write_bytes(bytes));
  }

  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
  zelk::test::TempDir tmp_;
};

TEST_F(ZlmObjectTest, MissingStageIsCreatedPrivateAndTheObjectHashesWhatWasWritten) {
  // With a zero umask no requested permission bit is masked off, so any excess in the modes below
  // would show.
  ScopedUmask open_umask(0);
  const fs::path dir = tmp_ / "var/tmp/zelk/zlm";
  auto object = new_object(stage_at(dir));
  ASSERT_TRUE(object.has_value()) << object.error().display();

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(object->path().parent_path(), dir);
  const std::string name = object->path().filename();
  EXPECT_EQ(name.size(), 16u);
  EXPECT_EQ(name.find_first_not_of(common::random::kAlphabet62), std::string::npos) << name;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(object->path())));
  EXPECT_EQ(mode_of(object->path()), 0600u);  // not 0666 under a zero umask
  // Nothing has been fed to the hasher yet, so this is the digest of empty input.
  EXPECT_EQ(object->hash(), kEmptyDigest);

  ASSERT_TRUE(write(*object, "ab").has_value());
  ASSERT_TRUE(write(*object, "c").has_value());
  ASSERT_TRUE(runtime_.block_on(object->sync()).has_value());
  EXPECT_EQ(object->hash(), kAbcDigest);
  EXPECT_EQ(object->hash(), kAbcDigest);  // asking again does not disturb the hasher
  EXPECT_EQ(read_file(object->path()), "abc");
}

TEST_F(ZlmObjectTest, StageAndFileModesDoNotDependOnTheUmask) {
  // The mask 0277 is the telling one: it would cut 0700 to 0500 and 0600 to 0400. Only the
  // `fchmod` after each creation brings the exact mode back, and the stage check accepts nothing
  // but 0700.
  for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // The parent is made first: under 0277 a created parent would not let a non-root user in.
    const fs::path parent = tmp_ / ("umask" + std::to_string(mask));
    fs::create_directory(parent);
    // The guard ends with the iteration, so the next parent is created under the original mask.
    ScopedUmask umask(mask);
    const fs::path dir = parent / "zlm";
    auto object = new_object(stage_at(dir));
    ASSERT_TRUE(object.has_value()) << object.error().display();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(object->path()), 0600u);
  }
}

// Both objects are open at the same time, so each write must land in its own file although the two
// share a stage.
TEST_F(ZlmObjectTest, ObjectsInOneStageGetTheirOwnFiles) {
  const fs::path dir = tmp_ / "zlm";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto a = new_object(stage_at(dir));
  auto b = new_object(stage_at(dir));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path(), b->path());
  ASSERT_TRUE(write(*a, "first").has_value());
  ASSERT_TRUE(write(*b, "second").has_value());
  EXPECT_EQ(read_file(a->path()), "first");
  EXPECT_EQ(read_file(b->path()), "second");
}

TEST_F(ZlmObjectTest, UnsafeStageIsRefusedAndNothingIsCreatedInIt) {
  const fs::path good = tmp_ / "good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  const fs::path link = tmp_ / "link";
  // The link's target would pass the checks by itself, so a refusal here can only come from the
  // link.
  fs::create_directory_symlink(good, link);
  const fs::path open_dir = tmp_ / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  const fs::path group_dir = tmp_ / "group";
  ASSERT_EQ(::mkdir(group_dir.c_str(), 0700), 0);
  // `chmod` is not subject to the umask, whereas asking `mkdir` for 0770 under 0022 would give
  // 0750.
  ASSERT_EQ(::chmod(group_dir.c_str(), 0770), 0);
  const fs::path plain_file = tmp_.write("file", "x");

  struct Case {
    const char* name;
    ZlmStage stage;
    ZlmErrorKind expected;
  };
  const Case cases[] = {
      {"symlink to a good directory", stage_at(link), ZlmErrorKind::StageIsSymlink},
      {"mode 0755", stage_at(open_dir), ZlmErrorKind::StageWrongMode},
      {"mode 0770", stage_at(group_dir), ZlmErrorKind::StageWrongMode},
      {"owned by someone else", ZlmStage{good, ::geteuid() + 1}, ZlmErrorKind::StageWrongOwner},
      {"not a directory", stage_at(plain_file), ZlmErrorKind::StageNotDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = new_object(c.stage);
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error().kind(), c.expected) << object.error().display();
    EXPECT_EQ(object.error().arg(0), c.stage.dir.string());
  }
  // The link case leads here too, so an empty directory shows that no file was created through the
  // link.
  EXPECT_TRUE(fs::is_empty(good));
  EXPECT_TRUE(fs::is_empty(open_dir));
  EXPECT_TRUE(fs::is_empty(group_dir));
  EXPECT_EQ(mode_of(open_dir), 0755u);  // refused, not repaired
  // The default stage belongs to root.
  EXPECT_EQ(ZlmStage{}.dir, fs::path("/var/tmp/zelk/zlm"));
  EXPECT_EQ(ZlmStage{}.owner, 0u);
}

// Layouts another user could have prepared on the way to the stage. They need root to hand
// directories to an unprivileged uid.
TEST_F(ZlmObjectTest, EveryDirectoryOnTheWayIsCheckedAndAForeignOneIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another user";
  constexpr uid_t kNobody = 65534;
  // The mode is set last because changing the owner may clear set-id bits, and `chmod` gives the
  // exact mode whatever the umask. A failed ASSERT leaves only this lambda, not the test. Missing
  // parents are made by root with ordinary modes.
  auto make_dir = [&](const fs::path& p, mode_t mode, uid_t uid) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  // A copy of the usual layout: root's sticky /var/tmp with a user's own "zelk" in it.
  make_dir(tmp_ / "foreign/var/tmp", 01777, 0);
  // The sticky parent is acceptable, so the walk goes on to "zelk" and must refuse it for its
  // owner, which is neither root nor the stage's owner.
  make_dir(tmp_ / "foreign/var/tmp/zelk", 0755, kNobody);
  // The same with "zelk" a symbolic link to a directory root owns.
  make_dir(tmp_ / "linked/var/tmp", 01777, 0);
  // The target is root's and has mode 0700, so a walk that followed the link would find nothing to
  // object to.
  make_dir(tmp_ / "linked/target", 0700, 0);
  fs::create_directory_symlink(tmp_ / "linked/target", tmp_ / "linked/var/tmp/zelk");
  make_dir(tmp_ / "world", 0777, 0);              // writable by all, not sticky
  make_dir(tmp_ / "group", 0770, 0);              // writable by the group
  make_dir(tmp_ / "usersticky", 01777, kNobody);  // sticky, but not root's
  make_dir(tmp_ / "deep/a", 0755, kNobody);       // a user's directory higher up
  // This directory belongs to root again, so checking only the nearest parent of the stage would
  // miss the foreign one above it.
  make_dir(tmp_ / "deep/a/b", 0755, 0);

  struct Case {
    const char* name;
    fs::path stage;
    ZlmErrorKind expected;
    fs::path refused;  // the directory the error names
  };
  const Case cases[] = {
      {"user's directory under root's sticky one", tmp_ / "foreign/var/tmp/zelk/zlm",
       ZlmErrorKind::StageWrongOwner, tmp_ / "foreign/var/tmp/zelk"},
      {"symbolic link on the way", tmp_ / "linked/var/tmp/zelk/zlm", ZlmErrorKind::StageIsSymlink,
       tmp_ / "linked/var/tmp/zelk"},
      {"world-writable directory on the way", tmp_ / "world/zelk/zlm",
       ZlmErrorKind::StageWritableByOthers, tmp_ / "world"},
      {"group-writable directory on the way", tmp_ / "group/zlm", ZlmErrorKind::StageWritableByOthers,
       tmp_ / "group"},
      {"sticky directory of another user", tmp_ / "usersticky/zlm", ZlmErrorKind::StageWrongOwner,
       tmp_ / "usersticky"},
      {"user's directory several levels up", tmp_ / "deep/a/b/zlm", ZlmErrorKind::StageWrongOwner,
       tmp_ / "deep/a"},
      {"relative path", fs::path("var/tmp/zelk/zlm"), ZlmErrorKind::StageNotAbsolute,
       fs::path("var/tmp/zelk/zlm")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = new_object(stage_at(c.stage));
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error().kind(), c.expected) << object.error().display();
    EXPECT_EQ(object.error().arg(0), c.refused.string());
    // The expected text is the kind's own template with its first `{}`, two characters long,
    // replaced by the refused path. A template without a placeholder would make `replace` throw,
    // so each kind listed here needs one.
    EXPECT_EQ(object.error().display(),
              std::string(common::traits::error_text(c.expected)).replace(
                  std::string(common::traits::error_text(c.expected)).find("{}"), 2,
                  c.refused.string()));
  }
  // Nothing was made inside what was refused.
  for (const char* dir :
       {"foreign/var/tmp/zelk", "linked/target", "world", "group", "usersticky", "deep/a/b"}) {
    // The walk checks a directory before it creates anything below it, so even the missing "zelk"
    // or "zlm" must not appear in a refused one.
    EXPECT_TRUE(fs::is_empty(tmp_ / dir)) << dir;
  }

  // Root's sticky directory and directories of the stage's own user are fine on the way.
  make_dir(tmp_ / "ok/var/tmp", 01777, 0);
  // "zelk" and "zlm" are both missing here, so the walk creates them below the sticky directory.
  auto object = new_object(stage_at(tmp_ / "ok/var/tmp/zelk/zlm"));
  ASSERT_TRUE(object.has_value()) << object.error().display();
  make_dir(tmp_ / "own", 0755, kNobody);
  make_dir(tmp_ / "own/zlm", 0700, kNobody);
  // The directories above "own" are root's and "own" is the stage user's, so one walk passes
  // through both accepted owners.
  auto owned = new_object(ZlmStage{tmp_ / "own/zlm", kNobody});
  ASSERT_TRUE(owned.has_value()) << owned.error().display();
}

TEST_F(ZlmObjectTest, MissingDirectoriesOnTheWayAreCreatedPrivateWhateverTheUmask) {
  ScopedUmask open_umask(0);
  // All three levels are missing. Directories above the stage would be accepted with wider modes,
  // but whatever the walk creates gets 0700.
  auto object = new_object(stage_at(tmp_ / "a/b/zlm"));
  ASSERT_TRUE(object.has_value()) << object.error().display();
  EXPECT_EQ(mode_of(tmp_ / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a/b"), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a/b/zlm"), 0700u);
}

TEST_F(ZlmObjectTest, AnObjectIsRemovedFromTheDirectoryItWasCreatedIn) {
  auto object = new_object(stage_at(tmp_ / "zlm"));
  ASSERT_TRUE(object.has_value()) << object.error().display();
  const std::string name = object->path().filename();
  // The stage is moved away after the object was made: removal still reaches the file through the
  // directory it was created in, and nothing at the old path is touched.
  fs::rename(tmp_ / "zlm", tmp_ / "moved");
  ASSERT_EQ(::mkdir((tmp_ / "zlm").c_str(), 0700), 0);
  // The decoy has the object's own name at its old path, so a removal that went by path would
  // delete it and leave the real file behind.
  tmp_.write(fs::path("zlm") / name, "decoy");
  ASSERT_TRUE(runtime_.block_on(std::move(*object).remove()).has_value());
  EXPECT_FALSE(fs::exists(tmp_ / "moved" / name));
  EXPECT_EQ(read_file(tmp_ / "zlm" / name), "decoy");
}

TEST_F(ZlmObjectTest, StageFilesAreCreatedFreshAndNeverThroughALink) {
  const fs::path dir = tmp_ / "zlm";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const fs::path victim = tmp_.write("victim", "keep me");
  // Three ways a name can be taken: a link to an existing file, a link to nothing, and a regular
  // file. O_CREAT with O_EXCL fails on all of them, while O_CREAT alone would follow the dangling
  // link and create its target.
  fs::create_symlink(victim, dir / "AAAAAAAAAAAAAAAA");
  fs::create_symlink(tmp_ / "nowhere", dir / "BBBBBBBBBBBBBBBB");
  std::ofstream(dir / "CCCCCCCCCCCCCCCC") << "old content";

  // This answers a plain descriptor number, not an owning handle, so the test has to close it
  // itself, as it does with the file's descriptor.
  auto dir_fd = detail::open_stage_dir(stage_at(dir));
  ASSERT_TRUE(dir_fd.has_value()) << dir_fd.error().display();
  for (const char* name : {"AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCCC"}) {
    SCOPED_TRACE(name);
    auto fd = detail::create_stage_file(*dir_fd, name);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), std::errc::file_exists);
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));
  EXPECT_EQ(read_file(dir / "CCCCCCCCCCCCCCCC"), "old content");

  ScopedUmask open_umask(0);
  auto fd = detail::create_stage_file(*dir_fd, "DDDDDDDDDDDDDDDD");
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_EQ(mode_of(dir / "DDDDDDDDDDDDDDDD"), 0600u);
  const int flags = ::fcntl(*fd, F_GETFL);
  // The access mode is a field, not a single bit: O_RDONLY is 0, so it has to be masked out and
  // compared.
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  // Close-on-exec belongs to the descriptor, not to the open file, so it is read with F_GETFD
  // rather than F_GETFL.
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
  ::close(*dir_fd);
}

TEST_F(ZlmObjectTest, RemoveDeletesTheFileAndReportsOneAlreadyGone) {
  const fs::path dir = tmp_ / "zlm";
  auto object = new_object(stage_at(dir));
  ASSERT_TRUE(object.has_value());
  const fs::path path = object->path();
  ASSERT_TRUE(write(*object, "data").has_value());
  // Removal consumes the object, hence the move; the path was copied beforehand for the check that
  // follows.
  auto removed = runtime_.block_on(std::move(*object).remove());
  EXPECT_TRUE(removed.has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  auto other = new_object(stage_at(dir));
  ASSERT_TRUE(other.has_value());
  // The file is deleted behind the object's back. Its removal then reports ENOENT, unlike
  // `remove_at` for trees, which counts a missing name as done.
  fs::remove(other->path());
  auto again = runtime_.block_on(std::move(*other).remove());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_code(), std::errc::no_such_file_or_directory);
}

TEST_F(ZlmObjectTest, DroppingAnObjectKeepsItsFile) {
  fs::path path;
  {
    auto object = new_object(stage_at(tmp_ / "zlm"));
    ASSERT_TRUE(object.has_value());
    ASSERT_TRUE(write(*object, "kept").has_value());
    // The path is copied out because the object is destroyed at the end of this block. That only
    // closes descriptors; the file is deleted only by `remove`.
    path = object->path();
  }
  EXPECT_EQ(read_file(path), "kept");
}

TEST_F(ZlmObjectTest, WriteErrorsComeBackAsTheSystemError) {
  auto object = new_object(stage_at(tmp_ / "zlm"));
  ASSERT_TRUE(object.has_value());
  // A read-only descriptor in place of the file makes every write fail.
  const int ro = ::open(object->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  // The new object takes ownership of both descriptors, so the directory's is duplicated;
  // otherwise two objects would close the same number. `ro` is handed over and must not be closed
  // here.
  ZlmObject read_only(::dup(object->dir_handle()), object->path(), ro);
  auto r = write(read_only, "x");
  ASSERT_FALSE(r.has_value());
  // Writing to a descriptor opened read-only fails with EBADF, and the code must come through the
  // job and the error unchanged.
  EXPECT_EQ(r.error().os_code(), std::errc::bad_file_descriptor);
  // The failed chunk still counted in the hash: the installer abandons such an object.
  EXPECT_NE(read_only.hash(), kEmptyDigest);
}

}  // namespace
}  // namespace common::zlm
