#pragma once
// The progress line of a long transfer on a terminal: what is being done, a bar when the total is
// known, the amount so far, the rate and the time left. Nothing is drawn when the stream is not a
// terminal, so redirected output stays clean.
//
//   ProgressBar bar("Downloading", total);
//   bar.set(received);   // redraws at most ten times a second
//   bar.finish();        // last frame and the line's end

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cli::core::pretty {

// "1023 B", "1.5 KiB", "20.0 MiB": byte counts scaled by 1024.
std::string format_bytes(std::uint64_t bytes);

// One frame: "Downloading [#######-------------]  35.0% • 7.0 MiB/20.0 MiB • 3.5 MiB/s • ETA 0:04".
// Without a total there is no bar, percentage or ETA; `unit` "B" shows bytes, anything else a
// plain count with that unit ("12 Files"). The rate and ETA read "--" until time has passed.
std::string render_progress(const std::string& label, std::uint64_t done,
                            std::optional<std::uint64_t> total, std::chrono::nanoseconds elapsed,
                            const std::string& unit = "B");

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // Draws on `fd` only when it is a terminal.
  ProgressBar(std::string label, std::optional<std::uint64_t> total, std::string unit = "B",
              int fd = 2);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void set(std::uint64_t done);
  // Draws the last frame and ends its line; further calls do nothing.
  void finish();

 private:
  friend struct ProgressBarTestPeer;
  void draw();

  std::string label_;
  std::optional<std::uint64_t> total_;
  std::string unit_;
  int fd_;
  bool enabled_;
  bool finished_ = false;
  std::uint64_t done_ = 0;
  Clock::time_point start_;
  Clock::time_point last_draw_{};
};

}  // namespace cli::core::pretty
