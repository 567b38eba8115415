#pragma once
// Test objects shared by the tests of cron and of the workers manager: what a test object is told
// to do, what it did, the steps both kinds take, and the log lines a test looks for in order.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "common/traits/error.hpp"

namespace zelkd::core::task_index::testing {

using namespace std::chrono_literals;

class TextError : public common::traits::Error {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }
  std::string debug() const override { return "TextError(" + text_ + ")"; }

 private:
  std::string text_;
};

// What a test object did, shared with the test (the object itself belongs to the index).
struct Record {
  std::atomic<int> inits{0};
  std::atomic<int> runs{0};
  std::atomic<int> destroys{0};
  std::atomic<bool> in_run{false};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> starts;

  std::vector<std::chrono::steady_clock::time_point> run_starts() {
    std::lock_guard lock(mutex);
    return starts;
  }
};

// What a test object is told to do. `period`, `run_time` and `kill_after` concern periodic jobs,
// `fail_exec` one-shot workers. An empty id stands for the id each test file uses by default.
struct Spec {
  std::string id;
  common::sync::Duration period = 1h;
  common::sync::Duration run_time = 0ms;
  int kill_after = 0;  // a job answers Kill on this run (1-based); 0: never
  bool fail_init = false;
  bool fail_exec = false;
  bool fail_destroy = false;
  common::sync::Duration init_time = 0ms;
  bool park_in_run = false;               // wait in the run until aborted
  common::sync::Duration deaf_run = 0ms;  // spend this deaf to aborts
};

// The steps of a test object as its spec tells them, counted in its record. Copyable, so that a
// worker type holding it can be moved into its box.
class Steps {
 public:
  Steps(Spec spec, std::shared_ptr<Record> record)
      : spec_(std::move(spec)),
        record_(std::move(record)),
        never_(std::make_shared<common::sync::Notify>()) {}

  const Spec& spec() const { return spec_; }

  // Whether the set-up succeeds.
  boost::asio::awaitable<bool> init() const {
    record_->inits++;
    if (spec_.init_time > 0ms) co_await common::sync::sleep(spec_.init_time);
    co_return !spec_.fail_init;
  }

  // Whether the tear-down succeeds.
  bool destroy() const {
    record_->destroys++;
    return !spec_.fail_destroy;
  }

  // One run; answers its number, counted from 1.
  boost::asio::awaitable<int> run() const {
    {
      std::lock_guard lock(record_->mutex);
      record_->starts.push_back(std::chrono::steady_clock::now());
    }
    const int run = ++record_->runs;
    record_->in_run = true;
    if (spec_.park_in_run) co_await never_->notified();
    if (spec_.deaf_run > 0ms) co_await common::sync::testing::deaf_to_aborts(spec_.deaf_run);
    if (spec_.run_time > 0ms) co_await common::sync::sleep(spec_.run_time);
    record_->in_run = false;
    co_return run;
  }

 private:
  Spec spec_;
  std::shared_ptr<Record> record_;
  std::shared_ptr<common::sync::Notify> never_;
};

// The lines of `target` that are among `wanted`, in the order they were logged.
inline std::vector<std::string> logged_in_order(const common::log::CaptureSink& capture,
                                                std::string_view target,
                                                const std::vector<std::string>& wanted) {
  std::vector<std::string> order;
  for (const auto& line : capture.lines(target)) {
    for (const auto& w : wanted) {
      if (line.message == w) order.push_back(w);
    }
  }
  return order;
}

}  // namespace zelkd::core::task_index::testing
