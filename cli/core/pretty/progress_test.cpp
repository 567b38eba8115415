/*
 * Pins down the exact text of byte sizes and progress lines with tables of inputs and wanted
 * output, then checks that a bar given a pipe writes nothing to it. The rendering tests pass the
 * elapsed time in, so their results don't depend on a clock.
 */
#include "cli/core/pretty/progress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace cli::core::pretty {

struct ProgressBarTestPeer {
  static bool enabled(const ProgressBar& bar) { return bar.enabled_; }
};

namespace {

using std::chrono::seconds;

TEST(ProgressTest, BytesScaleByPowersOf1024) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},        {1023, "1023 B"},          {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {20ull << 20, "20.0 MiB"}, {5ull << 30, "5.0 GiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(format_bytes(bytes), want) << bytes;
}

TEST(ProgressTest, FramesShowAmountRateAndTimeLeft) {
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    seconds elapsed;
    const char* unit;
    const char* want;
  };
  // The first row fills 10 of 30 cells, because 35% comes to 10.5 and a partly filled cell is not
  // drawn; the 13 MiB left at 3.5 MiB/s take about 3.7 s, shown as 0:04. The last row has 7199 s
  // left, so its time needs an hours field.
  const Case cases[] = {
      {7ull << 20, 20ull << 20, seconds(2), "B",
       "Downloading [##########--------------------]  35.0% • 7.0 MiB/20.0 MiB • 3.5 MiB/s • ETA "
       "0:04"},
      {0, 100, seconds(0), "B",
       "Downloading [------------------------------]   0.0% • 0 B/100 B • -- • ETA --"},
      {100, 100, seconds(1), "B",
       "Downloading [##############################] 100.0% • 100 B/100 B • 100 B/s • ETA 0:00"},
      // More than announced never draws past the end of the bar.
      {300, 100, seconds(1), "B",
       "Downloading [##############################] 100.0% • 300 B/100 B • 300 B/s • ETA 0:00"},
      {0, 0, seconds(1), "B",
       "Downloading [##############################] 100.0% • 0 B/0 B • -- • ETA 0:00"},
      {3 << 10, std::nullopt, seconds(3), "B", "Downloading • 3.0 KiB • 1.0 KiB/s"},
      {12, std::nullopt, seconds(4), "Files", "Downloading • 12 Files • 3 Files/s"},
      {1, 7200, seconds(1), "B",
       "Downloading [------------------------------]   0.0% • 1 B/7.0 KiB • 1 B/s • ETA 1:59:59"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_progress("Downloading", c.done, c.total, c.elapsed, c.unit), c.want) << c.want;
}

TEST(ProgressTest, NothingIsDrawnWhenTheStreamIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressBar bar("Downloading", 10, "B", fds[1]);
    EXPECT_FALSE(ProgressBarTestPeer::enabled(bar));
    bar.set(5);
    bar.finish();
  }
  ::close(fds[1]);
  char c;
  // Zero means end of stream, reached only with the write end closed and the pipe empty; a single
  // drawn byte would make this 1.
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace cli::core::pretty
