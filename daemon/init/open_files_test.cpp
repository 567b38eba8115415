// Start-up raises the soft limit on open files to the hard limit, whatever it was.

#include "daemon/init/open_files.hpp"

#include <gtest/gtest.h>

namespace zelkd::init {
namespace {

TEST(OpenFilesTest, SoftLimitRisesToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  for (const rlim_t soft : {rlim_t{64}, original.rlim_max}) {
    rlimit lowered{std::min(soft, original.rlim_max), original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised) << raised.error().message();
    EXPECT_EQ(raised->before, lowered.rlim_cur);
    EXPECT_EQ(raised->now, original.rlim_max);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, original.rlim_max);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace zelkd::init
