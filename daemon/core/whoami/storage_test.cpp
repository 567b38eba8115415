/*
 * Exercises the blocking identity file functions against real files in temporary directories. The
 * tests cover the exact bytes and modes written, replacement of old content, and the error code
 * for each kind of bad file or path. Most build on one fixed sample identity, which is written,
 * read back and compared. Two tests clear the process-wide umask for a moment, so they must not
 * run alongside other threads that create files.
 */
#include "daemon/core/whoami/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace zelkd::core::whoami::storage {
namespace {

using common::objects::whoami::WhoAmI;
using zelk::test::TempDir;
using Error = WhoAmIStorageError;

// Every field is fixed so that the file's bytes can be compared exactly. The extra 5 ns give the
// timestamp a sub-second part, which a round trip that kept only whole seconds would lose.
WhoAmI sample() {
  WhoAmI w;
  w.owner_id = "owner-1";
  w.host_id = "host-1";
  w.access_token = "acc";
  w.refresh_token = "ref";
  w.expires_in = 3600;
  w.timestamp =
      WhoAmI::Clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
  return w;
}

// Reads in binary mode, so the bytes arrive unchanged. A file that cannot be opened yields an
// empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission and special bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(IdentityFile, WritesCompactPrivateFileAndReadsItBack) {
  TempDir dir;
  const auto path = dir / "whoami";
  const mode_t old = ::umask(0);  // the most permissive umask must not loosen the file
  auto written = write_identity(path, sample());
  ::umask(old);
  // Asserted only after the old umask is back, because a failing ASSERT returns at once and would
  // leave the umask at 0 for later tests.
  ASSERT_TRUE(written.has_value());
  // Pins the file format: key order, no spaces, and a timestamp split into seconds and
  // nanoseconds. The adjacent raw strings join into a single line.
  EXPECT_EQ(slurp(path), R"({"owner_id":"owner-1","host_id":"host-1","access_token":"acc",)"
                         R"("refresh_token":"ref","expires_in":3600,)"
                         R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":5}})");
  EXPECT_EQ(mode_of(path), 0600);
  auto read = read_identity(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, sample());
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists();
  // Only "whoami" itself may remain; a leftover temporary file would make the count 2.
  EXPECT_EQ(entries, 1);
}

TEST(IdentityFile, RewriteReplacesWholeContent) {
  TempDir dir;
  const auto path = dir / "whoami";
  auto longer = sample();
  // The first file is about 500 bytes longer than the second. Overwriting in place without
  // truncation would leave a tail of the old JSON and break the second read.
  longer.access_token = std::string(500, 'a');
  ASSERT_TRUE(write_identity(path, longer).has_value());
  ASSERT_TRUE(write_identity(path, sample()).has_value());
  EXPECT_EQ(read_identity(path).value(), sample());
}

TEST(IdentityFile, LooseModeIsTightenedOnLoad) {
  TempDir dir;
  const auto path = dir / "whoami";
  ASSERT_TRUE(write_identity(path, sample()).has_value());
  // 0644 lets group and others read, so the next load has to succeed and also repair the mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(read_identity(path).has_value());
  EXPECT_EQ(mode_of(path), 0600);
}

TEST(IdentityFile, PrivateDirectoryIsCreatedOrTightened) {
  TempDir dir;
  // None of the three levels exists yet, so the missing parents must be created as well.
  const auto fresh = dir / "a" / "b" / "whoami";
  const mode_t old = ::umask(0);
  auto made = create_private_directory(fresh);
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(mode_of(fresh), 0700);
  // The second call meets an existing directory and must bring 0755 back to 0700 instead of
  // accepting it as it is.
  ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_directory(fresh).has_value());
  EXPECT_EQ(mode_of(fresh), 0700);
  // A symlink in the directory's place is refused.
  std::filesystem::create_directory_symlink(fresh, dir / "link");
  EXPECT_FALSE(create_private_directory(dir / "link").has_value());
}

// One row of the table below. `make` puts the bad entry at the given path; the directory is passed
// too for cases that need a second file.
struct BadFile {
  const char* name;
  std::function<void(const std::filesystem::path&, const TempDir&)> make;
  Error expected;
};

