// Log output of a real engine (the private dockerd behind the version-rewriting proxy): a line
// longer than the engine's 16 KiB log buffer reaches the subscriber whole, characters included.
#include <gtest/gtest.h>

#include "daemon/core/sys_graph/objects/docker/testing/docker_graph.hpp"
#include "tests/peers/docker_engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

// 6000 euro signs of three bytes each on one line: the engine stores it in pieces of 16384 bytes,
// and 16384 is not a multiple of three, so its first cut falls inside a character. The local log
// driver keeps the bytes as written (the json-file driver would store the cut character's bytes as
// U+FFFD itself).
TEST(DockerLogEngineTest, ALongLineKeepsEveryCharacterAcrossTheEnginesCuts) {
  auto& engine = zelk::test::DockerEngine::shared();
  const std::string id = engine.run({"--log-driver", "local"},
                                    "yes '\xE2\x82\xAC' | head -n 6000 | tr -d '\\n'; echo");
  ASSERT_TRUE(engine.cli({"wait", id}));
  std::string line;
  for (int i = 0; i < 6000; ++i) line += "\xE2\x82\xAC";
  // What the engine's own client shows, without its last line break.
  const auto shown = engine.cli({"logs", id});
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_TRUE(*shown == line) << "the container wrote something else";

  zelk::test::TempDir dir("zelk-docker-long-line");
  zelk::test::DockerProxy proxy(dir / "proxy.sock", engine.socket());
  testing::DockerGraph graph(proxy.socket());
  const auto events =
      graph.subscribe("subscription { docker_logs(container_name: \"" + id +
                          "\", opts: {stdout: true}) { ... on stdout { message } } }",
                      10);
  // More than one frame, or the engine did not cut the line and nothing here was tried.
  EXPECT_GT(events.size(), 1u);
  std::string text;
  for (const auto& e : events) {
    auto parsed = graphql::Json::parse(e);
    ASSERT_TRUE(parsed["data"]["docker_logs"].contains("message")) << e.substr(0, 200);
    text += parsed["data"]["docker_logs"]["message"].get<std::string>();
  }
  if (text.ends_with('\n')) text.pop_back();
  // Compared without printing 18 KB on a failure.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "a character became U+FFFD";
  EXPECT_EQ(text.size(), shown->size());
  EXPECT_TRUE(text == *shown);
  engine.remove({id});
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
