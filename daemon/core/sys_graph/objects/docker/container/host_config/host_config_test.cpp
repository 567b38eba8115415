// A container's host configuration through a real schema: records answered by a real Engine
// compared with what the graph answers for them, the two record forms, hand-written records for
// members and values that Engine does not send, answers that must not decode, and the schema's
// view of every type.

#include "daemon/core/sys_graph/objects/docker/container/host_config/host_config.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/core/sys_graph/objects/docker/container/host_config/testdata/engine_records.hpp"
#include "daemon/core/sys_graph/objects/docker/container/host_config/testdata/harness.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using nlohmann::json;
using namespace testdata;

// Selects every field over each stored record and compares the answer with a reading of the same
// record taken straight from its JSON. The expected side doesn't go through the schema, so a wrong
// key or kind in the field table shows up as a difference.
TEST(DockerHostConfigTest, RealEngineRecordsAnswerEveryFieldAsDockerInspectShowsIt) {
  // The name beside each record is there for failure messages, since the records themselves are
  // too long to print usefully.
  const std::pair<const char*, std::string_view> records[] = {
      {"limits", testdata::kLimitsInspect},
      {"loose", testdata::kLooseInspect},
      {"devreq", testdata::kDevreqInspect},
      {"mounts", testdata::kMountsInspect},
  };
  for (const auto& [name, record] : records) {
    // The query runs through a real schema with the record as its data, and hc_of takes the host
    // configuration out of the response.
    const json got = hc_of(answer(record, RecordForm::Inspect, all_fields_query()));
    // The expected values are keyed by the graph's field names, so both sides can be indexed with
    // the same name below.
    const json want = seen_in(inspect_host_config(record));
    // A failed query would leave something other than an object here. Stopping at once matters
    // because `got` is const, and nlohmann's const operator[] with a key needs an object to look
    // in.
    ASSERT_TRUE(got.is_object()) << name << ": " << got;
    for (const Seen& field : seen_fields()) {
      // Comparing field by field, and not object with object, makes a failure name the field, for
      // example "limits.memory".
      EXPECT_EQ(got[field.field], want[field.field]) << name << "." << field.field;
    }
  }
}

TEST(DockerHostConfigTest, RealEngineRecordsShowTheSettingsTheContainersWereMadeWith) {
  // A few values spelled out, so that a comparison that agrees with a wrong reading still fails.
  const json limits = hc_of(
      answer(testdata::kLimitsInspect, RecordForm::Inspect,
             "{ hc { memory memory_swap cpu_quota pids_limit oom_score_adj shm_size cgroupns_mode "
             "isolation restart_policy { name maximum_retry_count } log_config { typ config } "
             "ulimits { name soft hard } blkio_device_read_bps { path rate } tmpfs sysctls "
             "device_cgroup_rules oom_kill_disable init readonly_rootfs } }"));
  // The sizes are in bytes: memory is 256 MiB, memory_swap 512 MiB, shm_size 128 MiB, and the read
  // rate 1048576 is 1 MiB per second. An empty string in an enum member answers as EMPTY, which is
  // how isolation appears here. The device rule stands twice in the answer because lists are
  // passed on with their duplicates.
  EXPECT_EQ(limits, json::parse(R"({"memory":268435456,"memory_swap":536870912,"cpu_quota":50000,
      "pids_limit":64,"oom_score_adj":-100,"shm_size":134217728,"cgroupns_mode":"PRIVATE",
      "isolation":"EMPTY","restart_policy":{"name":"ON_FAILURE","maximum_retry_count":5},
      "log_config":{"typ":"json-file","config":{"max-file":"2","max-size":"1m"}},
      "ulimits":[{"name":"nofile","soft":1024,"hard":2048},{"name":"nproc","soft":512,"hard":1024}],
      "blkio_device_read_bps":[{"path":"/dev/vda","rate":1048576}],"tmpfs":{"/run":"rw,size=64k"},
      "sysctls":{"net.ipv4.ip_forward":"1"},"device_cgroup_rules":["c 1:3 mr","c 1:3 mr"],
      "oom_kill_disable":true,"init":true,"readonly_rootfs":true})"));
  const json loose = hc_of(
      answer(testdata::kLooseInspect, RecordForm::Inspect,
             "{ hc { nano_cpus pid_mode cgroupns_mode auto_remove privileged console_size "
             "restart_policy { name } log_config { typ config } pids_limit ulimits { name } } }"));
  // nano_cpus counts billionths of a CPU, so 1500000000 is one and a half CPUs. The empty log
  // config stays an empty object, while pids_limit and ulimits answer null: empty and null are
  // kept apart. console_size gives height before width, 24 rows by 80 columns.
  EXPECT_EQ(loose, json::parse(R"({"nano_cpus":1500000000,"pid_mode":"host","cgroupns_mode":"HOST",
      "auto_remove":true,"privileged":true,"console_size":[24,80],"restart_policy":{"name":"NO"},
      "log_config":{"typ":"none","config":{}},"pids_limit":null,"ulimits":null})"));
  const json devreq = hc_of(answer(
      testdata::kDevreqInspect, RecordForm::Inspect,
      "{ hc { restart_policy { name } device_requests { driver count device_ids capabilities "
      "options } } }"));
  // These are the edge values of device requests. A count of -1 passes through as a number, an
  // empty capability list inside the outer list keeps its place, the device id "0" given twice
  // stays twice, and an empty driver name is an empty string and not null.
  EXPECT_EQ(devreq, json::parse(R"({"restart_policy":{"name":"UNLESS_STOPPED"},"device_requests":[
      {"driver":"nvidia","count":-1,"device_ids":[],"capabilities":[["gpu","compute"],[]],
       "options":{"mode":"x"}},
      {"driver":"","count":2,"device_ids":["0","0"],"capabilities":[],"options":{}}]})"));
}

