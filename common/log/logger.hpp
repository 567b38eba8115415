#pragma once
// Logging: one named logger per module target ("zelkd::core::blobs::manager"), all writing through
// one shared sink to standard error. Tests install a CaptureSink to assert on what was logged.

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace common::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger for a module target, created on first use. Safe to call from any thread.
Logger get(std::string_view target);

// Program start-up: reads per-target levels from SPDLOG_LEVEL first, then sets the overall level
// (targets named in SPDLOG_LEVEL keep their own level).
void init(spdlog::level::level_enum level);

struct CapturedLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Records every line logged while it is installed (all targets, trace level and up).
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedLine> lines() const;
  // Lines of one target, in order.
  std::vector<CapturedLine> lines(std::string_view target) const;
  bool contains(std::string_view fragment) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace common::log
