// The busy-time arithmetic and the accumulator: worked examples, carries, saturation instead of
// wrapping, the priming update, stale samples, and entries of processes that have gone.

#include "daemon/core/sys_graph/objects/nvidia/subscription_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace zelkd::core::sys_graph::objects::nvidia {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

NvmlProcessSample sample(unsigned pid, unsigned long long ts, unsigned sm, unsigned mem,
                         unsigned enc, unsigned dec) {
  return NvmlProcessSample{pid, ts, sm, mem, enc, dec};
}

// The elapsed time is passed in directly, so the samples' own stamp of 0 plays no part. One
// percent of one microsecond is 10 ns: 50 over 1'000'000 us gives 500'000'000 ns, and 7 gives
// 70'000'000 ns.
TEST(TimesTest, AccumulatesPercentOfElapsedAsNanoseconds) {
  struct Case {
    const char* what;
    std::vector<std::pair<NvmlProcessSample, std::uint64_t>> steps;
    std::uint64_t sm, enc, dec;
  };
  const Case cases[] = {
      {"half of one second", {{sample(1, 0, 50, 0, 0, 7), 1'000'000}}, 500'000'000, 0, 70'000'000},
      {"twice half a second is one second",
       {{sample(1, 0, 50, 0, 0, 0), 1'000'000}, {sample(1, 0, 50, 0, 0, 0), 1'000'000}},
       1'000'000'000,
       0,
       0},
      {"full use of one microsecond", {{sample(1, 0, 100, 0, 100, 100), 1}}, 1000, 1000, 1000},
      {"carry into seconds",
       {{sample(1, 0, 60, 0, 0, 0), 1'000'000}, {sample(1, 0, 60, 0, 0, 0), 1'000'000}},
       1'200'000'000,
       0,
       0},
      {"memory use changes nothing", {{sample(1, 0, 0, 100, 0, 0), 1'000'000}}, 0, 0, 0},
      {"zero use adds nothing", {{sample(1, 0, 0, 0, 0, 0), 5'000'000}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Times t;
    for (const auto& [s, elapsed] : c.steps) t.accumulate(s, elapsed);
    EXPECT_EQ(t.sm.nanoseconds(), c.sm) << c.what;
    EXPECT_EQ(t.enc.nanoseconds(), c.enc) << c.what;
    EXPECT_EQ(t.dec.nanoseconds(), c.dec) << c.what;
    // The nanosecond part must stay below a whole second: two steps of 600'000'000 ns have to end
    // as 1 s and 200'000'000 ns.
    EXPECT_LT(t.sm.nanos, 1'000'000'000u) << c.what;
  }
}

TEST(TimesTest, NanosecondsBeyondSixtyFourBitsAreRefusedAndSumsSaturate) {
  // 2^64 - 1 ns = 18446744073 s + 709551615 ns.
  EXPECT_EQ((Duration{18'446'744'073, 709'551'615}.nanoseconds()), kMax);
  // One nanosecond past the largest value that fits, so there is no answer rather than a wrapped
  // one.
  EXPECT_EQ((Duration{18'446'744'073, 709'551'616}.nanoseconds()), std::nullopt);
  EXPECT_EQ((Duration{18'446'744'074, 0}.nanoseconds()), std::nullopt);

  Times t;
  t.accumulate(sample(1, 0, 100, 0, 0, 0), kMax);  // the product does not fit: the largest counts
  EXPECT_EQ(t.sm.seconds, kMax / 1'000'000'000);
  for (int i = 0; i < 3; ++i) t.accumulate(sample(1, 0, 100, 0, 0, 0), kMax);
  // Set by hand, because each call adds only about 18 billion seconds and reaching the limit that
  // way would take about a billion calls.
  t.sm.seconds = kMax;
  t.accumulate(sample(1, 0, 100, 0, 0, 0), kMax);
  EXPECT_EQ(t.sm.seconds, kMax);  // saturated, not wrapped
  EXPECT_EQ(t.sm.nanoseconds(), std::nullopt);
  EXPECT_EQ(t.enc.nanoseconds(), 0u);
}

// Sorted because the map's order is unspecified. Each total must fit 64 bits, since the optional
// is dereferenced unchecked.
std::vector<std::uint64_t> sm_of(const SubscriptionState& s) {
  std::vector<std::uint64_t> out;
  for (const auto& t : s.report()) out.push_back(*t.sm.nanoseconds());
  std::ranges::sort(out);
  return out;
}

TEST(SubscriptionStateTest, FirstUpdatePrimesAndLaterOnesCreditFromTheLastStamp) {
  SubscriptionState s;
  EXPECT_EQ(s.since(), 0u);
  const NvmlProcessSample first[] = {sample(10, 900'000, 80, 0, 0, 0),
                                     sample(11, 1'000'000, 80, 0, 0, 0)};
  s.apply(first);
  // The 80 percent use is not credited, as there was no earlier stamp to measure from; only the
  // larger of the two stamps is kept.
  EXPECT_TRUE(s.times.empty());
  EXPECT_EQ(s.last_seen_timestamp, 1'000'000u);
  EXPECT_EQ(s.since(), 1'000'000u);

  // Both samples of process 10 are credited from the stamp, not from each other.
  const NvmlProcessSample second[] = {sample(10, 3'000'000, 50, 0, 0, 0),
                                      sample(10, 2'000'000, 50, 0, 0, 0),
                                      sample(12, 2'000'000, 0, 0, 0, 0)};
  s.apply(second);
  EXPECT_EQ(s.last_seen_timestamp, 3'000'000u);
  ASSERT_EQ(s.times.size(), 2u);
  // 50 percent of 3'000'000 - 1'000'000 us is 1'000'000'000 ns, and 50 percent of 2'000'000 -
  // 1'000'000 us is 500'000'000 ns. The older sample comes second and still counts, because the
  // stamp moves only after the batch.
  EXPECT_EQ(s.times.at(10).sm.nanoseconds(), 1'000'000'000u + 500'000'000u);
  EXPECT_EQ(s.times.at(12).sm.nanoseconds(), 0u);  // a zero entry stays listed
  EXPECT_EQ(sm_of(s), (std::vector<std::uint64_t>{0, 1'500'000'000}));
}

TEST(SubscriptionStateTest, EmptyZeroStampedAndStaleSamplesLeaveTheStateAsItWas) {
  SubscriptionState s;
  s.apply({});
  EXPECT_FALSE(s.last_seen_timestamp);
  const NvmlProcessSample zero[] = {sample(10, 0, 50, 0, 0, 0)};
  s.apply(zero);
  EXPECT_FALSE(s.last_seen_timestamp);  // a stamp of 0 does not prime

  const NvmlProcessSample prime[] = {sample(10, 5'000'000, 50, 0, 0, 0)};
  s.apply(prime);
  // One stamp lies before the stored one and one equals it, covering both sides of the comparison.
  // Process 11 gets no entry either, since a stale sample is skipped before the map is touched.
  const NvmlProcessSample stale[] = {sample(10, 4'000'000, 50, 0, 0, 0),
                                     sample(11, 5'000'000, 50, 0, 0, 0)};
  s.apply(stale);
  // Neither credited with a negative span nor moving the stamp back.
  EXPECT_TRUE(s.times.empty());
  EXPECT_EQ(s.last_seen_timestamp, 5'000'000u);
}

TEST(SubscriptionStateTest, EntriesOfGoneProcessesAreDropped) {
  SubscriptionState s;
  // Without this priming batch, round 0 would only set the stamp and leave the map empty, failing
  // the size check.
  const NvmlProcessSample prime[] = {sample(1, 1'000'000, 0, 0, 0, 0)};
  s.apply(prime);
  for (unsigned round = 0; round < 50; ++round) {
    // Every round a new process appears and the previous one ends.
    const NvmlProcessSample next[] = {sample(100 + round, 2'000'000 + round, 10, 0, 0, 0)};
    s.apply(next);
    s.drop_gone([&](std::uint32_t pid) { return pid == 100 + round; });
    // Without the drop the map would hold round + 1 entries here.
    ASSERT_EQ(s.times.size(), 1u) << round;
  }
  s.drop_gone([](std::uint32_t) { return false; });
  EXPECT_TRUE(s.report().empty());
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::nvidia
