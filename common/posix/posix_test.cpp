/*
 * Runs the descriptor, write, directory-walk, open, read and quoting helpers against real pipes
 * and temporary directories, so the errors checked are the ones the kernel gives. Most tests build
 * their own fixture, call a helper and compare the result or its error with a portable `std::errc`
 * value. Tables of cases cover the helpers with many outcomes, one row an outcome. An ASSERT
 * guards each step that later lines depend on, such as an open descriptor or a result about to be
 * unwrapped.
 */
#include "common/posix/posix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace common::posix {
namespace {

namespace fs = std::filesystem;

TEST(UniqueFd, ClosesOnceAndHandsOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    UniqueFd moved = std::move(write_end);
    EXPECT_FALSE(write_end);
    ASSERT_TRUE(moved.close());
    EXPECT_FALSE(moved) << "closed means held no more";
    EXPECT_TRUE(moved.close()) << "a second close is a no-op, never a close of a reused number";
    // The write end is closed: the reader sees end of file.
    char c;
    // A read gives 0 only once no write descriptor is left open; were one still open, this read
    // would block and the test would hang rather than fail.
    EXPECT_EQ(::read(read_end.get(), &c, 1), 0);
    // From here the raw number has no owner, so the test closes it by hand.
    const int raw = read_end.release();
    EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "release leaves the descriptor open";
    ::close(raw);
  }
}

TEST(WriteAll, WritesEverythingAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  // More than a pipe's default 64 KiB would block: stay below, in several writes' worth.
  std::string text(60000, 'x');
  // A changing letter at every 97th byte (offset 0 gets 'a', offset 97 gets 't', as 97 % 26 is 19)
  // lets the comparison notice a piece written twice or out of order, which a run of equal bytes
  // would hide.
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_all(w.get(), text));
  std::string got(text.size(), '\0');
  std::size_t have = 0;
  // A pipe read may return less than was asked for, so the pieces are gathered until the full
  // length is there; end of file or an error fails the assertion instead of looping.
  while (have < got.size()) {
    const ssize_t n = ::read(r.get(), got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, text);

  // With the only reader gone, the next write raises SIGPIPE, which by default ends the process;
  // once the signal is ignored, the write fails with EPIPE and the error can be checked.
  ASSERT_TRUE(r.close());
  ::signal(SIGPIPE, SIG_IGN);
  auto broken = write_all(w.get(), std::string_view("gone"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), std::errc::broken_pipe);
  auto bad = write_all(-1, std::string_view("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::errc::bad_file_descriptor);
}

TEST(ErrnoText, NamesTheCauseAndItsNumber) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(errno_code(EACCES)), "Permission denied (os error 13)");
  // Set by hand, so no call that may change errno can come between this line and `last_error`.
  errno = ENOTDIR;
  EXPECT_EQ(last_error(), std::errc::not_a_directory);
}

