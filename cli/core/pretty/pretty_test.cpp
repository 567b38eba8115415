/*
 * Compares whole output strings for the table and the JSON, so that a change in spacing, order or
 * escapes shows. The colour and spinner tests open a pseudo-terminal, because the code under test
 * asks isatty() and stays plain or silent elsewhere; a pipe serves as the opposite case. What the
 * spinner writes to the slave side is read back from the master side.
 */
#include "cli/core/pretty/pretty.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace cli::core::pretty {
namespace {

using common::objects::blob::Blob;
using common::objects::blob::BlobStatus;

// Fills just the four fields that the table shows.
Blob blob(std::string id, std::string name, std::string object, BlobStatus status) {
  Blob b;
  b.id = std::move(id);
  b.name = std::move(name);
  b.object = std::move(object);
  b.status = status;
  return b;
}

TEST(BlobsTable, LaysOutColumnsByTheirWidestCell) {
  struct Case {
    std::string name;
    std::vector<Blob> blobs;
    bool colour;
    std::string expected;
  };
  // The second case has "naïve" and "probe" in one column: both are 5 wide, although "naïve" has 6
  // bytes, so counting bytes would shift the border. In the coloured case "Status" is 6 wide in a
  // column of 7, and its one padding blank stands after the reset code.
  const std::vector<Case> cases = {
      {"empty list",
       {},
       false,
       "\n"
       "+----+------+--------+--------+\n"
       "| ID | Name | Object | Status |\n"
       "+----+------+--------+--------+\n"
       "\n"},
      {"rows in order, wide cells widen their column",
       {blob("happy_fox", "probe", "/p/probe.o", BlobStatus::Started),
        blob("b", "naïve", "o", BlobStatus::Failure)},
       false,
       "\n"
       "+-----------+-------+------------+---------+\n"
       "| ID        | Name  | Object     | Status  |\n"
       "+-----------+-------+------------+---------+\n"
       "| happy_fox | probe | /p/probe.o | Started |\n"
       "+-----------+-------+------------+---------+\n"
       "| b         | naïve | o          | Failure |\n"
       "+-----------+-------+------------+---------+\n"
       "\n"},
      {"colours on the header and the status only",
       {blob("i", "n", "o", BlobStatus::Stopped)},
       true,
       "\n"
       "+----+------+--------+---------+\n"
       "| \x1b[37mID\x1b[0m | \x1b[37mName\x1b[0m | \x1b[37mObject\x1b[0m | "
       "\x1b[37mStatus\x1b[0m  |\n"
       "+----+------+--------+---------+\n"
       "| i  | n    | o      | \x1b[33mStopped\x1b[0m |\n"
       "+----+------+--------+---------+\n"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(blobs_table(c.blobs, c.colour), c.expected) << c.name;
}

TEST(BlobsTable, EachStatusHasItsColour) {
  const std::vector<std::pair<BlobStatus, std::string>> cases = {
      {BlobStatus::Unknown, "\x1b[34mUnknown"}, {BlobStatus::Starting, "\x1b[36mStarting"},
      {BlobStatus::Started, "\x1b[32mStarted"}, {BlobStatus::Stopping, "\x1b[36mStopping"},
      {BlobStatus::Stopped, "\x1b[33mStopped"}, {BlobStatus::Failure, "\x1b[31mFailure"},
  };
  for (const auto& [status, expected] : cases) {
    const auto text = blobs_table({blob("i", "n", "o", status)}, true);
    // Looking for the reset directly after the name checks that the colour ends with the text.
    EXPECT_NE(text.find(expected + "\x1b[0m"), std::string::npos) << text;
  }
}

TEST(JsonObject, SortsMembersAndIndentsByTwo) {
  struct Case {
    std::string name;
    nlohmann::json value;
    std::string expected;
  };
  // The parsed input lists "name" before "id", yet the output has "id" first, because
  // nlohmann::json keeps object members sorted by key. The byte 0xFF can never occur in UTF-8 and
  // comes out as U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"null", nullptr, "null\n"},
      {"members sorted", nlohmann::json::parse(R"({"name":"n","id":"i","maps":{}})"),
       "{\n  \"id\": \"i\",\n  \"maps\": {},\n  \"name\": \"n\"\n}\n"},
      {"nested and escaped", nlohmann::json::parse(R"({"a":[1,2.5,true],"b":"q\"\n\u0001"})"),
       "{\n  \"a\": [\n    1,\n    2.5,\n    true\n  ],\n  \"b\": \"q\\\"\\n\\u0001\"\n}\n"},
      {"empty array", nlohmann::json::array(), "[]\n"},
      {"text that is not UTF-8", nlohmann::json(std::string("a\xff")), "\"a\xEF\xBF\xBD\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_object(c.value), c.expected) << c.name;
}

// The environment belongs to the whole process, so the steps build on each other and their order
// matters. NO_COLOR is still set but empty at the "dumb" check, which shows that TERM alone turns
// colours off.
TEST(ColourEnabled, OnlyOnATerminalWithoutNoColor) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::setenv("TERM", "xterm", 1);
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_enabled(slave));
  EXPECT_FALSE(colour_enabled(pipe_fds[1]));
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_enabled(slave));
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_enabled(slave));
  ::setenv("TERM", "dumb", 1);
  EXPECT_FALSE(colour_enabled(slave));
  ::unsetenv("NO_COLOR");
  for (int fd : {master, slave, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

// Reads until end of file or an error. The writing end must be closed first, or the last read
// would block; on Linux a pseudo-terminal's master then reports an error instead of end of file,
// and that ends the loop as well.
std::string drain(int fd) {
  std::string out;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

TEST(Spinner, DrawsOnATerminalOnlyAfterItsDelayAndErasesItsLine) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    // A wait that ends long before the delay draws nothing.
    Spinner quick("Waiting", slave, std::chrono::hours(1));
  }
  std::string out;
  {
    // With no delay the first frame is due at once, and 1 ms between frames keeps the test short.
    Spinner slow("Waiting", slave, std::chrono::milliseconds(0), std::chrono::milliseconds(1));
    // Wait for the first frame itself, not for a time.
    pollfd p{master, POLLIN, 0};
    // The 30 s are only a ceiling for a stuck spinner; poll returns as soon as a frame arrives.
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    char chunk[256];
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    // The block ends after this, and the spinner's destructor writes the erase sequence while the
    // slave is still open.
    out.assign(chunk, static_cast<std::size_t>(n));
  }
  ::close(slave);
  out += drain(master);
  ::close(master);
  // Output must begin with this spinner's first frame, which also proves that the quick one before
  // it left nothing on the same terminal.
  EXPECT_TRUE(out.starts_with("\r⠋ Waiting")) << out;
  EXPECT_TRUE(out.ends_with("\r\x1b[2K")) << out;

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    Spinner on_pipe("Waiting", pipe_fds[1], std::chrono::milliseconds(0));
    // Gives a thread started by mistake time to write; with no delay its frame would be in the
    // pipe by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(pipe_fds[1]);
  EXPECT_EQ(drain(pipe_fds[0]), "");
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace cli::core::pretty
