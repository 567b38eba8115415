/*
 * Checks resolve_endpoint alone, with no manager or connection: which parts of a base URL survive,
 * and how a base without a host is refused.
 */
#include "daemon/core/transponder/web_socket/manager.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace zelkd::core::transponder::web_socket {
namespace {

TEST(ResolveEndpoint, KeepsSchemeHostAndPortOnly) {
  struct Case {
    std::string base;
    std::string expected;
  };
  // The rows cover a base with no path, one with path, query and fragment, an explicit port 443
  // that must not be dropped as the default, and a path ending in a slash.
  const std::vector<Case> cases = {
      {"wss://gw.example.com", "wss://gw.example.com/messages/hosts/publish"},
      {"ws://127.0.0.1:8080/some/path?x=1#frag", "ws://127.0.0.1:8080/messages/hosts/publish"},
      {"wss://gw.example.com:443/", "wss://gw.example.com:443/messages/hosts/publish"},
      {"https://h/a/b/", "https://h/messages/hosts/publish"},
  };
  for (const auto& c : cases) {
    auto base = boost::urls::parse_uri(c.base);
    ASSERT_TRUE(base) << c.base;
    auto resolved = resolve_endpoint(boost::urls::url(*base), "/messages/hosts/publish");
    ASSERT_TRUE(resolved) << c.base;
    EXPECT_EQ(resolved->buffer(), c.expected) << c.base;
  }
  auto no_host = resolve_endpoint(boost::urls::url(*boost::urls::parse_uri("file:///x")),
                                  "/messages/hosts/publish");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().kind(), EndpointErrorKind::NoHost);
  EXPECT_EQ(no_host.error().display(), "the base URL has no host");
}

}  // namespace
}  // namespace zelkd::core::transponder::web_socket
