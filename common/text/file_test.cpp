/*
 * Runs read_utf8_file on real files in a temporary directory and checks the joined content, the
 * empty file, and the kind, OS code and text of each failure.
 */
#include "common/text/file.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace common::text {
namespace {

TEST(ReadUtf8File, ReturnsTheWholeContent) {
  zelk::test::TempDir dir;
  // Larger than one read, so the pieces must be joined in order.
  std::string big;
  // At least 20000 bytes take three or more reads of 8192. The counter makes each line different,
  // so a lost or swapped piece would show.
  for (int i = 0; big.size() < 20000; ++i) big += std::to_string(i) + " caf\xC3\xA9\n";
  auto read = read_utf8_file(dir.write("big.txt", big));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, big);

  auto empty = read_utf8_file(dir.write("empty.txt", ""));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "");
}

TEST(ReadUtf8File, ErrorsKeepTheirCauseAndText) {
  zelk::test::TempDir dir;
  // The missing file fails in open, while the directory opens read-only and fails in read, so both
  // Io paths run. The last case puts a lone lead byte at index 9000, past the first read.
  struct Case {
    const char* name;
    std::filesystem::path path;
    FileError::Kind kind;
    std::errc code;
    std::string message;
  } cases[] = {
      {"missing", dir / "absent", FileError::Kind::Io, std::errc::no_such_file_or_directory,
       "No such file or directory (os error 2)"},
      {"directory", dir.path(), FileError::Kind::Io, std::errc::is_a_directory,
       "Is a directory (os error 21)"},
      {"latin-1", dir.write("latin1.txt", "caf\xE9\n"), FileError::Kind::NotUtf8,
       std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"},
      {"fault in the last byte", dir.write("cut.txt", std::string(9000, 'a') + "\xC3"),
       FileError::Kind::NotUtf8, std::errc::illegal_byte_sequence,
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto read = read_utf8_file(c.path);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name;
    // Comparing with std::errc goes through the generic error condition, so a system-category code
    // still matches.
    EXPECT_TRUE(read.error().os_error() == c.code)
        << c.name << ": " << read.error().os_error().message();
    EXPECT_EQ(read.error().display(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace common::text
