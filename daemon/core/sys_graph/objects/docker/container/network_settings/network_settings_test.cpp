// Network settings over the "NetworkSettings" objects of a real Engine's inspect and list answers
// (a container on the "none" network: every address text empty), hand-written endpoints with
// addresses of both families, and settings that do not decode.

#include "daemon/core/sys_graph/objects/docker/container/network_settings/network_settings.hpp"

#include <gtest/gtest.h>

#include "daemon/core/sys_graph/objects/docker/record/test_schema.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using testing::record;
using testing::sorted;

// GET /containers/busy/json, member "NetworkSettings".
constexpr std::string_view kInspected =
    R"({"Bridge":"","SandboxID":"f0c1505e659e92ec61d58432a66455bade12e9e9db977a9594cfea512c5d491d",)"
    R"("HairpinMode":false,"LinkLocalIPv6Address":"","LinkLocalIPv6PrefixLen":0,"Ports":{},)"
    R"("SandboxKey":"/tmp/dk.Nsrr/exec/netns/f0c1505e659e","SecondaryIPAddresses":null,)"
    R"("SecondaryIPv6Addresses":null,"EndpointID":"","Gateway":"","GlobalIPv6Address":"",)"
    R"("GlobalIPv6PrefixLen":0,"IPAddress":"","IPPrefixLen":0,"IPv6Gateway":"","MacAddress":"",)"
    R"("Networks":{"none":{"IPAMConfig":null,"Links":null,"Aliases":null,)"
    R"("NetworkID":"516a500c794e3fc3dbe01569f4573164f22fd9529ddd162996e547e093d44fd7",)"
    R"("EndpointID":"bd4446572c37a7978151e06a92335f656e92534fe5db2e2d42553a059b5b8b77",)"
    R"("Gateway":"","IPAddress":"","IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"",)"
    R"("GlobalIPv6PrefixLen":0,"MacAddress":"","DriverOpts":null}}})";

// GET /containers/json?all=true, the exited container's "NetworkSettings".
constexpr std::string_view kListed =
    R"({"Networks":{"none":{"IPAMConfig":null,"Links":null,"Aliases":null,)"
    R"("NetworkID":"516a500c794e3fc3dbe01569f4573164f22fd9529ddd162996e547e093d44fd7",)"
    R"("EndpointID":"","Gateway":"","IPAddress":"","IPPrefixLen":0,"IPv6Gateway":"",)"
    R"("GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"MacAddress":"","DriverOpts":null}}})";

// What API 1.41 on a bridge network would add, and the members newer than it.
constexpr std::string_view kBridged =
    R"({"Bridge":"docker0","SandboxID":"","SandboxKey":"","Networks":{)"
    R"("bridge":{"IPAMConfig":{"IPv4Address":"172.17.0.9","IPv6Address":"2001:db8::9",)"
    R"("LinkLocalIPs":["169.254.1.1","fe80::1","::ffff:10.0.0.1"]},"Links":["a:b","a:b"],)"
    R"("Aliases":[],"MacAddress":"02:42:AC:11:00:09","DriverOpts":{"mtu":"1500","":""},)"
    R"("GwPriority":-9223372036854775808,"NetworkID":"n1","EndpointID":"",)"
    R"("Gateway":"172.17.0.1","IPAddress":"::1","IPPrefixLen":16,)"
    R"("IPv6Gateway":"10.0.0.1","GlobalIPv6Address":"2001:DB8:0:0:1:0:0:1",)"
    R"("GlobalIPv6PrefixLen":0,"DNSNames":["web","web.local"]},)"
    R"("":{"GwPriority":4294967296,"DriverOpts":{},"Links":[]}}})";

// Selects all sixteen endpoint fields, the addresses included, so it suits only records whose
// address texts parse or are missing. One empty address text would turn the whole list into null.
constexpr std::string_view kEndpoint =
    "{ name ipam_config { ipv_4_address { addr } ipv_6_address { addr is_ipv_6 } "
    "link_local_ips { addr is_ipv_4 } } links mac_address aliases driver_opts gw_priority "
    "network_id endpoint_id gateway { addr is_ipv_4 } ip_address { addr is_ipv_6 } "
    "ip_prefix_len ipv_6_gateway { addr is_ipv_4 } global_ipv_6_address { addr } "
    "global_ipv_6_prefix_len dns_names }";

