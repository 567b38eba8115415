// Log output of a real engine (the private dockerd behind the version-rewriting proxy): a line
// longer than the engine's 16 KiB log buffer reaches the subscriber whole, characters included.
#include <gtest/gtest.h>

#include <regex>

#include "daemon/core/sys_graph/objects/docker/testing/docker_graph.hpp"
#include "tests/peers/docker_engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

// A container that printed one line of `count` euro signs (three bytes each) under the local log
// driver. The engine stores the line in pieces of 16384 bytes, and 16384 is not a multiple of
// three, so its first cut falls inside a character. The local driver keeps the bytes as written
// (the json-file driver would store the cut character's bytes as U+FFFD itself).
class DockerLogEngineTest : public ::testing::Test {
 protected:
  static inline const std::string kEuro = "\xE2\x82\xAC";

  ~DockerLogEngineTest() override {
    if (!id_.empty()) engine_.remove({id_});
  }

  void print_line(int count) {
    id_ =
        engine_.run({"--log-driver", "local"}, "yes '" + kEuro + "' | head -n " +
                                                   std::to_string(count) + " | tr -d '\\n'; echo");
    ASSERT_TRUE(engine_.cli({"wait", id_}));
    for (int i = 0; i < count; ++i) line_ += kEuro;
    // What the engine's own client shows, without its last line break.
    const auto shown = engine_.cli({"logs", id_});
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(*shown == line_) << "the container wrote something else";
  }

  // The messages of the container's standard output, as the graph's subscription gives them.
  std::vector<std::string> messages(const std::string& more_options) {
    zelk::test::TempDir dir("zelk-docker-long-line");
    zelk::test::DockerProxy proxy(dir / "proxy.sock", engine_.socket());
    testing::DockerGraph graph(proxy.socket());
    std::vector<std::string> out;
    for (const auto& e : graph.subscribe("subscription { docker_logs(container_name: \"" + id_ +
                                             "\", opts: {stdout: true" + more_options +
                                             "}) { ... on stdout { message } } }",
                                         10)) {
      auto parsed = graphql::Json::parse(e);
      if (!parsed["data"]["docker_logs"].contains("message")) {
        ADD_FAILURE() << e.substr(0, 200);
        continue;
      }
      out.push_back(parsed["data"]["docker_logs"]["message"].get<std::string>());
    }
    return out;
  }

  zelk::test::DockerEngine& engine_ = zelk::test::DockerEngine::shared();
  std::string id_;
  std::string line_;
};

TEST_F(DockerLogEngineTest, ALongLineKeepsEveryCharacterAcrossTheEnginesCuts) {
  ASSERT_NO_FATAL_FAILURE(print_line(6000));
  const auto pieces = messages("");
  // More than one frame, or the engine did not cut the line and nothing here was tried.
  EXPECT_GT(pieces.size(), 1u);
  std::string text;
  for (const auto& piece : pieces) text += piece;
  if (text.ends_with('\n')) text.pop_back();
  // Compared without printing 18 KB on a failure.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "a character became U+FFFD";
  EXPECT_EQ(text.size(), line_.size());
  EXPECT_TRUE(text == line_);
}

// With time stamps, each of the engine's pieces is a message of its own that begins with its time:
// a character cut between two pieces is made whole after the second one's stamp.
TEST_F(DockerLogEngineTest, TimeStampedPiecesOfALongLineEachStartWithTheirTime) {
  ASSERT_NO_FATAL_FAILURE(print_line(7000));
  const auto pieces = messages(", timestamps: true");
  ASSERT_GT(pieces.size(), 1u) << "the engine did not cut the line, and nothing here was tried";
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z )");
  std::string text;
  for (const auto& piece : pieces) {
    std::smatch found;
    ASSERT_TRUE(std::regex_search(piece, found, stamp)) << piece.substr(0, 40);
    EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << "a character became U+FFFD";
    text += piece.substr(found.length());
  }
  if (text.ends_with('\n')) text.pop_back();
  EXPECT_EQ(text.size(), line_.size());
  EXPECT_TRUE(text == line_);
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