// Works in two halves. Stored list items show what an Engine sends; hand-written items then put
// inspect members into a list item, to show that the form decides what is answered and not the
// presence of a member.
TEST(DockerHostConfigTest, ListItemsAnswerOnlyTheNetworkModeAndAnnotations) {
  // Every container of a real list answer: the network mode, and null for everything else.
  const json list = json::parse(testdata::kList);
  // With an empty list the loop below would run no comparison and the test would pass without
  // having tested a thing.
  ASSERT_FALSE(list.empty());
  for (const json& item : list) {
    const json got = hc_of(answer(item.dump(), RecordForm::Summary, all_fields_query()));
    ASSERT_TRUE(got.is_object()) << got;
    for (const Seen& field : seen_fields()) {
      // json() is JSON null, so every field except the network mode is expected to be null. That
      // includes annotations, which a list item may carry but these don't. The string_view makes
      // this a comparison of text and not of two pointers.
      const json want = field.field == std::string_view("network_mode") ? json("none") : json();
      EXPECT_EQ(got[field.field], want) << field.field;
    }
  }
  // Members only an inspect answer has are neither answered nor checked over a list item.
  const std::string item =
      R"({"HostConfig":{"NetworkMode":"bridge","Annotations":{"a":"1","b":"2"},"CpuShares":5,)"
      R"("Isolation":"bogus","Ulimits":"x","LogConfig":{"Type":"none"}}})";
  // The members are chosen so that reading them would show. CpuShares is a valid 5 and still
  // answers null; "bogus" is no isolation and "x" is no list, so checking either one would have
  // failed the whole record. Just the network mode and the annotations come through.
  EXPECT_EQ(hc_of(answer(item, RecordForm::Summary,
                         "{ hc { network_mode annotations cpu_shares isolation ulimits { name } "
                         "log_config { typ } } }")),
            json::parse(R"({"network_mode":"bridge","annotations":{"a":"1","b":"2"},)"
                        R"("cpu_shares":null,"isolation":null,"ulimits":null,"log_config":null})"));
  // Separates the ways a value can be empty: an empty string and an empty map are answered as they
  // are, while null and missing members both answer null. The last two rows do the same one level
  // up, where a null or missing HostConfig makes the whole object null instead of an object with
  // null fields.
  const struct {
    const char* item;
    // A list of pairs that each start with a string becomes a JSON object, and nullptr becomes
    // JSON null, so the rows can be written without parsing text.
    json want;
  } cases[] = {
      {R"({"HostConfig":{"NetworkMode":"","Annotations":{}}})",
       {{"network_mode", ""}, {"annotations", json::object()}}},
      {R"({"HostConfig":{"NetworkMode":null,"Annotations":null}})",
       {{"network_mode", nullptr}, {"annotations", nullptr}}},
      {R"({"HostConfig":{}})", {{"network_mode", nullptr}, {"annotations", nullptr}}},
      {R"({"HostConfig":null})", nullptr},
      {R"({"Id":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    // Both fields are selected in each case, so a row whose member is missing has to show an
    // explicit null for it.
    EXPECT_EQ(hc_of(answer(c.item, RecordForm::Summary, "{ hc { network_mode annotations } }")),
              c.want)
        << c.item;
  }
}

// Members and values the Engine here does not send, each as the only members of an inspect
// answer's host configuration.
TEST(DockerHostConfigTest, InspectMembersAnswerUnchangedAndAbsentOnesAsNull) {
  // A list of forty is built here because it is too long to write out in the table. The names run
  // downwards, from n39 to n0, so sorting the items or turning them round on the way would change
  // the answer.
  std::string many_ulimits = "[";
  json many_names = json::array();
  for (int i = 0; i < 40; ++i) {
    // The comma goes before each item except the first, which keeps the array valid JSON. For i =
    // 0 this adds {"Name":"n39"}, and for i = 39 it adds ,{"Name":"n0"}.
    many_ulimits += (i ? "," : "") + std::string(R"({"Name":"n)") + std::to_string(39 - i) + "\"}";
    // The expected item is built in the same pass from the same number, under the graph's
    // lower-case key. The doubled braces make it an object with one pair; a single pair of braces
    // would add a two-element array.
    many_names.push_back({{"name", "n" + std::to_string(39 - i)}});
  }
  many_ulimits += "]";
  // Each row gives a host configuration, the fields to select from it and the answer. Many rows
  // also select a field the record lacks, such as cpu_quota in the first, which has to answer
  // null. The numbers sit at or past usual limits: 65535 is the largest u16, 18446744073709551615
  // the largest u64, and 4000000000 doesn't fit the 32 bits that GraphQL itself gives an Int, yet
  // comes back unchanged.
  const struct {
    // A std::string and not a plain pointer, because the last row joins its text from the
    // generated list.
    std::string host_config;
    // Goes between the braces of the hc selection, so a row may hold nested selections, aliases
    // and __typename as well as plain field names.
    const char* selection;
    // A pointer so that a row can leave it null, which sends the comparison to the generated list
    // of names.
    const char* want;
  } cases[] = {
      {R"({"CpuShares":0,"MemorySwap":-1,"NanoCpus":4000000000,"CpuPeriod":100000,)"
       R"("Memory":536870912,"CpuPercent":50,"CpuCount":3,"KernelMemoryTCP":-5})",
       "cpu_shares memory_swap nano_cpus cpu_period memory cpu_percent cpu_count "
       "kernel_memory_tcp cpu_quota",
       R"({"cpu_shares":0,"memory_swap":-1,"nano_cpus":4000000000,"cpu_period":100000,)"
       R"("memory":536870912,"cpu_percent":50,"cpu_count":3,"kernel_memory_tcp":-5,)"
       R"("cpu_quota":null})"},
      {R"({"CpuShares":null,"NetworkMode":"","CpusetCpus":"0-3","Annotations":{"x":"y"}})",
       "cpu_shares network_mode cpuset_cpus annotations",
       R"({"cpu_shares":null,"network_mode":"","cpuset_cpus":"0-3","annotations":{"x":"y"}})"},
      {R"({"OomKillDisable":false,"Init":null,"PidsLimit":0,"IOMaximumBandwidth":5000000000,)"
       R"("IOMaximumIOps":-3,"BlkioWeight":65535,"CgroupParent":"","Devices":[],)"
       R"("DeviceCgroupRules":["a","a"]})",
       "oom_kill_disable init pids_limit io_maximum_bandwidth io_maximum_iops blkio_weight "
       "cgroup_parent devices { path_on_host } device_cgroup_rules",
       R"({"oom_kill_disable":false,"init":null,"pids_limit":0,"io_maximum_bandwidth":5000000000,)"
       R"("io_maximum_iops":-3,"blkio_weight":65535,"cgroup_parent":"","devices":[],)"
       R"("device_cgroup_rules":["a","a"]})"},
      {R"({"BlkioDeviceReadIOps":[{"Path":"/dev/a","Rate":0},{"Rate":-1},)"
       R"({"Path":"","Rate":5000000000}],"BlkioDeviceWriteBps":[{"Path":"/dev/sda","Rate":1048576}],)"
       R"("BlkioWeightDevice":[{"Path":"/dev/a","Weight":18446744073709551615},{"Path":null}]})",
       "blkio_device_read_iops { path rate } blkio_device_write_bps { path rate } "
       "blkio_device_read_bps { path } blkio_weight_device { path weight }",
       R"({"blkio_device_read_iops":[{"path":"/dev/a","rate":0},{"path":null,"rate":-1},)"
       R"({"path":"","rate":5000000000}],"blkio_device_write_bps":[{"path":"/dev/sda",)"
       R"("rate":1048576}],"blkio_device_read_bps":null,"blkio_weight_device":[{"path":"/dev/a",)"
       R"("weight":18446744073709551615},{"path":null,"weight":null}]})"},
      {R"({"DeviceRequests":[{},{"Driver":"","Count":4294967296,"DeviceIDs":[],)"
       R"("Capabilities":[["a","b"],[],["c"]],"Options":{}}],)"
       R"("Devices":[{"PathOnHost":"/dev/x","PathInContainer":"","CgroupPermissions":"zz"},)"
       R"({"PathOnHost":"/dev/x","PathInContainer":"","CgroupPermissions":null}]})",
       "device_requests { driver count device_ids capabilities options } "
       "devices { path_on_host path_in_container cgroup_permissions }",
       R"({"device_requests":[{"driver":null,"count":null,"device_ids":null,"capabilities":null,)"
       R"("options":null},{"driver":"","count":4294967296,"device_ids":[],)"
       R"("capabilities":[["a","b"],[],["c"]],"options":{}}],"devices":[{"path_on_host":"/dev/x",)"
       R"("path_in_container":"","cgroup_permissions":"zz"},{"path_on_host":"/dev/x",)"
       R"("path_in_container":"","cgroup_permissions":null}]})"},
      {R"({"Ulimits":[{"Name":"nofile","Soft":-1,"Hard":4294967296},{"Name":"nofile","Soft":9}],)"
       R"("LogConfig":{},"RestartPolicy":{"Name":"","MaximumRetryCount":-2}})",
       "ulimits { name soft hard } log_config { typ config } "
       "restart_policy { name maximum_retry_count }",
       R"({"ulimits":[{"name":"nofile","soft":-1,"hard":4294967296},)"
       R"({"name":"nofile","soft":9,"hard":null}],"log_config":{"typ":null,"config":null},)"
       R"("restart_policy":{"name":"EMPTY","maximum_retry_count":-2}})"},
      {R"({"LogConfig":null,"RestartPolicy":{"Name":"always","MaximumRetryCount":0}})",
       "log_config { typ } restart_policy { name maximum_retry_count }",
       R"({"log_config":null,"restart_policy":{"name":"ALWAYS","maximum_retry_count":0}})"},
      {R"({"RestartPolicy":{"MaximumRetryCount":3},"CgroupnsMode":"","Isolation":"hyperv"})",
       "restart_policy { name maximum_retry_count } cgroupns_mode isolation",
       R"({"restart_policy":{"name":null,"maximum_retry_count":3},"cgroupns_mode":"EMPTY",)"
       R"("isolation":"HYPERV"})"},
      {R"({"Isolation":"process","CgroupnsMode":null,"ConsoleSize":[0,0],"OomScoreAdj":-1000,)"
       R"("ShmSize":67108864,"StorageOpt":{"size":"120G"},"Sysctls":{},"IpcMode":"","UTSMode":""})",
       "isolation cgroupns_mode console_size oom_score_adj shm_size storage_opt sysctls tmpfs "
       "ipc_mode uts_mode cgroup",
       R"({"isolation":"PROCESS","cgroupns_mode":null,"console_size":[0,0],)"
       R"("oom_score_adj":-1000,"shm_size":67108864,"storage_opt":{"size":"120G"},"sysctls":{},)"
       R"("tmpfs":null,"ipc_mode":"","uts_mode":"","cgroup":null})"},
      {R"({"Isolation":"default","ConsoleSize":[1,2,18446744073709551615],)"
       R"("OomScoreAdj":5000000000,"Binds":[],"Dns":["a","a",""],"VolumeDriver":"",)"
       R"("AutoRemove":false,"PublishAllPorts":false,"Privileged":false,"ReadonlyRootfs":false})",
       "isolation console_size oom_score_adj binds dns dns_options volume_driver auto_remove "
       "publish_all_ports privileged readonly_rootfs",
       R"({"isolation":"DEFAULT","console_size":[1,2,18446744073709551615],)"
       R"("oom_score_adj":5000000000,"binds":[],"dns":["a","a",""],"dns_options":null,)"
       R"("volume_driver":"","auto_remove":false,"publish_all_ports":false,"privileged":false,)"
       R"("readonly_rootfs":false})"},
      {R"({"CpuShares":7})", "a: cpu_shares b: cpu_shares __typename",
       R"({"a":7,"b":7,"__typename":"HostConfig"})"},
      {R"({"Ulimits":)" + many_ulimits + "}", "ulimits { name }",
       nullptr},  // compared below: forty items in the record's order
  };
  for (const auto& c : cases) {
    // The row's text is wrapped into a record whose one member is HostConfig. The other members an
    // inspect answer would have are not needed to answer these fields.
    const json got = hc_of(answer(R"({"HostConfig":)" + c.host_config + "}", RecordForm::Inspect,
                                  std::string("{ hc { ") + c.selection + " } }"));
    // A null expectation stands for {"ulimits": many_names}, the forty names in the order they
    // were generated.
    const json want = c.want ? json::parse(c.want) : json{{"ulimits", many_names}};
    // JSON equality ignores the order of an object's keys but not the order of an array's items.
    // The rows can thus list keys freely, while lists have to come back in the record's order.
    EXPECT_EQ(got, want) << c.host_config;
  }
}

// Calls the checker directly, without a schema or a query, and compares the whole error text. No
// path is passed, so the errors name members from inside the host configuration, as in
// `Ulimits[0].Soft`.
TEST(DockerHostConfigTest, AnswersThatDoNotDecodeAreRefusedWithTheMembersPath) {
  // The texts follow three patterns. A wrong JSON type is an "invalid type"; a whole number
  // outside the range is an "invalid value"; unknown enum text is an "unknown variant" followed by
  // the accepted spellings. The range rows sit one past the limit: 65536 for a u16 and
  // 9223372036854775808, which is 2^63, for an i64. Enum rows show that the Engine's exact
  // spelling counts, so Hyperv is refused, and so is PRIVATE, the name the graph itself uses for
  // `private`.
  const struct {
    const char* host_config;
    // The Summary rows break either the member as a whole, the network mode or the annotations,
    // since a list item is checked for those alone.
    RecordForm form;
    // The path at the end is built from keys and indexes down to the bad value:
    // `DeviceRequests[0].Capabilities[0][1]` is the second entry of the first inner list. When the
    // host configuration itself has the wrong type, the text has no path at all.
    const char* error;
  } cases[] = {
      {"[]", RecordForm::Inspect, "invalid type: sequence, expected struct HostConfig"},
      {"5", RecordForm::Summary, "invalid type: integer `5`, expected struct HostConfig"},
      {R"({"NetworkMode":5})", RecordForm::Summary,
       "invalid type: integer `5`, expected a string at `NetworkMode`"},
      {R"({"Annotations":{"a":1}})", RecordForm::Summary,
       "invalid type: integer `1`, expected a string at `Annotations.a`"},
      {R"({"CpuShares":"512"})", RecordForm::Inspect,
       "invalid type: string \"512\", expected i64 at `CpuShares`"},
      {R"({"Memory":1.5})", RecordForm::Inspect,
       "invalid type: floating point `1.5`, expected i64 at `Memory`"},
      {R"({"NanoCpus":9223372036854775808})", RecordForm::Inspect,
       "invalid value: integer `9223372036854775808`, expected i64 at `NanoCpus`"},
      {R"({"BlkioWeight":65536})", RecordForm::Inspect,
       "invalid value: integer `65536`, expected u16 at `BlkioWeight`"},
      {R"({"Isolation":"Hyperv"})", RecordForm::Inspect,
       "unknown variant `Hyperv`, expected one of ``, `default`, `process`, `hyperv` at "
       "`Isolation`"},
      {R"({"CgroupnsMode":"PRIVATE"})", RecordForm::Inspect,
       "unknown variant `PRIVATE`, expected one of ``, `private`, `host` at "
       "`CgroupnsMode`"},
      {R"({"CgroupnsMode":1})", RecordForm::Inspect,
       "invalid type: integer `1`, expected a string at `CgroupnsMode`"},
      {R"({"RestartPolicy":{"Name":"Always"}})", RecordForm::Inspect,
       "unknown variant `Always`, expected one of ``, `no`, `always`, `unless-stopped`, "
       "`on-failure` at `RestartPolicy.Name`"},
      {R"({"RestartPolicy":{"Name":"on_failure"}})", RecordForm::Inspect,
       "unknown variant `on_failure`, expected one of ``, `no`, `always`, `unless-stopped`, "
       "`on-failure` at `RestartPolicy.Name`"},
      {R"({"RestartPolicy":[]})", RecordForm::Inspect,
       "invalid type: sequence, expected struct RestartPolicy at `RestartPolicy`"},
      {R"({"Ulimits":[{"Name":"nofile","Soft":1.5}]})", RecordForm::Inspect,
       "invalid type: floating point `1.5`, expected i64 at `Ulimits[0].Soft`"},
      {R"({"Ulimits":[{},null]})", RecordForm::Inspect,
       "invalid type: null, expected struct ResourcesUlimits at `Ulimits[1]`"},
      {R"({"BlkioWeightDevice":[{"Weight":-1}]})", RecordForm::Inspect,
       "invalid value: integer `-1`, expected u64 at `BlkioWeightDevice[0].Weight`"},
      {R"({"BlkioDeviceWriteIOps":[{"Rate":"1"}]})", RecordForm::Inspect,
       "invalid type: string \"1\", expected i64 at `BlkioDeviceWriteIOps[0].Rate`"},
      {R"({"DeviceRequests":[{"Capabilities":[["gpu",null]]}]})", RecordForm::Inspect,
       "invalid type: null, expected a string at "
       "`DeviceRequests[0].Capabilities[0][1]`"},
      {R"({"DeviceRequests":[{"Options":{"a":1}}]})", RecordForm::Inspect,
       "invalid type: integer `1`, expected a string at `DeviceRequests[0].Options.a`"},
      {R"({"Devices":[{"PathOnHost":7}]})", RecordForm::Inspect,
       "invalid type: integer `7`, expected a string at `Devices[0].PathOnHost`"},
      {R"({"LogConfig":{"Config":{"max-size":1}}})", RecordForm::Inspect,
       "invalid type: integer `1`, expected a string at `LogConfig.Config.max-size`"},
      {R"({"Binds":"x"})", RecordForm::Inspect,
       "invalid type: string \"x\", expected a sequence at `Binds`"},
      {R"({"ConsoleSize":[-1,2]})", RecordForm::Inspect,
       "invalid value: integer `-1`, expected u64 at `ConsoleSize[0]`"},
      {R"({"Tmpfs":[]})", RecordForm::Inspect, "invalid type: sequence, expected a map at `Tmpfs`"},
      {R"({"Privileged":"true"})", RecordForm::Inspect,
       "invalid type: string \"true\", expected a boolean at `Privileged`"},
  };
  for (const auto& c : cases) {
    // Parsed with the daemon's own JSON parser, because that is the type the checker takes;
    // nlohmann is used in these tests for queries and expectations.
    auto parsed = common::json::parse(c.host_config);
    // A row has to be valid JSON first, or a typing mistake in the table could pass for a refusal
    // by the checker.
    ASSERT_TRUE(parsed) << c.host_config;
    auto ok = check_host_config(*parsed, c.form);
    // Has to stop the test if the check passed, because reading error() from an expected that
    // holds a value is undefined.
    ASSERT_FALSE(ok) << c.host_config;
    EXPECT_EQ(ok.error(), c.error);
  }
  // A real inspect answer and a real list answer decode, each as its own form.
  for (std::string_view record : {testdata::kLimitsInspect, testdata::kLooseInspect,
                                  testdata::kDevreqInspect, testdata::kMountsInspect}) {
    // The parsed record is a temporary, and find gives a pointer into it. That works because the
    // temporary lives until the end of the full expression, which includes the check. Storing the
    // pointer first and checking on the next line would leave it dangling.
    EXPECT_TRUE(
        check_host_config(*common::json::parse(record)->find("HostConfig"), RecordForm::Inspect));
  }
  // Given a name, unlike the records above, because the loop walks over its items and the document
  // has to outlive the loop.
  const auto list = common::json::parse(testdata::kList);
  ASSERT_TRUE(list);
  for (const auto& item : *list) {
    // Each item is checked as Summary, the form that matches where it came from.
    EXPECT_TRUE(check_host_config(item["HostConfig"], RecordForm::Summary));
  }
}

// Introspection of every type a host configuration yields: names, descriptions, field order and
// printed types.
TEST(DockerHostConfigTest, SchemaShowsEveryTypeWithItsFieldsInOrder) {
  // The schema is put together by hand and then asked about itself through introspection. The
  // expectations below are written out in full, so a change to a field's name, type, place or
  // quoted description has to be made here too.
  SchemaParts parts;
  // This is the one registration call in the test, so it has to bring in every nested object, enum
  // and scalar looked up below.
  register_host_config(parts);
  // Gives the schema a query field that yields the type. Introspection reads types and not data,
  // so the resolver has no record to offer and answers null. Its co_return is what makes the
  // lambda a coroutine, as its awaitable result type requires.
  parts.query_field(
      QueryField::Docker, "hc: HostConfig",
      [](const graphql::ResolveContext&) -> boost::asio::awaitable<graphql::Resolved> {
        co_return graphql::Resolved::null();
      });
  // Runs one introspection query for the named type and returns its __type value. The type of a
  // field is asked for five levels deep because the deepest one here needs it: capabilities is
  // [[String!]!], which reads as list, non-null, list, non-null, String. One level less would cut
  // off the name.
  auto type_of = [&](const std::string& name) {
    const std::string got = run(
        parts, "{ __type(name: \"" + name +
                   "\") { kind description fields { name description type { kind name ofType { "
                   "kind name ofType { kind name ofType { kind name ofType { kind name } } } } } } "
                   "enumValues { name description } } }");
    // The false turns exceptions off, so text that isn't JSON gives a discarded value, which the
    // next condition tests for.
    const json parsed = json::parse(got, nullptr, false);
    // The conditions go from the outside in: the text has to parse, then hold "data", and "data"
    // has to be an object and not the null that a failed query can leave there.
    if (parsed.is_discarded() || !parsed.contains("data") || !parsed["data"].is_object()) {
      // Records the failure with the full response and carries on. GoogleTest's ASSERT macros
      // can't be used here, as they return without a value and this lambda has to return one.
      ADD_FAILURE() << got;
      return json::object();
    }
    return parsed["data"]["__type"];
  };
  // A printed type reference: "[String!]", "Bytes".
  std::function<std::string(const json&)> printed = [&](const json& t) -> std::string {
    // Unwraps one layer per call and puts its mark around what is inside. For [[String!]!] the
    // calls reach String first, then add "!", the brackets, "!" and the outer brackets on the way
    // back.
    if (t["kind"] == "NON_NULL") return printed(t["ofType"]) + "!";
    if (t["kind"] == "LIST") return "[" + printed(t["ofType"]) + "]";
    // A type that is neither a list nor non-null has a name of its own, and this ends the
    // recursion.
    return t["name"].get<std::string>();
  };
  // Turns the fields of a type into lines such as "memory: Bytes", in the order introspection
  // gives them. Keeping them in a vector makes order part of the comparison, which a map would
  // lose.
  auto fields_of = [&](const json& type) {
    std::vector<std::string> out;
    for (const json& f : type["fields"]) {
      out.push_back(f["name"].get<std::string>() + ": " + printed(f["type"]));
    }
    return out;
  };
  // Looks a field up by name, because introspection answers the fields as an array and not as an
  // object with keys.
  auto description_of = [](const json& type, const std::string& field) {
    for (const json& f : type["fields"]) {
      // May well be JSON null, which is how a field without a description appears.
      if (f["name"] == field) return f["description"];
    }
    // A string and not null, so that a misspelt or missing field can't be taken for a field that
    // simply has no description.
    return json("no such field");
  };

  const json hc = type_of("HostConfig");
  EXPECT_EQ(hc["description"], "Host-specific runtime information of the container.");
  // The full list in schema order. Each field may be null, since a missing member answers null,
  // but the items of a list may not: [String!] and not [String]. The unit scalars are part of
  // this, so changing memory from Bytes to Int fails here although the numbers in the answers
  // would be the same.
  const std::vector<std::string> hc_fields = {"network_mode: String",
                                              "annotations: JSONObject",
                                              "cpu_shares: Int",
                                              "cpu_period: Microseconds",
                                              "cpu_quota: Microseconds",
                                              "cpu_realtime_period: Microseconds",
                                              "cpu_realtime_runtime: Microseconds",
                                              "cpuset_cpus: String",
                                              "cpuset_mems: String",
                                              "nano_cpus: Int",
                                              "cpu_count: Int",
                                              "cpu_percent: Percent",
                                              "memory: Bytes",
                                              "memory_reservation: Bytes",
                                              "memory_swap: Bytes",
                                              "memory_swappiness: Int",
                                              "kernel_memory_tcp: Bytes",
                                              "blkio_weight: Int",
                                              "blkio_weight_device: [BlkioWeightDevice!]",
                                              "blkio_device_read_bps: [ThrottleDevice!]",
                                              "blkio_device_write_bps: [ThrottleDevice!]",
                                              "blkio_device_read_iops: [ThrottleDevice!]",
                                              "blkio_device_write_iops: [ThrottleDevice!]",
                                              "io_maximum_iops: Int",
                                              "io_maximum_bandwidth: Bytes",
                                              "cgroup_parent: String",
                                              "devices: [DeviceMapping!]",
                                              "device_cgroup_rules: [String!]",
                                              "device_requests: [DeviceRequest!]",
                                              "oom_kill_disable: Boolean",
                                              "init: Boolean",
                                              "pids_limit: Int",
                                              "ulimits: [ResourcesUlimits!]",
                                              "binds: [String!]",
                                              "volume_driver: String",
                                              "volumes_from: [String!]",
                                              "mounts: [Mount!]",
                                              "container_id_file: String",
                                              "log_config: HostConfigLogConfig",
                                              "restart_policy: RestartPolicy",
                                              "auto_remove: Boolean",
                                              "port_bindings: [PortBinding!]",
                                              "dns: [String!]",
                                              "dns_options: [String!]",
                                              "dns_search: [String!]",
                                              "extra_hosts: [String!]",
                                              "links: [String!]",
                                              "publish_all_ports: Boolean",
                                              "cap_add: [String!]",
                                              "cap_drop: [String!]",
                                              "privileged: Boolean",
                                              "readonly_rootfs: Boolean",
                                              "security_opt: [String!]",
                                              "masked_paths: [String!]",
                                              "readonly_paths: [String!]",
                                              "ipc_mode: String",
                                              "pid_mode: String",
                                              "uts_mode: String",
                                              "userns_mode: String",
                                              "cgroupns_mode: HostConfigCgroupnsModeEnum",
                                              "isolation: HostConfigIsolationEnum",
                                              "console_size: [Int!]",
                                              "group_add: [String!]",
                                              "cgroup: String",
                                              "oom_score_adj: Int",
                                              "storage_opt: JSONObject",
                                              "tmpfs: JSONObject",
                                              "shm_size: Bytes",
                                              "sysctls: JSONObject",
                                              "runtime: String"};
  // One comparison of the whole list finds a missing field, an extra one, a changed type and a
  // changed order alike.
  EXPECT_EQ(fields_of(hc), hc_fields);
  for (const json& f : hc["fields"]) {
    // The port-binding list is the one field the schema leaves undescribed.
    if (f["name"] == "port_bindings") {
      // The field table holds an empty string for this description, and the schema has to show it
      // as null and not as empty text.
      EXPECT_TRUE(f["description"].is_null());
      continue;
    }
    EXPECT_TRUE(f["description"].is_string()) << f["name"];
    // Falls back to empty text when there is no description. EXPECT carries on after a failure,
    // and get would throw on a null, ending the test before the remaining fields are looked at.
    const std::string d = f["description"].is_string() ? f["description"].get<std::string>() : "";
    // Catches descriptions that are empty or that begin or end with white space, as a line break
    // left over at the end of a joined literal would. The test for empty comes first because front
    // and back need at least one character. The cast is needed since isspace is undefined for
    // negative values, which a plain char can have in UTF-8 text.
    EXPECT_FALSE(d.empty() || std::isspace(static_cast<unsigned char>(d.front())) ||
                 std::isspace(static_cast<unsigned char>(d.back())))
        << f["name"];
  }
  // Exact texts for a selection of fields; the loop above covers the rest for shape alone. The
  // line breaks belong to the text, including the blank line in network_mode, so rewrapping a
  // literal in the field table without keeping its \n marks fails here.
  const std::pair<const char*, const char*> quoted[] = {
      {"network_mode",
       "Networking mode used by the container.\n\nExamples include `host`, `none`, `bridge`, or "
       "`container:<id>`.\nFor backward compatibility — detailed network info is in "
       "`NetworkSettings.Networks`."},
      {"annotations", "Arbitrary key-value metadata (annotations) attached to the container."},
      {"cpu_period", "The length of a CPU period in microseconds."},
      {"nano_cpus", "CPU quota in units of 10-9 CPUs."},
      {"memory_swap", "Total memory limit (memory + swap). Set as -1 to enable unlimited swap."},
      {"memory_swappiness",
       "Tune a container's memory swappiness behavior. Accepts an integer between 0 and 100."},
      {"blkio_weight", "Block IO weight (relative weight)."},
      {"io_maximum_bandwidth",
       "Maximum IO in bytes per second for the container system drive (Windows only)."},
      {"init",
       "Run an init inside the container that forwards signals and reaps processes. This "
       "field\nis omitted if empty, and the default (as configured on the daemon) is used."},
      {"pids_limit",
       "Tune a container's PIDs limit. Set 0 or -1 for unlimited, or null to not change."},
      {"volumes_from",
       "A list of volumes to inherit from another container, specified in the form\n<container "
       "name>[:<ro|rw>]."},
      {"log_config", "The logging configuration for this container"},
      {"restart_policy",
       "The behavior to apply when the container exits. The default is not to restart. An "
       "ever\nincreasing delay (double the previous delay, starting at 100ms) is added before "
       "each\nrestart to prevent flooding the server."},
      {"auto_remove",
       "Automatically remove the container when the container's process exits. This has "
       "no\neffect if RestartPolicy is set."},
      {"cap_add",
       "A list of kernel capabilities to add to the container. Conflicts with option "
       "'Capabilities'."},
      {"cap_drop",
       "A list of kernel capabilities to drop from the container. Conflicts with option "
       "'Capabilities'."},
      {"isolation", "Isolation technology of the container. (Windows only)"},
      {"console_size", "Initial console size, as an [height, width] array."},
      {"shm_size", "Size of `/dev/shm` in bytes. If omitted, the system uses 64MB."},
  };
  for (const auto& [field, text] : quoted) EXPECT_EQ(description_of(hc, field), text) << field;
  // Just the end of this description is compared, from its last line break on, so the sentence
  // about units in front of it can be reworded freely.
  const json iops = description_of(hc, "io_maximum_iops");
  // Has to stop here if the field is missing a text, because get would throw on a null.
  ASSERT_TRUE(iops.is_string());
  EXPECT_TRUE(iops.get<std::string>().ends_with(
      "\nMaximum IOps for the container system drive (Windows only)"));

  // The nested objects that the host configuration yields, each with its description, its fields
  // in order and a description for each field. PortBinding and Mount are not in this list.
  const struct {
    const char* name;
    const char* description;
    // Written in the form that fields_of prints. As in the host configuration, a field may be null
    // while the items of its lists may not, down to both levels of [[String!]!].
    std::vector<std::string> fields;
    std::vector<std::pair<const char*, const char*>> descriptions;
  } objects[] = {
      {"BlkioWeightDevice",
       "Block IO weight configuration for a specific device.",
       {"path: String", "weight: Int"},
       {{"path", "Device path"}, {"weight", "Block IO weight (relative device weight)"}}},
      {"ThrottleDevice",
       "Device throttling configuration for block I/O operations.",
       {"path: String", "rate: Bytes"},
       {{"path", "Device path"},
        {"rate",
         "Rate in bytes per second for BPS throttling, or operations per second for IOPS "
         "throttling"}}},
      {"DeviceMapping",
       "A device mapping between the host and container.",
       {"path_on_host: String", "path_in_container: String", "cgroup_permissions: String"},
       {{"path_on_host", "The path on the host system"},
        {"path_in_container", "The path inside the container"},
        {"cgroup_permissions", "Permissions for the device in the cgroup (e.g., \"rwm\")"}}},
      {"DeviceRequest",
       "A request for devices to be sent to device drivers.",
       {"driver: String", "count: Int", "device_ids: [String!]", "capabilities: [[String!]!]",
        "options: JSONObject"},
       {{"driver", "Driver name"},
        {"count", "Number of devices to request"},
        {"device_ids", "List of device IDs as recognized by the device driver"},
        {"capabilities", "A list of capabilities; an OR list of AND lists of capabilities"},
        {"options",
         "Driver-specific options, specified as key/value pairs. These options are passed "
         "directly\nto the driver."}}},
      {"ResourcesUlimits",
       "Resource limits to set in the container.",
       {"name: String", "soft: Int", "hard: Int"},
       {{"name", "Name of ulimit (e.g., \"nofile\", \"nproc\")"},
        {"soft", "Soft limit"},
        {"hard", "Hard limit"}}},
      {"HostConfigLogConfig",
       "The logging configuration for this container.",
       {"typ: String", "config: JSONObject"},
       {{"typ",
         "Name of the logging driver used for the container or \"none\" if logging is disabled"},
        {"config", "Driver-specific configuration options for the logging driver"}}},
      {"RestartPolicy",
       "The behavior to apply when the container exits. The default is not to restart. An "
       "ever\nincreasing delay (double the previous delay, starting at 100ms) is added before "
       "each\nrestart to prevent flooding the server.",
       {"name: RestartPolicyNameEnum", "maximum_retry_count: Int"},
       {{"name",
         "The restart policy name. Possible values:\n\n- EMPTY: Empty string means not to "
         "restart\n- NO: Do not automatically restart\n- ALWAYS: Always restart\n- "
         "UNLESS_STOPPED: Restart always except when the user has manually stopped the "
         "container\n- ON_FAILURE: Restart only when the container exit code is non-zero"},
        {"maximum_retry_count",
         "If on-failure is used, the number of times to retry before giving up."}}},
  };
  for (const auto& o : objects) {
    const json type = type_of(o.name);
    // Goes before the details so that a name registered as another kind of type is reported as
    // such.
    EXPECT_EQ(type["kind"], "OBJECT") << o.name;
    EXPECT_EQ(type["description"], o.description) << o.name;
    // Compares the whole list, so a field added to one of these types has to be added to its row
    // as well.
    EXPECT_EQ(fields_of(type), o.fields) << o.name;
    for (const auto& [field, text] : o.descriptions) {
      // A misspelt name in a row fails too: the lookup then gives "no such field", which matches
      // none of the texts.
      EXPECT_EQ(description_of(type, field), text) << o.name << "." << field;
    }
  }

  // The enums and their values in order. Each starts with EMPTY, the graph's name for the Engine's
  // empty string, since an enum value in GraphQL can't be an empty name. The values of the first
  // two have no description and show null; those of the restart policy have one each.
  const struct {
    const char* name;
    const char* description;
    json values;
  } enums[] = {
      {"HostConfigCgroupnsModeEnum", "Cgroup namespace mode for the container.",
       json::parse(R"([{"name":"EMPTY","description":null},{"name":"PRIVATE","description":null},
                       {"name":"HOST","description":null}])")},
      {"HostConfigIsolationEnum", "Isolation technology of the container (Windows only).",
       json::parse(R"([{"name":"EMPTY","description":null},{"name":"DEFAULT","description":null},
                       {"name":"PROCESS","description":null},
                       {"name":"HYPERV","description":null}])")},
      {"RestartPolicyNameEnum", "The behavior to apply when the container exits.",
       json::parse(R"([{"name":"EMPTY","description":"Empty string means not to restart."},
         {"name":"NO","description":"Do not automatically restart."},
         {"name":"ALWAYS","description":"Always restart."},
         {"name":"UNLESS_STOPPED","description":
           "Restart always except when the user has manually stopped the container."},
         {"name":"ON_FAILURE",
          "description":"Restart only when the container exit code is non-zero."}])")},
  };
  for (const auto& e : enums) {
    const json type = type_of(e.name);
    EXPECT_EQ(type["kind"], "ENUM") << e.name;
    EXPECT_EQ(type["description"], e.description) << e.name;
    // The query asks for name and description and no more, so each value has exactly the two keys
    // written in the rows. Order counts among the values but not between the keys of one value.
    EXPECT_EQ(type["enumValues"], e.values) << e.name;
  }
  // The scalars that the field types above refer to besides GraphQL's built-in ones. Their kind
  // alone is compared; a scalar that was not registered would have no type to report and fail
  // here.
  for (const char* scalar : {"Bytes", "Microseconds", "Percent", "JSONObject"}) {
    EXPECT_EQ(type_of(scalar)["kind"], "SCALAR") << scalar;
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