// Follows the order a caller must keep: check the settings first, build the object only if they
// pass. A refusal comes back as text with the prefix "decode: ", which cannot be mistaken for a
// query's JSON answer.
std::string answer(std::string_view json, RecordForm form, const std::string& query) {
  auto settings = record(json);
  if (auto ok = check_network_settings(*settings, form); !ok) return "decode: " + ok.error();
  // The settings are the whole record here, so the same value is both the owner and the member
  // inside it. Answer and expectation both go through sorted, so an expected text need not follow
  // the answer's member order.
  return sorted(testing::run_query(register_network_settings, "NetworkSettings",
                                   network_settings_of(settings, *settings, form), query));
}

// Wraps the value of "r" for answers without errors. Cases that expect an "errors" member beside
// "data" have to write out the whole text.
std::string data(const std::string& r) { return sorted(R"({"data":{"r":)" + r + "}}"); }

TEST(NetworkSettingsTest, CapturedSettingsOfBothFormsAnswerTheirMembers) {
  // The four address fields directly on the endpoint are left out, because their texts are empty
  // in the captured record and would fail it. The address inside ipam_config can stay: that object
  // is null, so its fields are never reached.
  const std::string endpoint =
      "{ name network_id endpoint_id mac_address ip_prefix_len global_ipv_6_prefix_len "
      "ipam_config { ipv_4_address { addr } } links aliases driver_opts gw_priority dns_names }";
  // Empty, zero and missing stay distinct. The empty "Bridge" answers "", the prefix length 0
  // answers 0, and "GwPriority" and "DNSNames", which this record lacks, answer null.
  EXPECT_EQ(
      answer(kInspected, RecordForm::Inspect,
             "{ r { bridge sandbox_id sandbox_key networks " + endpoint + " } }"),
      data(R"({"bridge":"","sandbox_id":)"
           R"("f0c1505e659e92ec61d58432a66455bade12e9e9db977a9594cfea512c5d491d",)"
           R"("sandbox_key":"/tmp/dk.Nsrr/exec/netns/f0c1505e659e","networks":[{"name":"none",)"
           R"("network_id":"516a500c794e3fc3dbe01569f4573164f22fd9529ddd162996e547e093d44fd7",)"
           R"("endpoint_id":"bd4446572c37a7978151e06a92335f656e92534fe5db2e2d42553a059b5b8b77",)"
           R"("mac_address":"","ip_prefix_len":0,"global_ipv_6_prefix_len":0,"ipam_config":null,)"
           R"("links":null,"aliases":null,"driver_opts":null,"gw_priority":null,)"
           R"("dns_names":null}]})"));
  // A listed container: only its networks, even where the member would be there.
  EXPECT_EQ(answer(kListed, RecordForm::Summary,
                   "{ r { bridge sandbox_id sandbox_key networks { name endpoint_id } } }"),
            data(R"({"bridge":null,"sandbox_id":null,"sandbox_key":null,)"
                 R"("networks":[{"name":"none","endpoint_id":""}]})"));
  // The same record gave "" for the bridge when read as Inspect and gives null here, so the form
  // passed in decides, not what the JSON holds.
  EXPECT_EQ(answer(kInspected, RecordForm::Summary, "{ r { bridge networks { name } } }"),
            data(R"({"bridge":null,"networks":[{"name":"none"}]})"));
}

// The empty texts pass the check, which asks only for a string; parsing waits until a field is
// selected. Both selected addresses are bad, yet one error is reported. Its column, 30, is where
// ip_address begins, the first of the two, while its path ends at the endpoint's index.
TEST(NetworkSettingsTest, AnEmptyAddressTextFailsItsEndpointWhenSelected) {
  // The "none" network's endpoint has every address text empty: selecting one fails the
  // endpoint, and with it the list; the rest of the settings stand.
  EXPECT_EQ(answer(kInspected, RecordForm::Inspect,
                   "{ r { bridge networks { name ip_address { addr } gateway { addr } } } }"),
            sorted(R"({"data":{"r":{"bridge":"","networks":null}},"errors":[{"message":)"
                   R"("invalid IP address syntax","locations":[{"line":1,"column":30}],)"
                   R"("path":["r","networks",0]}]})"));
}

