#pragma once
// Shared by the client tests: one loopback peer for the whole test program, its CA trusted through
// SSL_CERT_FILE, and a way to run a coroutine to completion on the fixture's io_context.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <memory>
#include <optional>

#include "tests/peers/https_peer.hpp"

namespace common::clients::testing {

class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peer_) peer_ = std::make_unique<zelk::test::HttpsPeer>();
    trust(peer_->ca_file());
  }
  static void TearDownTestSuite() { peer_.reset(); }

  static void trust(const std::filesystem::path& ca) { setenv("SSL_CERT_FILE", ca.c_str(), 1); }

  static zelk::test::HttpsPeer& peer() { return *peer_; }

  void SetUp() override {
    trust(peer_->ca_file());
    peer_->clear_requests();
  }

  // Runs one coroutine to its end; clients made in a test live no longer than io_.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    std::optional<T> result;
    auto future =
        boost::asio::co_spawn(io_, store(std::move(work), result), boost::asio::use_future);
    io_.restart();
    io_.run();
    future.get();
    return std::move(*result);
  }

  boost::asio::io_context io_;

 private:
  template <typename T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
  }

  static inline std::unique_ptr<zelk::test::HttpsPeer> peer_;
};

}  // namespace common::clients::testing