TEST(IdentityFile, BadFilesAreRefusedWithTheirError) {
  const BadFile cases[] = {
      {"missing", [](const auto&, const auto&) {}, Error::PathDoesNotExist},
      {"empty", [](const auto& p, const auto&) { std::ofstream out(p); }, Error::Deserialize},
      {"empty object", [](const auto& p, const auto&) { std::ofstream(p) << "{}"; },
       Error::Deserialize},
      {"truncated",
       [](const auto& p, const auto&) {
         // The text breaks off inside a key, as a partly written file would.
         std::ofstream(p) << R"({"owner_id":"o","host_id":"h","access_tok)";
       },
       Error::Deserialize},
      {"token of wrong type",
       [](const auto& p, const auto&) {
         std::ofstream(p) << R"({"owner_id":"o","host_id":"h","access_token":5,)"
                             R"("refresh_token":"r","expires_in":1,"timestamp":[1,0]})";
       },
       Error::Deserialize},
      {"negative lifetime",
       [](const auto& p, const auto&) {
         std::ofstream(p) << R"({"owner_id":"o","host_id":"h","access_token":"a",)"
                             R"("refresh_token":"r","expires_in":-1,"timestamp":[1,0]})";
       },
       Error::Deserialize},
      {"invalid utf-8", [](const auto& p, const auto&) { std::ofstream(p) << "{\"\xff\"}"; },
       Error::Read},
      {"directory", [](const auto& p, const auto&) { std::filesystem::create_directory(p); },
       Error::Read},
      {"symlink to a good file",
       [](const auto& p, const TempDir& d) {
         // The target is a valid identity, so only the link can be the reason for refusal. This
         // ASSERT leaves just the lambda; the test itself goes on to the read.
         ASSERT_TRUE(write_identity(d / "real", sample()).has_value());
         std::filesystem::create_symlink(d / "real", p);
       },
       Error::Open},
      {"over the size cap",
       [](const auto& p, const auto&) {
         // One byte over the cap: 65536 bytes still pass the size check, and the next byte makes
         // 65537. Spaces are valid UTF-8, so without the cap the error would be Deserialize
         // instead of Read.
         std::ofstream(p) << std::string(kMaxIdentityFile + 1, ' ');
       },
       Error::Read},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message, since all the rows share the same assertions.
    SCOPED_TRACE(c.name);
    // A new directory for each row, so nothing made by one case can affect the next.
    TempDir dir;
    const auto path = dir / "whoami";
    c.make(path, dir);
    auto read = read_identity(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.expected);
  }
}

TEST(IdentityFile, WritingOverADirectoryFailsWithCreate) {
  TempDir dir;
  const auto path = dir / "whoami";
  std::filesystem::create_directory(path);
  auto written = write_identity(path, sample());
  ASSERT_FALSE(written.has_value());
  // Create, not Write, shows that the directory was noticed before a temporary file was made.
  EXPECT_EQ(written.error(), Error::Create);
}

TEST(IdentityFile, WritingReplacesASymlinkInsteadOfFollowingIt) {
  TempDir dir;
  const auto victim = dir.write("victim", "untouched");
  const auto path = dir / "whoami";
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(write_identity(path, sample()).has_value());
  // The rename swaps the directory entry, so the link is replaced and the file it pointed to keeps
  // its content.
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_identity(path).value(), sample());
}

TEST(IdentityFile, WritingIntoAMissingDirectoryFailsWithCreate) {
  TempDir dir;
  const auto sub = dir / "gone";
  std::filesystem::create_directory(sub);
  const auto path = sub / "whoami";
  // With the parent gone, the temporary file cannot be opened. The writer does not create
  // directories; that is the job of create_private_directory.
  std::filesystem::remove(sub);
  auto written = write_identity(path, sample());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), Error::Create);
}

TEST(IdentityFile, RemoveReportsMissingAndRemovesFile) {
  TempDir dir;
  const auto path = dir / "whoami";
  // Removing a file that is not there is an error with its own code, not a silent success.
  auto missing = remove_identity(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::PathDoesNotExist);
  ASSERT_TRUE(write_identity(path, sample()).has_value());
  ASSERT_TRUE(remove_identity(path).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(IdentityFile, PreEpochTimestampFailsToSerializeAndWritesNothing) {
  TempDir dir;
  const auto path = dir / "whoami";
  auto bad = sample();
  // Five seconds before the epoch has no valid form in the stored seconds and nanoseconds, so
  // serialization must fail.
  bad.timestamp = WhoAmI::Clock::time_point(std::chrono::seconds(-5));
  auto written = write_identity(path, bad);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), Error::Serialize);
  // Serialization precedes all file work, so a failed write must not leave a file at the path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Spells the texts out again instead of reading them from the table, so an accidental change of
// wording there fails here. A new enumerator needs a row in both places.
TEST(WhoAmIStorageErrorText, EveryVariant) {
  struct Case {
    Error error;
    std::string_view text;
  };
  const Case cases[] = {
      {Error::PathDoesNotExist, "The storage path does not exist."},
      {Error::Lock, "Unable to lock file."},
      {Error::Open, "Unable to open file."},
      {Error::Read, "Unable to read file."},
      {Error::Create, "Unable to create file."},
      {Error::Write, "Unable to write file."},
      {Error::Deserialize, "Failed to deserialize from JSON."},
      {Error::Serialize, "Failed to serialize into JSON."},
      {Error::Remove, "Unable to remove file."},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.error), c.text);
}

}  // namespace
}  // namespace zelkd::core::whoami::storage
