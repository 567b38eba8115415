/*
 * Builds the table and JSON text, decides whether a stream gets colours, and animates the spinner
 * from a thread of its own. The table is made in two passes: cells are collected and measured
 * first, then laid out, with colour codes added last so that they never count towards a width. The
 * spinner's thread and its destructor share done_ under mutex_; the destructor sets it, wakes the
 * thread and joins it, so the line is erased before the destructor returns.
 */
#include "cli/core/pretty/pretty.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace cli::core::pretty {
namespace {

using common::objects::blob::Blob;
using common::objects::blob::BlobStatus;

// Foreground colours of the 8-colour palette.
constexpr int kRed = 1;
constexpr int kGreen = 2;
constexpr int kYellow = 3;
constexpr int kBlue = 4;
constexpr int kCyan = 6;
constexpr int kWhite = 7;

int status_colour(BlobStatus status) {
  switch (status) {
    case BlobStatus::Unknown:
      return kBlue;
    case BlobStatus::Starting:
    case BlobStatus::Stopping:
      return kCyan;
    case BlobStatus::Started:
      return kGreen;
    case BlobStatus::Stopped:
      return kYellow;
    case BlobStatus::Failure:
      return kRed;
  }
  // Reached only by a value that none of the cases names; it is shown like Unknown.
  return kBlue;
}

// Code points, which is the display width for the names and paths a table shows.
std::size_t display_width(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "naïve" is 6 bytes but
  // counts 5.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct Cell {
  std::string text;
  // 0 is itself a palette colour (black), so "none" has to be negative.
  int colour = -1;  // none
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // a closed terminal: the spinner is only decoration
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool colour_enabled(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as not set.
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

std::string blobs_table(const std::vector<Blob>& blobs, bool colour) {
  // The header is an ordinary row, so it takes part in the measuring and an empty list still
  // prints a framed header.
  std::vector<std::array<Cell, 4>> rows;
  rows.push_back(
      {Cell{"ID", kWhite}, Cell{"Name", kWhite}, Cell{"Object", kWhite}, Cell{"Status", kWhite}});
  for (const auto& blob : blobs) {
    rows.push_back({Cell{blob.id}, Cell{blob.name}, Cell{blob.object},
                    Cell{std::string(to_string(blob.status)), status_colour(blob.status)}});
  }
  std::array<std::size_t, 4> widths{};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], display_width(row[i].text));
  }
  std::string separator = "+";
  // The 2 covers the blank on either side of a cell: a width of 2 gives four dashes.
  for (auto w : widths) separator += std::string(w + 2, '-') + "+";
  separator += "\n";

  std::string out = "\n" + separator;
  for (const auto& row : rows) {
    out += "|";
    for (std::size_t i = 0; i < row.size(); ++i) {
      const Cell& cell = row[i];
      // Cannot wrap below zero, because the column width is the maximum over these same cells.
      const std::string pad(widths[i] - display_width(cell.text), ' ');
      out += " ";
      if (colour && cell.colour >= 0) {
        // "3" plus the palette number forms the foreground code, so green (2) gives 32. The reset
        // comes before the padding, which stays uncoloured.
        out += "\x1b[3" + std::to_string(cell.colour) + "m" + cell.text + "\x1b[0m";
      } else {
        out += cell.text;
      }
      out += pad + " |";
    }
    out += "\n" + separator;
  }
  return out + "\n";
}

std::string json_object(const nlohmann::json& value) {
  // The replace handler matters: the library's default one throws on invalid UTF-8.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Spinner::Spinner(std::string text, int fd, std::chrono::milliseconds delay,
                 std::chrono::milliseconds interval)
    : text_(std::move(text)), fd_(fd), delay_(delay), interval_(interval) {
  // Without a terminal no thread starts, and the destructor then finds nothing to join.
  if (::isatty(fd_) == 1) thread_ = std::thread([this] { run(); });
}

Spinner::~Spinner() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the thread's check of
    // done_ and its going to sleep, where it would be lost.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Spinner::run() {
  static constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                               "⠴", "⠦", "⠧", "⠇", "⠏"};
  std::unique_lock lock(mutex_);
  // Woken before the delay is over, it leaves without having drawn, so there is nothing to erase.
  if (wake_.wait_for(lock, delay_, [this] { return done_; })) return;
  std::size_t frame = 0;
  do {
    // The lock is held while drawing and released only while waiting, so the destructor cannot set
    // done_ in the middle of a frame.
    write_all(fd_, "\r" + std::string(kFrames[frame++ % kFrames.size()]) + " " + text_);
  } while (!wake_.wait_for(lock, interval_, [this] { return done_; }));
  // Carriage return and erase the line, so the command's own output starts clean.
  write_all(fd_, "\r\x1b[2K");
}

}  // namespace cli::core::pretty
