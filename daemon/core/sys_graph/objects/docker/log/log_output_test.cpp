// A log frame's text: lossy UTF-8 with nothing trimmed, and the member type its source picks.
#include "daemon/core/sys_graph/objects/docker/log/log_output.hpp"

#include <gtest/gtest.h>

namespace zelkd::core::sys_graph::objects::docker {

// The member a frame picked, which outside the type only its resolution reads.
struct LogOutputTestPeer {
  // The friend declaration names a struct of the enclosing namespace, so this one must stay
  // outside the unnamed namespace to reach the private field.
  static LogOutput::Alternative alternative(const LogOutput& out) { return out.alternative_; }
};

namespace {

using common::clients::LogFrame;
using common::clients::LogSource;

TEST(LogOutputTest, PayloadsBecomeMessagesWithReplacementCharacters) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string payload;
    std::string message;
  };
  // The "\xFF" literal is split because "cd" would otherwise be read as more hex digits. A cut-off
  // three-byte character gives one U+FFFD, while an encoded surrogate gives three, one per byte.
  // The string with a NUL needs its explicit length, or it would end after "a".
  const Case cases[] = {
      {"line\n", "line\n"},
      {"", ""},
      {"ab\xFF"
       "cd",
       "ab" + kFffd + "cd"},
      {"x\xE2\x82", "x" + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"caf\xC3\xA9 \xF0\x9F\x90\xB3\r\n", "caf\xC3\xA9 \xF0\x9F\x90\xB3\r\n"},
      {std::string("a\0b\x1b[1m", 6), std::string("a\0b\x1b[1m", 6)},
      {"2026-12-14T04:00:00.000000000Z out\n", "2026-12-14T04:00:00.000000000Z out\n"},
  };
  for (const auto& c : cases) {
    // message() refers into the temporary LogOutput, which lives until the comparison is done.
    EXPECT_EQ(LogOutput::from_frame(LogFrame{LogSource::Stdout, c.payload}).message(), c.message)
        << c.payload;
  }
}

TEST(LogOutputTest, TheSourcePicksTheMember) {
  struct Case {
    LogSource source;
    LogOutput::Alternative alternative;
    std::string type;
  };
  const Case cases[] = {
      {LogSource::Stdin, LogOutput::Alternative::Stdin, "stdin"},
      {LogSource::Stdout, LogOutput::Alternative::Stdout, "stdout"},
      {LogSource::Stderr, LogOutput::Alternative::Stderr, "stderr"},
      {LogSource::Console, LogOutput::Alternative::Console, "console"},
  };
  for (const auto& c : cases) {
    // The payload is the same in each case, so only the source can change the outcome.
    auto out = LogOutput::from_frame(LogFrame{c.source, "same\n"});
    EXPECT_EQ(LogOutputTestPeer::alternative(out), c.alternative);
    EXPECT_EQ(out.type_name(), c.type);
    // resolved() passes the name on separately, so it is checked besides type_name().
    EXPECT_EQ(out.resolved().type_name(), c.type);
    EXPECT_EQ(out.message(), "same\n");
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
