#include "cli/commands/trace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace cli::commands {
namespace {

using zelk::test::TempDir;

// A path read back through the descriptor tells which of the paths was opened.
std::string read_all(int fd) {
  std::string out;
  char chunk[64];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

TEST(OpenTracePipe, TakesTheFirstPathThatExistsAndNamesEveryPathTried) {
  TempDir dir("zelk-cli-trace-pipe");
  const std::string first = (dir / "debug/trace_pipe").string();
  const std::string second = (dir / "tracing/trace_pipe").string();
  // Root opens any file whatever its mode; a path through a regular file fails with ENOTDIR.
  dir.write("plain", "");
  const std::string through_a_file = (dir / "plain/trace_pipe").string();

  struct Case {
    std::string name;
    std::vector<std::string> present;  // written with their own path as content
    std::vector<std::string_view> paths;
    std::string read;   // what the opened pipe holds, when it opens
    std::string error;  // the whole error text otherwise
  };
  const std::vector<Case> cases = {
      {"the first path", {first, second}, {first, second}, first, ""},
      {"the second when the first is missing", {second}, {first, second}, second, ""},
      {"neither",
       {},
       {first, second},
       "",
       "IO operation failed: No such file or directory (tried " + first + ", " + second + ")"},
      {"a failure other than a missing path stops there",
       {second},
       {through_a_file, second},
       "",
       "IO operation failed: Not a directory (tried " + through_a_file + ")"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "debug");
    std::filesystem::remove_all(dir / "tracing");
    for (const auto& path : c.present)
      dir.write(std::filesystem::path(path).lexically_relative(dir.path()), path);
    auto opened = open_trace_pipe(c.paths);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().display();
      EXPECT_EQ(read_all(opened->get()), c.read) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().display(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace cli::commands