TEST(NetworkSettingsTest, EndpointsAnswerAddressesOfTheFamilyTheirTextHas) {
  EXPECT_EQ(
      answer(kBridged, RecordForm::Inspect,
             "{ r { bridge sandbox_id sandbox_key networks " + std::string(kEndpoint) + " } }"),
      data(R"({"bridge":"docker0","sandbox_id":"","sandbox_key":"","networks":[)"
           R"({"name":"bridge","ipam_config":{"ipv_4_address":{"addr":"172.17.0.9"},)"
           R"("ipv_6_address":{"addr":"2001:db8::9","is_ipv_6":true},"link_local_ips":[)"
           R"({"addr":"169.254.1.1","is_ipv_4":true},{"addr":"fe80::1","is_ipv_4":false},)"
           R"({"addr":"::ffff:10.0.0.1","is_ipv_4":false}]},"links":["a:b","a:b"],"aliases":[],)"
           R"("mac_address":"02:42:AC:11:00:09","driver_opts":{"mtu":"1500","":""},)"
           R"("gw_priority":-9223372036854775808,"network_id":"n1","endpoint_id":"",)"
           R"("gateway":{"addr":"172.17.0.1","is_ipv_4":true},)"
           R"("ip_address":{"addr":"::1","is_ipv_6":true},"ip_prefix_len":16,)"
           R"("ipv_6_gateway":{"addr":"10.0.0.1","is_ipv_4":true},)"
           R"("global_ipv_6_address":{"addr":"2001:db8::1:0:0:1"},"global_ipv_6_prefix_len":0,)"
           R"("dns_names":["web","web.local"]},)"
           R"({"name":"","ipam_config":null,"links":[],"mac_address":null,"aliases":null,)"
           R"("driver_opts":{},"gw_priority":4294967296,"network_id":null,"endpoint_id":null,)"
           R"("gateway":null,"ip_address":null,"ip_prefix_len":null,"ipv_6_gateway":null,)"
           R"("global_ipv_6_address":null,"global_ipv_6_prefix_len":null,"dns_names":null}]})"));
}

// A bad address inside ipam_config makes only that object null, because the field may be null. One
// directly on an endpoint goes further: the list's items may not be null, so the whole of
// "networks" becomes null and the bridge beside it survives.
TEST(NetworkSettingsTest, AddressFailuresStopAtTheNearestNullableField) {
  const struct {
    const char* name;
    const char* settings;
    // The expected error columns count characters in this text, so a changed space or field order
    // moves them. In the first case column 67 is where ipv_4_address begins, after the valid
    // ipv_6_address.
    const char* query;
    const char* expected;
  } cases[] = {
      {"bad IPAM address: ipam_config null, the endpoint stands",
       R"({"Networks":{"n":{"IPAMConfig":{"IPv4Address":"10.0.0.256","IPv6Address":"::1"},)"
       R"("MacAddress":"m"}}})",
       "{ r { networks { mac_address ipam_config { ipv_6_address { addr } ipv_4_address "
       "{ addr } } } } }",
       R"({"data":{"r":{"networks":[{"mac_address":"m","ipam_config":null}]}},"errors":[)"
       R"({"message":"invalid IP address syntax","locations":[{"line":1,"column":67}],)"
       R"("path":["r","networks",0,"ipam_config"]}]})"},
      {"unselected bad texts cause nothing",
       R"({"Networks":{"n":{"IPAMConfig":{"IPv4Address":"x","LinkLocalIPs":["fe80::1%eth0"]},)"
       R"("Gateway":"","IPv6Gateway":"1.2.3.4/8"}}})",
       "{ r { networks { name ipam_config { ipv_6_address { addr } } } } }",
       R"({"data":{"r":{"networks":[{"name":"n","ipam_config":{"ipv_6_address":null}}]}}})"},
      {"one bad link-local address fails the whole IPAM object",
       R"({"Networks":{"n":{"IPAMConfig":{"IPv6Address":"::2","LinkLocalIPs":["fe80::1",)"
       R"("fe80::1%eth0","bad"]}}}})",
       "{ r { networks { ipam_config { ipv_6_address { addr } link_local_ips { addr } } } } }",
       R"({"data":{"r":{"networks":[{"ipam_config":null}]}},"errors":[{"message":)"
       R"("invalid IP address syntax","locations":[{"line":1,"column":55}],)"
       R"("path":["r","networks",0,"ipam_config"]}]})"},
      {"second endpoint's gateway fails the list at its index, one error for two bad fields",
       R"({"Networks":{"ok":{"Gateway":"10.0.0.1"},"bad":{"Gateway":"010.0.0.1",)"
       R"("IPAddress":"1.2.3"}},"Bridge":"b"})",
       "{ r { bridge networks { name gateway { addr } ip_address { addr } } } }",
       R"({"data":{"r":{"bridge":"b","networks":null}},"errors":[{"message":)"
       R"("invalid IP address syntax","locations":[{"line":1,"column":30}],)"
       R"("path":["r","networks",1]}]})"},
      {"the same field under two aliases converts twice",
       R"({"Networks":{"n":{"Gateway":"fe80::a"}}})",
       "{ r { networks { a: gateway { addr } b: gateway { is_ipv_6 } } } }",
       R"({"data":{"r":{"networks":[{"a":{"addr":"fe80::a"},"b":{"is_ipv_6":true}}]}}})"},
      {"networks absent or empty", R"({"Networks":{}})", "{ r { networks { name } } }",
       R"({"data":{"r":{"networks":[]}}})"},
      {"networks null", R"({"Networks":null,"Bridge":null})", "{ r { bridge networks { name } } }",
       R"({"data":{"r":{"bridge":null,"networks":null}}})"},
  };
  // All cases use the inspect form, since some select the bridge, which a summary would answer
  // with null whatever the record holds.
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.settings, RecordForm::Inspect, c.query), sorted(c.expected)) << c.name;
  }
}

