#pragma once
// The client's terminal output: the BLOB table, pretty JSON, the colour decision and a spinner
// that shows on standard error while a command waits longer than a moment. The printers build
// text; the caller writes it, so tests see exactly what a user would.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/objects/blob/blob.hpp"

namespace cli::core::pretty {

// Colours only on a terminal, and never when NO_COLOR is set to a non-empty text or TERM is
// "dumb".
bool colour_enabled(int fd);

// An empty line, the table (header "ID", "Name", "Object", "Status"; one row per BLOB in order;
// "+---+" separators around and between rows; header white, status by state), an empty line.
std::string blobs_table(const std::vector<common::objects::blob::Blob>& blobs, bool colour);

// Two-space indented JSON with members in ascending key order, then a line end. Text that is not
// UTF-8 is shown with replacement characters rather than failing.
std::string json_object(const nlohmann::json& value);

// Draws "⠋ <text>" frames on `fd` after `delay`, every `interval`, until destroyed, and then erases
// its line. Draws nothing when `fd` is not a terminal.
class Spinner {
 public:
  explicit Spinner(std::string text, int fd = 2,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(250),
                   std::chrono::milliseconds interval = std::chrono::milliseconds(80));
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  void run();

  std::string text_;
  int fd_;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace cli::core::pretty
