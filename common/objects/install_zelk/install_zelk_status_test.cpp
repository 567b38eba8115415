#include "common/objects/install_zelk/install_zelk_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace common::objects::install_zelk {
namespace {

using S = InstallZelkState;
using namespace std::chrono_literals;

InstallZelkStatus::Clock::time_point at(std::int64_t secs, std::int64_t nanos) {
  return InstallZelkStatus::Clock::time_point(
      std::chrono::duration_cast<InstallZelkStatus::Clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string state_json(const InstallZelkState& s) {
  common::json::Writer w;
  s.write_json(w);
  return w.take();
}

struct StateCase {
  InstallZelkState state;
  std::string json;
  std::string debug;
};

const StateCase kStates[] = {
    {S::Pending{}, R"("Pending")", "Pending"},
    {S::Spawned{}, R"("Spawned")", "Spawned"},
    {S::Preparing{}, R"("Preparing")", "Preparing"},
    {S::Downloading{.received_bytes = 10, .content_length = 18446744073709551615u},
     R"({"Downloading":{"received_bytes":10,"content_length":18446744073709551615}})",
     "Downloading { received_bytes: 10, content_length: 18446744073709551615 }"},
    {S::Hashing{}, R"("Hashing")", "Hashing"},
    {S::Decompressing{}, R"("Decompressing")", "Decompressing"},
    {S::Installing{}, R"("Installing")", "Installing"},
    {S::ExitSuccess{}, R"("ExitSuccess")", "ExitSuccess"},
    {S::ExitFailure{.code = "IO_ERROR", .message = "IO error: \"disk\" full"},
     R"({"ExitFailure":{"code":"IO_ERROR","message":"IO error: \"disk\" full"}})",
     R"(ExitFailure { code: "IO_ERROR", message: Some("IO error: \"disk\" full") })"},
    {S::ExitFailure{.code = "", .message = std::nullopt},
     R"({"ExitFailure":{"code":"","message":null}})", R"(ExitFailure { code: "", message: None })"},
};

TEST(InstallZelkState, JsonAndDebugFormsOfEveryState) {
  for (const auto& c : kStates) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(state_json(c.state), c.json);
    EXPECT_EQ(c.state.debug_string(), c.debug);
    auto parsed = common::json::parse(c.json);
    ASSERT_TRUE(parsed.has_value());
    auto back = InstallZelkState::read_json(*parsed);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.state);
  }
}

TEST(InstallZelkState, ReaderAcceptsTheOtherFormsAndRefusesBadInput) {
  struct Case {
    std::string json;
    std::optional<InstallZelkState> state;  // none: the read must fail with `error`
    std::string error;
  };
  const Case cases[] = {
      {R"({"Hashing":null})", S::Hashing{}, ""},
      {R"({"Downloading":[1,2]})", S::Downloading{1, 2}, ""},
      {R"({"Downloading":{"content_length":2,"received_bytes":1,"extra":true}})",
       S::Downloading{1, 2}, ""},
      {R"({"ExitFailure":{"code":"X"}})", S::ExitFailure{"X", std::nullopt}, ""},
      {R"({"Downloading":{"received_bytes":1}})", std::nullopt, "missing field `content_length`"},
      {R"({"ExitFailure":{"message":"m"}})", std::nullopt, "missing field `code`"},
      {R"({"Downloading":{"received_bytes":-1,"content_length":2}})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"("Finished")", std::nullopt,
       "unknown variant `Finished`, expected one of `Pending`, `Spawned`, `Preparing`, "
       "`Downloading`, "
       "`Hashing`, `Decompressing`, `Installing`, `ExitSuccess`, `ExitFailure`"},
      {R"("Downloading")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"({"Pending":{},"Spawned":{}})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected enum InstallZelkState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = common::json::parse(c.json);
    ASSERT_TRUE(parsed.has_value());
    auto got = InstallZelkState::read_json(*parsed);
    if (c.state) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.state);
    } else {
      ASSERT_FALSE(got.has_value()) << got->debug_string();
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(InstallZelkStatus, JsonRoundTripKeepsStateAndNanoseconds) {
  const InstallZelkStatus status(S::Downloading{5, 9}, at(1700000000, 123456789));
  auto json = status.to_json();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"state":{"Downloading":{"received_bytes":5,"content_length":9}},)"
                   R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789}})");
  auto back = InstallZelkStatus::read_json(*common::json::parse(*json));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, status);
  EXPECT_EQ(status.debug_string(),
            "InstallZelkStatus { timestamp: 1700000000.123456789, state: Downloading { "
            "received_bytes: 5, content_length: 9 } }");
}

TEST(InstallZelkStatus, ReaderCases) {
  struct Case {
    std::string json;
    std::string error;  // empty: must read as ExitSuccess at 7 s + 8 ns
  };
  const Case cases[] = {
      {R"(["ExitSuccess",[7,8]])", ""},
      {R"({"timestamp":{"secs_since_epoch":7,"nanos_since_epoch":8},"state":"ExitSuccess","x":1})",
       ""},
      {R"({"state":"ExitSuccess"})", "missing field `timestamp`"},
      {R"({"timestamp":[7,8]})", "missing field `state`"},
      {R"({"state":"ExitSuccess","timestamp":[18446744073709551615,0]})",
       "overflow deserializing SystemTime"},
      {R"(["ExitSuccess"])", "invalid length 1, expected struct InstallZelkStatus with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = common::json::parse(c.json);
    ASSERT_TRUE(parsed.has_value());
    auto got = InstallZelkStatus::read_json(*parsed);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, InstallZelkStatus(S::ExitSuccess{}, at(7, 8)));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(InstallZelkStatus, TimeBeforeTheEpochHasNoJsonForm) {
  const InstallZelkStatus status(S::Pending{}, at(-1, 0));
  common::json::Writer w;
  auto r = status.write_json(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "SystemTime must be later than UNIX_EPOCH");
  EXPECT_EQ(w.str(), "");  // nothing half-written
  EXPECT_EQ(status.debug_string(), "InstallZelkStatus { timestamp: -1.000000000, state: Pending }");
}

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
