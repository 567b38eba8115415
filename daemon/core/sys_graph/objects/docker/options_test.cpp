// Reading the three option inputs from GraphQL values, and the request parameters they make.
#include "daemon/core/sys_graph/objects/docker/options.hpp"

#include <gtest/gtest.h>

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using graphql::Json;

// Puts the parameters into one encoded string, so a single comparison covers names, values,
// percent-encoding and the order in which they are sent. In the filters case an opening brace
// shows as %7B and a quote as %22.
std::string shown(const common::clients::QueryParams& params) {
  return common::clients::form_encode(params);
}

// Runs each row through the reader and, if that succeeds, through to_params. The rows pin down
// that a field left out and a null field act alike: all and size are still sent as false, while
// limit and filters are dropped. A limit of 0 or -3 is a given value and is sent unchanged.
TEST(DockerOptionsTest, ListOptionsReadAndMap) {
  struct Case {
    const char* value;
    std::string params;  // empty: the reading fails with `error`
    std::string error;
  };
  // The two integer rows that are refused lie one step outside the signed 32-bit range on either
  // side. Errors inside a field end with the name of the input being parsed, while a value that is
  // no object at all fails without that suffix.
  const Case cases[] = {
      {"{}", "all=false&size=false", ""},
      {R"({"all":null,"limit":null})", "all=false&size=false", ""},
      {R"({"all":true,"limit":5})", "all=true&limit=5&size=false", ""},
      {R"({"limit":0})", "all=false&limit=0&size=false", ""},
      {R"({"limit":-3,"size":true})", "all=false&limit=-3&size=true", ""},
      {R"({"filters":{"status":["running","exited"]}})",
       "all=false&size=false&filters=%7B%22status%22%3A%5B%22running%22%2C%22exited%22%5D%7D", ""},
      {R"({"unknown":1,"all":true})", "all=true&size=false", ""},
      {"5", "", R"(Expected input type "ListContainersOptions", found 5.)"},
      {R"("x")", "", R"(Expected input type "ListContainersOptions", found "x".)"},
      {R"({"all":"yes"})", "",
       R"(Expected input type "Boolean", found "yes". (occurred while parsing "ListContainersOptions"))"},
      {R"({"limit":2147483648})", "",
       R"(Failed to parse "Int": Only integers from -2147483648 to 2147483647 are accepted. (occurred while parsing "ListContainersOptions"))"},
      {R"({"limit":-2147483649})", "",
       R"(Failed to parse "Int": Only integers from -2147483648 to 2147483647 are accepted. (occurred while parsing "ListContainersOptions"))"},
      {R"({"limit":1.5})", "",
       R"(Failed to parse "Int": Invalid number (occurred while parsing "ListContainersOptions"))"},
      {R"({"limit":"5"})", "",
       R"(Expected input type "Int", found "5". (occurred while parsing "ListContainersOptions"))"},
      {R"({"filters":["status"]})", "",
       R"(Expected input type "JSONObject", found ["status"]. (occurred while parsing "ListContainersOptions"))"},
      {R"({"filters":{"status":"running"}})", "",
       R"(Failed to parse "JSONObject": object value: invalid type: string "running", expected a sequence (occurred while parsing "ListContainersOptions"))"},
      {R"({"filters":{"status":[1]}})", "",
       R"(Failed to parse "JSONObject": object value: invalid type: integer `1`, expected a string (occurred while parsing "ListContainersOptions"))"},
      // The first field in declaration order that fails is the one reported.
      {R"({"size":1,"all":2})", "",
       R"(Expected input type "Boolean", found 2. (occurred while parsing "ListContainersOptions"))"},
  };
  for (const auto& c : cases) {
    auto opts = read_list_containers_options(Json::parse(c.value));
    // An empty params text can mark failure because a successful reading always sends at least all
    // and size.
    if (c.params.empty()) {
      // ASSERT ends the test here if the reading succeeded, since error() must not be called on an
      // expected that holds a value.
      ASSERT_FALSE(opts) << c.value;
      EXPECT_EQ(opts.error(), c.error) << c.value;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not touched
      // on success.
      ASSERT_TRUE(opts) << c.value << ": " << opts.error();
      EXPECT_EQ(shown(to_params(*opts)), c.params) << c.value;
    }
  }
}

// Covers the two inputs whose parameters are all sent even when nothing is given: an empty logs
// input still yields seven, with since and until as 0 and tail as all. The tail text is passed on
// without a check that it is a number, as abc shows.
TEST(DockerOptionsTest, InspectAndLogsOptionsReadAndMap) {
  struct Case {
    // Picks the reader: true for the logs options, false for the inspect options.
    bool logs;
    const char* value;
    std::string params;
    std::string error;
  };
  const Case cases[] = {
      {false, "{}", "size=false", ""},
      {false, R"({"size":true})", "size=true", ""},
      {false, R"({"size":"true"})", "",
       R"(Expected input type "Boolean", found "true". (occurred while parsing "InspectContainerOptions"))"},
      {false, "[]", "", R"(Expected input type "InspectContainerOptions", found [].)"},
      {true, "{}",
       "follow=false&stdout=false&stderr=false&since=0&until=0&timestamps=false&tail=all", ""},
      {true, R"({"stdout":true,"tail":"100"})",
       "follow=false&stdout=true&stderr=false&since=0&until=0&timestamps=false&tail=100", ""},
      {true, R"({"tail":"abc","since":-5,"until":1700000000,"follow":true,"timestamps":true})",
       "follow=true&stdout=false&stderr=false&since=-5&until=1700000000&timestamps=true&tail=abc",
       ""},
      {true, R"({"tail":5})", "",
       R"(Expected input type "String", found 5. (occurred while parsing "LogsOptions"))"},
      {true, R"({"since":3000000000})", "",
       R"(Failed to parse "Int": Only integers from -2147483648 to 2147483647 are accepted. (occurred while parsing "LogsOptions"))"},
      {true, "true", "", R"(Expected input type "LogsOptions", found true.)"},
  };
  for (const auto& c : cases) {
    // Both branches assign to this one type, so the checks after them are shared by the two
    // inputs.
    std::expected<common::clients::QueryParams, std::string> params;
    if (c.logs) {
      auto opts = read_logs_options(Json::parse(c.value));
      // The explicit conversion gives the conditional a common type: to_params returns plain
      // parameters and the other arm an unexpected, which do not convert to each other.
      params = opts ? decltype(params)(to_params(*opts)) : std::unexpected(opts.error());
    } else {
      auto opts = read_inspect_container_options(Json::parse(c.value));
      params = opts ? decltype(params)(to_params(*opts)) : std::unexpected(opts.error());
    }
    // As above, empty params mean failure; a successful inspect reading still sends size.
    if (c.params.empty()) {
      ASSERT_FALSE(params) << c.value;
      EXPECT_EQ(params.error(), c.error) << c.value;
    } else {
      ASSERT_TRUE(params) << c.value << ": " << params.error();
      EXPECT_EQ(shown(*params), c.params) << c.value;
    }
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
