#include "common/sync/io.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <vector>

#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/select.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::sync {
namespace {

using namespace testing;
using Socket = boost::asio::local::stream_protocol::socket;

awaitable<int> ready_now() { co_return 0; }

// A byte is waiting on the socket in every round, and a read races a branch that is ready at once
// or after a timer: whichever wins, the byte is taken exactly once, by the read that wins or by the
// next read after it lost. No byte is lost or read twice.
TEST(Io, ReadThatLosesASelectTakesNothing) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  struct Case {
    const char* name;
    bool timer_rival;  // the rival branch needs a trip through the timer queue
  };
  const Case cases[] = {{"rival ready at once", false}, {"rival after a zero timer", true}};
  for (const auto& c : cases) {
    rt.block_on([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Socket reader(ex);
      Socket writer(ex);
      boost::asio::local::connect_pair(reader, writer);
      std::vector<std::uint8_t> got;
      int read_won = 0;
      constexpr int kRounds = 200;
      for (int round = 0; round < kRounds; ++round) {
        const std::uint8_t byte = static_cast<std::uint8_t>(round);
        boost::asio::write(writer, boost::asio::buffer(&byte, 1));
        std::array<std::uint8_t, 8> buffer{};
        std::size_t n = 0;
        if (c.timer_rival) {
          auto result =
              co_await select(read_some_ready(reader, boost::asio::buffer(buffer)), sleep(0ms));
          if (result.index() == 0) n = std::get<0>(result);
        } else {
          auto result =
              co_await select(read_some_ready(reader, boost::asio::buffer(buffer)), ready_now());
          if (result.index() == 0) n = std::get<0>(result);
        }
        if (n != 0) {
          ++read_won;
        } else {
          auto kept = co_await timeout(2min, read_some_ready(reader, boost::asio::buffer(buffer)));
          EXPECT_TRUE(kept.has_value()) << c.name << ": the byte of round " << round << " was lost";
          if (!kept) co_return;
          n = *kept;
        }
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
      std::vector<std::uint8_t> expected;
      for (int round = 0; round < kRounds; ++round)
        expected.push_back(static_cast<std::uint8_t>(round));
      EXPECT_EQ(got, expected) << c.name << " (the read won " << read_won << " rounds)";
    }());
  }
}

// readable() and writable() as branches: readiness that lost leaves the data in place, and a peer
// that closed makes the reader readable and read_some_ready report the end of the stream.
TEST(Io, ReadinessWaitsAndEndOfStream) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Socket reader(ex);
    Socket writer(ex);
    boost::asio::local::connect_pair(reader, writer);
    Notify never;
    auto idle = co_await select(readable(reader), sleep(10ms));
    EXPECT_EQ(idle.index(), 1u) << "readable with nothing to read";
    auto room = co_await select(writable(writer), never.notified());
    EXPECT_EQ(room.index(), 0u);
    const char text[] = "ab";
    boost::asio::write(writer, boost::asio::buffer(text, 2));
    auto data = co_await select(readable(reader), never.notified());
    EXPECT_EQ(data.index(), 0u);
    std::array<char, 4> buffer{};
    EXPECT_EQ(co_await read_some_ready(reader, boost::asio::buffer(buffer)), 2u);
    writer.close();
    bool ended = false;
    try {
      (void)co_await read_some_ready(reader, boost::asio::buffer(buffer));
    } catch (const boost::system::system_error& e) {
      ended = e.code() == boost::asio::error::eof;
    }
    EXPECT_TRUE(ended);
  }());
}

}  // namespace
}  // namespace common::sync
