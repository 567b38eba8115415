#pragma once
// A fixture for tests of zelkd beside a mount the test serves itself (a FUSE file system that can
// stop answering): the test process enters a private mount namespace once, before any thread, and
// the daemon inherits it. The mount is let go before the daemon is stopped, so that a daemon thread
// waiting on it returns and the daemon stops as usual (exit 0). A test's runs of the client can be
// waited for within a bound that a read waiting on a silent mount never meets.
//   class MyTest : public zelk::test::DaemonBesideAMountTest {
//     void release_mounts() override { mount_.release(); }
//     zelk::test::SilentMount mount_{...};
//   };

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/integration/support/unix_exchange.hpp"

namespace zelk::test {

class DaemonBesideAMountTest : public testing::Test {
 protected:
  // Far past what a call takes with a package read held up at its deadline (5 s) on a loaded
  // machine, and never met by one that waits on a silent mount, which does not return before the
  // test lets it go.
  static constexpr std::chrono::seconds kBound{90};

  static void SetUpTestSuite() {
    // Once per process, before anything could start a thread; the daemon inherits it.
    namespace_error_ = enter_private_mount_namespace();
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root, and mounting needs root";
    ASSERT_EQ(namespace_error_, "");
    // A user who is not root reaches the user socket through the daemon's private directory.
    std::filesystem::permissions(daemon_.dir().path(), std::filesystem::perms(0755));
    daemon_.start(daemon_options());
    ASSERT_TRUE(daemon_.wait_for_log("Starting the service.")) << daemon_.log();
    ASSERT_TRUE(serving()) << daemon_.log();
  }

  // The daemon's options for the test's start.
  virtual std::vector<std::string> daemon_options() const { return {}; }

  void TearDown() override {
    // The mount goes first: a thread of the daemon that waits on it returns, and the daemon stops.
    release_mounts();
    if (!daemon_.running()) return;
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  }

  // Lets go of every mount the test serves, so that nothing waits on them any more.
  virtual void release_mounts() = 0;

  // Whether the daemon answers GET /status on its user socket within the limit: asked without a
  // client process, so that waiting for a start costs the machine nothing.
  bool serving(std::chrono::seconds limit = std::chrono::seconds(120)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      const std::string answer =
          unix_exchange(daemon_.user_socket(),
                        "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      if (answer.starts_with("HTTP/1.1 200")) return true;
      ::usleep(50'000);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // One request on the root socket, for a step that sets a case up or puts it back, which the
  // case does not judge: its answer's status line and body.
  std::string api(const std::string& method, const std::string& target,
                  const std::string& body = "") const {
    return unix_exchange(daemon_.socket(),
                         method + " " + target +
                             " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // The add of `package` with its cascade, through the API: whether it was added.
  bool api_add(const std::filesystem::path& package) const {
    const nlohmann::json body = {{"blob_desc", package.string()},
                                 {"options", {{"cascade_delete", true}, {"registry_id", nullptr}}}};
    return api("POST", "/blobs", body.dump()).starts_with("HTTP/1.1 200");
  }

  zelk::test::Run zelk(std::vector<std::string> args) const {
    return daemon_.client(ZELK_BINARY, std::move(args));
  }

  std::future<zelk::test::Run> zelk_async(std::vector<std::string> args) const {
    return std::async(std::launch::async, [this, args = std::move(args)] { return zelk(args); });
  }

  // The client's run, if it ends within the bound; the wait for it goes on past a failure.
  static std::optional<zelk::test::Run> within_bound(std::future<zelk::test::Run>& run,
                                                     std::chrono::seconds bound = kBound) {
    if (run.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return run.get();
  }

  // A run of the client, if it ends within the bound.
  std::optional<zelk::test::Run> bounded(std::vector<std::string> args,
                                         std::chrono::seconds bound = kBound) const {
    auto run = zelk_async(std::move(args));
    return within_bound(run, bound);
  }

  static inline std::string namespace_error_;
  DaemonProcess daemon_{ZELKD_BINARY};
};

}  // namespace zelk::test
