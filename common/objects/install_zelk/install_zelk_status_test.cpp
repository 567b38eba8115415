/*
 * Checks the text forms of install states and statuses and the moment at which a status takes its
 * timestamp. The text tests walk tables of values and exact expected strings, using fixed times so
 * that the output is repeatable. The timestamp test reads the real clock and so checks a range
 * instead of a value.
 */
#include "common/objects/install_zelk/install_zelk_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace common::objects::install_zelk {
namespace {

using S = InstallZelkState;
using namespace std::chrono_literals;

// Builds a fixed time from whole seconds plus nanoseconds. The duration_cast is needed because a
// clock with a tick coarser than a nanosecond does not accept the sum implicitly.
InstallZelkStatus::Clock::time_point at(std::int64_t secs, std::int64_t nanos) {
  return InstallZelkStatus::Clock::time_point(
      std::chrono::duration_cast<InstallZelkStatus::Clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// Covers each alternative once and ExitFailure twice, with and without a message. The content
// length is the largest 64-bit unsigned value, which would print as -1 if it passed through a
// signed type, and the quotes around "disk" must come out escaped.
TEST(InstallZelkState, DebugFormOfEveryState) {
  struct Case {
    InstallZelkState state;
    std::string name;
    std::string debug;
  };
  const Case cases[] = {
      {S::Pending{}, "Pending", "Pending"},
      {S::Spawned{}, "Spawned", "Spawned"},
      {S::Preparing{}, "Preparing", "Preparing"},
      {S::Downloading{.received_bytes = 10, .content_length = 18446744073709551615u}, "Downloading",
       "Downloading { received_bytes: 10, content_length: 18446744073709551615 }"},
      {S::Hashing{}, "Hashing", "Hashing"},
      {S::Decompressing{}, "Decompressing", "Decompressing"},
      {S::Installing{}, "Installing", "Installing"},
      {S::ExitSuccess{}, "ExitSuccess", "ExitSuccess"},
      {S::ExitFailure{.code = "IO_ERROR", .message = "IO error: \"disk\" full"}, "ExitFailure",
       R"(ExitFailure { code: "IO_ERROR", message: Some("IO error: \"disk\" full") })"},
      {S::ExitFailure{.code = "", .message = std::nullopt}, "ExitFailure",
       R"(ExitFailure { code: "", message: None })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.state.name(), c.name);
    EXPECT_EQ(c.state.debug_string(), c.debug);
  }
}

TEST(InstallZelkStatus, DebugFormShowsTheTimeToTheNanosecond) {
  struct Case {
    InstallZelkStatus status;
    std::string debug;
  };
  // The first time fills all nine fraction digits; the second lies before the epoch and checks the
  // sign.
  const Case cases[] = {
      {InstallZelkStatus(S::Downloading{5, 9}, at(1700000000, 123456789)),
       "InstallZelkStatus { timestamp: 1700000000.123456789, state: Downloading { "
       "received_bytes: 5, content_length: 9 } }"},
      {InstallZelkStatus(S::Pending{}, at(-1, 0)),
       "InstallZelkStatus { timestamp: -1.000000000, state: Pending }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.debug_string(), c.debug);
}

// The state is made 20 ms before the first clock reading, so a timestamp taken from the state's
// creation would fall below `before`. A stamp taken in the constructor lies between the two
// readings, which may be equal to it on a coarse clock.
TEST(InstallZelkStatus, NewStampsTheTimeOfTheCall) {
  const InstallZelkState state = S::Hashing{};
  std::this_thread::sleep_for(20ms);
  const auto before = InstallZelkStatus::Clock::now();
  const InstallZelkStatus status(state);
  const auto after = InstallZelkStatus::Clock::now();
  EXPECT_GE(status.timestamp(), before);
  EXPECT_LE(status.timestamp(), after);
  EXPECT_EQ(status.state(), state);
}

}  // namespace
}  // namespace common::objects::install_zelk