TEST(ForEachEntry, ListsEveryNameAndStopsWhenAsked) {
  zelk::test::TempDir dir;
  for (const char* name : {"a", "b.txt", ".hidden"}) dir.write(name, "x");
  fs::create_directory(dir.path() / "sub");
  // The target does not exist: the walk has to list the link by its own name without resolving it.
  fs::create_symlink("/nowhere", dir.path() / "dangling");

  std::vector<std::string> names;
  ASSERT_TRUE(for_each_entry(dir.path(), [&](std::string_view n) {
    names.emplace_back(n);
    return true;
  }));
  // The file system picks the listing order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b.txt", "dangling", "sub"}));

  int seen = 0;
  // The first visit counts 1 and goes on, the second counts 2 and answers false. Stopping early is
  // still a success.
  ASSERT_TRUE(for_each_entry(dir.path(), [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);

  // By descriptor: the caller's descriptor stays usable for a second walk.
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (int round = 0; round < 2; ++round) {
    int count = 0;
    // The second round finds 5 names again only if the walk starts from the beginning; reading on
    // from where the first round ended would count 0.
    ASSERT_TRUE(for_each_entry(fd.get(), [&](std::string_view) { return ++count, true; }));
    EXPECT_EQ(count, 5) << "round " << round;
  }

  struct Case {
    fs::path path;
    std::errc code;
  };
  for (const auto& c : {Case{dir.path() / "missing", std::errc::no_such_file_or_directory},
                        Case{dir.path() / "a", std::errc::not_a_directory}}) {
    auto r = for_each_entry(c.path, [](std::string_view) { return true; });
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.code) << c.path;
  }
  // Made only now, because the walks above expect exactly five entries.
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link_to_sub");
  auto through_link =
      for_each_entry(dir.path() / "link_to_sub", [](std::string_view) { return true; });
  EXPECT_FALSE(through_link) << "a link at the last component is not followed";
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesBelowTheDirectoryWithinTheCap) {
  zelk::test::TempDir dir;
  zelk::test::TempDir outside;
  dir.write("ZELK", "[info]\n");
  fs::create_directory(dir.path() / "obj");
  dir.write("obj/prog.o", std::string(100, 'p'));
  // One byte over the cap of 4096 used below, the smallest size that must be refused.
  dir.write("big", std::string(4097, 'b'));
  outside.write("secret", "root only");
  // No writer ever opens this FIFO, so a plain blocking open for reading would wait for ever.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside.path() / "secret", dir.path() / "out_abs");
  fs::create_symlink("../" + outside.path().filename().string() + "/secret",
                     dir.path() / "out_rel");
  fs::create_symlink("obj/prog.o", dir.path() / "in_link");
  fs::create_directory(dir.path() / "adir");

  UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  using K = ReadFileErrorKind;
  // `content` counts only when `ok` is true; `kind`, `code` and `text` count only when it is
  // false, so the successful rows hold fillers there.
  struct Case {
    const char* name;
    bool ok;
    std::string content;
    K kind;
    std::errc code;
    std::string text;  // what the refusal says after "<path>: "
  };
  // "in_link" is followed because its target stays below the directory. "../escape" names nothing
  // that was created, yet it is Outside rather than missing: the path is refused at the ".." step,
  // before the name is looked up.
  const Case cases[] = {
      {"ZELK", true, "[info]\n", K::Io, {}, ""},
      {"obj/prog.o", true, std::string(100, 'p'), K::Io, {}, ""},
      {"in_link", true, std::string(100, 'p'), K::Io, {}, ""},
      {"fifo", false, "", K::NotRegular, std::errc::invalid_argument, "it is not a regular file"},
      {"adir", false, "", K::NotRegular, std::errc::invalid_argument, "it is not a regular file"},
      {"big", false, "", K::TooLarge, std::errc::file_too_large, "it is larger than 4096 bytes"},
      {"out_abs", false, "", K::Outside, std::errc::cross_device_link,
       "it links outside its directory"},
      {"out_rel", false, "", K::Outside, std::errc::cross_device_link,
       "it links outside its directory"},
      {"../escape", false, "", K::Outside, std::errc::cross_device_link,
       "it links outside its directory"},
      {"missing", false, "", K::Io, std::errc::no_such_file_or_directory,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file(root.get(), c.name, 4096);
    // Stops at a mismatch, since the branches below unwrap the value or the error without checking
    // again.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.content) << c.name;
    } else {
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
      EXPECT_EQ(got.error().code(), c.code) << c.name;
      EXPECT_EQ(got.error().display(), c.text) << c.name;
    }
  }
  auto big = read_regular_file(root.get(), "big", 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().size(), 4097u);
}

TEST(OpenAt, NoSymlinksRefusesALinkAnywhereOnTheWay) {
  zelk::test::TempDir dir;
  fs::create_directories(dir.path() / "a/b");
  dir.write("a/b/f", "x");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "l");
  UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  EXPECT_TRUE(open_at(root.get(), "a/b/f", O_RDONLY, RESOLVE_NO_SYMLINKS));
  // The link is the first component and its target lies inside the directory, so neither a check
  // of the last component alone nor RESOLVE_BENEATH would refuse it.
  auto linked = open_at(root.get(), "l/b/f", O_RDONLY, RESOLVE_NO_SYMLINKS);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
}

TEST(DebugQuote, EscapesWhatWouldBreakTheQuotes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"/pkgs/probe", "\"/pkgs/probe\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed\ttab", "\"line\\nfeed\\ttab\""},
      {std::string_view("\x01z", 2), "\"\\u{1}z\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace common::posix
