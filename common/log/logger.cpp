#include "common/log/logger.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace common::log {
namespace {

// Every logger writes through this one sink, so a test sink added here sees all targets. Lines
// on standard error keep the library's default layout, "[2026-12-13 20:16:04.829] [target]
// [info] text" in local time, which scripts/format-records reads: each logger, when registered,
// gives its sinks the registry's formatter.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static const auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return dist;
  }();
  return sink;
}

std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Logger get(std::string_view target) {
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(creation_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  // initialize_logger applies the global level and any level SPDLOG_LEVEL gave this name.
  spdlog::initialize_logger(logger);
  return logger;
}

void init(spdlog::level::level_enum level) {
  spdlog::set_level(level);
  // Loading the environment after the global level lets per-target settings win over it, and
  // "SPDLOG_LEVEL=warn" alone still lowers or raises everything.
  spdlog::cfg::load_env_levels();
  if (const char* env = std::getenv("SPDLOG_LEVEL"); env == nullptr || *env == '\0') {
    spdlog::set_level(level);
  }
}

class CaptureSink::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Looks at the lines in place, under the sink's lock: a test that polls for a line while the
  // code under test logs many (every level is captured) copied them all at each look, and under a
  // sanitizer that copying took most of the CPU the test had.
  template <class Visit>
  void visit(Visit visit) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (!visit(line)) return;
    }
  }
  void clear_lines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

CaptureSink::CaptureSink() : sink_(std::make_shared<Sink>()), previous_level_(spdlog::get_level()) {
  shared_sink()->add_sink(sink_);
  spdlog::set_level(spdlog::level::trace);
}

CaptureSink::~CaptureSink() {
  shared_sink()->remove_sink(sink_);
  spdlog::set_level(previous_level_);
}

std::vector<CapturedLine> CaptureSink::lines() const { return sink_->snapshot(); }

std::vector<CapturedLine> CaptureSink::lines(std::string_view target) const {
  std::vector<CapturedLine> out;
  sink_->visit([&](const CapturedLine& line) {
    if (line.target == target) out.push_back(line);
    return true;
  });
  return out;
}

bool CaptureSink::contains(std::string_view fragment) const {
  bool found = false;
  sink_->visit([&](const CapturedLine& line) {
    found = line.message.find(fragment) != std::string::npos;
    return !found;
  });
  return found;
}

void CaptureSink::clear() { sink_->clear_lines(); }

}  // namespace common::log
