/*
 * Formats the state of a transfer as one line and redraws that line in place on a terminal.
 * render_progress depends on its arguments alone, elapsed time included, while ProgressBar
 * supplies the latest amount and the time since its construction. set() records the amount but
 * limits how often it draws; finish() draws once more whatever the limit, so the last recorded
 * amount is shown. The destructor calls finish(), which ends the line even when the caller leaves
 * early.
 */
#include "cli/core/pretty/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cli::core::pretty {
namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

void write_all_to_fd(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal can interrupt the write before any byte is out; that is no failure, so the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a progress line is never worth failing the command over
    done += static_cast<std::size_t>(n);
  }
}

std::string format_count(std::uint64_t n, const std::string& unit) {
  return unit == "B" ? format_bytes(n) : std::to_string(n) + " " + unit;
}

std::string format_eta(double seconds) {
  // Adding a half before the cast rounds to the nearest second: 3.71 becomes 4 and prints as
  // "0:04". From an hour on, hours are added, so 3725 prints as "1:02:05".
  const auto s = static_cast<std::uint64_t>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition stops at EiB and keeps the index inside the table. For 1572864 bytes the
  // value starts at 1536 KiB and is divided once more, giving "1.5 MiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string render_progress(const std::string& label, std::uint64_t done,
                            std::optional<std::uint64_t> total, std::chrono::nanoseconds elapsed,
                            const std::string& unit) {
  std::string line = label;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // With no time elapsed the rate stays 0, which later prints as "--" and avoids a division by
  // zero.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  if (total) {
    // A total of 0 counts as complete instead of dividing by it. The cap at 1 keeps the count of
    // dashes below from going negative when more arrives than was announced.
    const double fraction =
        *total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(*total));
    // Truncates, so a cell fills only once it is fully earned: 7 of 20 MiB is 0.35, times 30 is
    // 10.5, giving 10 '#' and 20 '-'.
    const int filled = static_cast<int>(fraction * kBarWidth);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%5.1f%%", fraction * 100.0);
    line += " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " + pct;
    line += " • " + format_count(done, unit) + "/" + format_count(*total, unit);
  } else {
    line += " • " + format_count(done, unit);
  }
  line += " • " + (rate > 0 ? format_count(static_cast<std::uint64_t>(rate), unit) + "/s" : "--");
  if (total) {
    // The amounts are unsigned, so subtracting a larger done would wrap to a huge remainder.
    const std::uint64_t left = *total > done ? *total - done : 0;
    // Nothing left reads "0:00" even without a rate. Otherwise 13 MiB at 3.5 MiB/s is about 3.7 s,
    // shown as "0:04".
    line += " • ETA " + (left == 0 ? format_eta(0) : rate > 0 ? format_eta(left / rate) : "--");
  }
  return line;
}

ProgressBar::ProgressBar(std::string label, std::optional<std::uint64_t> total, std::string unit,
                         int fd)
    : label_(std::move(label)),
      total_(total),
      unit_(std::move(unit)),
      fd_(fd),
      enabled_(::isatty(fd) == 1),
      start_(Clock::now()) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::set(std::uint64_t done) {
  // Stored before the early returns, so an update too soon to be drawn still reaches finish().
  done_ = done;
  if (!enabled_ || finished_) return;
  const auto now = Clock::now();
  if (now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  draw();
}

void ProgressBar::finish() {
  if (finished_) return;
  // Set before drawing and checked on entry, so the destructor adds no second line after an
  // explicit call.
  finished_ = true;
  if (!enabled_) return;
  draw();
  write_all_to_fd(fd_, "\n");
}

void ProgressBar::draw() {
  // The old line is erased first because the new one may be shorter and would leave its tail
  // behind.
  write_all_to_fd(
      fd_, "\r\x1b[2K" + render_progress(label_, done_, total_, Clock::now() - start_, unit_));
}

}  // namespace cli::core::pretty