// The check covers the record before any query runs. The query below selects only the bridge, yet
// a wrong type deep inside a network is still refused, unlike a bad address text, which matters
// only when selected.
TEST(NetworkSettingsTest, SettingsThatDoNotDecodeAreRefused) {
  const struct {
    const char* settings;
    // The cases read as a summary have their fault under "Networks", the one member checked in
    // both forms. The faulty "Bridge" needs the inspect form to be noticed.
    RecordForm form;
    // The path joins member names and map keys with dots, as in `Networks.n.DriverOpts.mtu`, and
    // starts at the settings because no outer path is passed. The number 9223372036854775808 is
    // one above the largest i64, so it is an invalid value, not an invalid type.
    const char* error;
  } cases[] = {
      {R"({"Bridge":1})", RecordForm::Inspect,
       "invalid type: integer `1`, expected a string at `Bridge`"},
      {R"({"Networks":[]})", RecordForm::Summary,
       "invalid type: sequence, expected a map at `Networks`"},
      {R"({"Networks":{"n":null}})", RecordForm::Inspect,
       "invalid type: null, expected struct EndpointSettings at `Networks.n`"},
      {R"({"Networks":{"n":{"Gateway":7}}})", RecordForm::Summary,
       "invalid type: integer `7`, expected a string at `Networks.n.Gateway`"},
      {R"({"Networks":{"n":{"IPAMConfig":{"LinkLocalIPs":"fe80::1"}}}})", RecordForm::Inspect,
       "invalid type: string \"fe80::1\", expected a sequence at "
       "`Networks.n.IPAMConfig.LinkLocalIPs`"},
      {R"({"Networks":{"n":{"GwPriority":9223372036854775808}}})", RecordForm::Inspect,
       "invalid value: integer `9223372036854775808`, expected i64 at `Networks.n.GwPriority`"},
      {R"({"Networks":{"n":{"DriverOpts":{"mtu":1500}}}})", RecordForm::Inspect,
       "invalid type: integer `1500`, expected a string at `Networks.n.DriverOpts.mtu`"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so a change in wording or path fails the case. The settings
    // text is printed on failure because these cases have no names.
    EXPECT_EQ(answer(c.settings, c.form, "{ r { bridge } }"), std::string("decode: ") + c.error)
        << c.settings;
  }
  // A summary is not checked for what it does not carry.
  EXPECT_EQ(answer(R"({"Bridge":1,"Networks":{}})", RecordForm::Summary, "{ r { bridge } }"),
            data(R"({"bridge":null})"));
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
