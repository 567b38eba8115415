/*
 * Checks logger identity, level handling, capture and the standard error layout through the public
 * logging calls. Loggers, levels and the shared sink belong to the whole process and outlive a
 * test, so each test uses target names of its own. A logger created by one test would otherwise
 * bring its earlier level into the next.
 */
#include "common/log/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace common::log {
namespace {

TEST(Logger, OneLoggerPerTargetAndCaptureSeesTargetLevelAndText) {
  CaptureSink capture;
  auto a = get("common::log::test::a");
  EXPECT_EQ(a, get("common::log::test::a"));
  a->warn("Something went wrong. Received error: {}", "boom");
  get("common::log::test::b")->info("Other line.");

  auto lines = capture.lines("common::log::test::a");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message, "Something went wrong. Received error: boom");
  EXPECT_TRUE(capture.contains("Other line."));
  EXPECT_EQ(capture.lines().size(), 2u);
}

TEST(Logger, EnvironmentLevelsApplyPerTargetAndOverallLevelElsewhere) {
  ::setenv("SPDLOG_LEVEL", "common::log::test::quiet=error", 1);
  init(spdlog::level::info);
  ::unsetenv("SPDLOG_LEVEL");
  // Both loggers are first created here, after init, so they get their levels on registration:
  // quiet from its stored entry, normal from the overall level.
  auto quiet = get("common::log::test::quiet");
  auto normal = get("common::log::test::normal");
  EXPECT_EQ(quiet->level(), spdlog::level::err);
  EXPECT_EQ(normal->level(), spdlog::level::info);
  EXPECT_FALSE(normal->should_log(spdlog::level::debug));

  init(spdlog::level::debug);
  EXPECT_TRUE(get("common::log::test::fresh")->should_log(spdlog::level::debug));
}

// scripts/format-records finds each record's opening line by this layout.
TEST(Logger, StandardErrorLinesHaveTheLayoutTheRecordFormatterReads) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(::fileno(file), STDERR_FILENO), 0);
  auto logger = get("common::log::test::layout");
  logger->info("=== DynObj ===");
  logger->flush();
  // This has to come before the descriptor is restored, or text still buffered would go to the
  // real standard error and not the file.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string written(4096, '\0');
  // The duplicated descriptor shares the file's offset, which the logged line has moved to the
  // end.
  std::rewind(file);
  written.resize(std::fread(written.data(), 1, written.size(), file));
  std::fclose(file);
  EXPECT_TRUE(std::regex_match(
      written, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )"
                          R"(\[common::log::test::layout\] \[info\] === DynObj ===\n)")))
      << written;
}

}  // namespace
}  // namespace common::log
