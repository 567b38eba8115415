#pragma once
// Test objects shared by the tests of cron and of the workers manager: what a test object is told
// to do, what it did, the steps both kinds take, and the log lines a test looks for in order.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/task.hpp"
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
struct Plan {
  std::string id;
  common::sync::Duration period = 1h;
  common::sync::Duration run_time = 0ms;
  int kill_after = 0;  // a job answers Kill on this run (1-based); 0: never
  bool fail_init = false;
  bool fail_exec = false;
  bool fail_destroy = false;
  common::sync::Duration init_time = 0ms;
  bool park_in_run = false;                          // wait in the run until aborted
  std::shared_ptr<common::sync::Notify> deaf_until;  // deaf to aborts in the run until notified
};

// The steps of a test object as its plan tells them, counted in its record. Copyable, so that a
// worker type holding it can be moved into its box.
class Steps {
 public:
  Steps(Plan plan, std::shared_ptr<Record> record)
      : plan_(std::move(plan)),
        record_(std::move(record)),
        never_(std::make_shared<common::sync::Notify>()) {}

  const Plan& plan() const { return plan_; }

  // Whether the set-up succeeds.
  boost::asio::awaitable<bool> init() const {
    record_->inits++;
    if (plan_.init_time > 0ms) co_await common::sync::sleep(plan_.init_time);
    co_return !plan_.fail_init;
  }

  // Whether the tear-down succeeds.
  bool destroy() const {
    record_->destroys++;
    return !plan_.fail_destroy;
  }

  // One run; answers its number, counted from 1.
  boost::asio::awaitable<int> run() const {
    {
      std::lock_guard lock(record_->mutex);
      record_->starts.push_back(std::chrono::steady_clock::now());
    }
    const int run = ++record_->runs;
    record_->in_run = true;
    if (plan_.park_in_run) co_await never_->notified();
    if (plan_.deaf_until) {
      co_await boost::asio::this_coro::reset_cancellation_state(
          [](boost::asio::cancellation_type_t) { return boost::asio::cancellation_type::none; });
      co_await plan_.deaf_until->notified();
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
    if (plan_.run_time > 0ms) co_await common::sync::sleep(plan_.run_time);
    record_->in_run = false;
    co_return run;
  }

 private:
  Plan plan_;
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

// Two insertions of one id at once, on a fresh owner each round: exactly one wins, only its object
// is initialised, and the owner's shutdown destroys that one. `insert(owner, record)` inserts an
// object counted in `record` and answers whether the insertion succeeded.
template <typename MakeOwner, typename Insert>
boost::asio::awaitable<void> expect_one_winner_per_round(MakeOwner make_owner, Insert insert,
                                                         int rounds = 20) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (int round = 0; round < rounds; ++round) {
    auto owner = make_owner(executor);
    auto a = std::make_shared<Record>();
    auto b = std::make_shared<Record>();
    auto first = common::sync::spawn(executor, insert(owner, a));
    auto second = common::sync::spawn(executor, insert(owner, b));
    const bool won_a = (co_await first.join()).value_or(false);
    const bool won_b = (co_await second.join()).value_or(false);
    EXPECT_NE(won_a, won_b) << "round " << round;
    EXPECT_EQ(a->inits + b->inits, 1) << "round " << round;
    co_await owner->shutdown();
    EXPECT_EQ(a->destroys + b->destroys, 1) << "round " << round;
  }
}

}  // namespace zelkd::core::task_index::testing
