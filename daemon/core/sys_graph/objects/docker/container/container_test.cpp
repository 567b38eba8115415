// The container's GraphQL types over records captured from Debian's Engine (API 1.41, the engine's
// temporary root renamed) and over hand-written records for members newer than that API and for
// answers that must not decode. Each record is checked as the client checks it, then answered
// through a real schema.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "daemon/core/sys_graph/objects/docker/container/test_probe.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using namespace probe;

// Returns the file's raw text, because the probes decode text themselves. A file that cannot be
// opened gives an empty text rather than an error, and the failure then shows up later, where that
// text is parsed.
std::string testdata(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZELK_DOCKER_SOURCE_DIR) / "container" / "testdata" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields that have a row in the summary table and none in the inspect table. The inspect test
// selects them all and expects null, so a field that gains an inspect row must leave this list.
constexpr const char* kSummaryOnly[] = {"names", "image_id", "command", "created",
                                        "ports", "labels",   "state",   "status"};
// The reverse list, expected to be null on a listed container. The field state_full also belongs
// to the inspect form alone but is not included here; the test of state, network settings and
// stats covers it.
constexpr const char* kInspectOnly[] = {"name",
                                        "created_str",
                                        "path",
                                        "args",
                                        "resolv_conf_path",
                                        "hostname_path",
                                        "hosts_path",
                                        "log_path",
                                        "restart_count",
                                        "driver",
                                        "platform",
                                        "mount_label",
                                        "process_label",
                                        "app_armor_profile",
                                        "exec_ids",
                                        "graph_driver",
                                        "config"};

// Joins the names of the groups into one selection, each followed by a space. A group of "args"
// and "config" becomes "args config { hostname } ".
std::string selection_of(std::initializer_list<std::span<const char* const>> groups) {
  std::string out;
  for (auto group : groups) {
    for (const char* field : group) {
      out += field;
      // GraphQL refuses a field of object type without a selection of its own, and refuses braces
      // on a scalar. These three are the object fields in the two lists above, so another object
      // field added to either list needs a line here too.
      if (std::string_view(field) == "graph_driver") out += " { name data }";
      if (std::string_view(field) == "config") out += " { hostname }";
      if (std::string_view(field) == "ports") out += " { ip }";
      out += ' ';
    }
  }
  return out;
}

// Every summary field against the Engine's member of the same container, and every field the
// summary lacks as null.
TEST(DockerContainerTest, CapturedListAnswersEachFieldFromItsMember) {
  // The same text is used twice: the probe answers from it, and the parsed copy supplies the
  // expected values. A field can therefore be compared for every container in the capture without
  // writing its values here.
  const std::string text = testdata("engine_list.json");
  const auto engine = nlohmann::json::parse(text);
  // The fields of the other form are selected in the same query, so their nulls are seen next to
  // real values from the same container.
  const auto got =
      answer(list_probe(text),
             "list { id names image image_id command created size_rw size_root_fs "
             "labels state status ports { ip private_port public_port typ } " +
                 std::string(kMountPointSelection) + " " + selection_of({kInspectOnly}) + " }");
  // A refused record comes back as a plain string with no "data" member. Stopping here prints that
  // string, while going on would index into a value that has no such key.
  ASSERT_TRUE(got.contains("data")) << got.dump();
  const auto& list = got["data"]["probe"]["list"];
  ASSERT_EQ(list.size(), engine.size());
  // Gathers the states that were answered, so that the test can tell afterwards how much of the
  // enum the capture exercised.
  std::set<std::string> states;
  for (std::size_t i = 0; i < engine.size(); ++i) {
    const auto& want = engine[i];
    const auto& have = list[i];
    // Pairs a GraphQL field with the Engine's name for the member. The state and the mounts are
    // missing from this table because their answers are not spelled as the Engine spells them, and
    // they are compared separately below.
    const std::pair<const char*, const char*> same[] = {
        {"id", "Id"},           {"names", "Names"},
        {"image", "Image"},     {"image_id", "ImageID"},
        {"command", "Command"}, {"created", "Created"},
        {"size_rw", "SizeRw"},  {"size_root_fs", "SizeRootFs"},
        {"labels", "Labels"},   {"status", "Status"},
        {"ports", "Ports"}};
    for (const auto& [field, member] : same) {
      EXPECT_EQ(have[field], engine_member(want, member)) << i << " " << field;
    }
    // The Engine writes states in lower case and the schema's enum values are in upper case, so
    // "running" is expected as "RUNNING".
    EXPECT_EQ(have["state"], upper(want["State"])) << i;
    states.insert(have["state"]);
    EXPECT_EQ(have["mounts"], mount_points_of(engine_member(want, "Mounts"))) << i;
    for (const char* field : kInspectOnly) EXPECT_TRUE(have[field].is_null()) << i << field;
  }
  // The set must match exactly. A capture that loses its paused container, or gains one in a fifth
  // state, fails here even if every single field still agrees.
  EXPECT_EQ(states, (std::set<std::string>{"CREATED", "RUNNING", "PAUSED", "EXITED"}));
  // These values are written out rather than derived from the capture, so they do not depend on
  // the comparison helpers. The indexes follow the order of the containers in the file, and a new
  // capture can move them.
  EXPECT_EQ(list[4]["names"], nlohmann::json::array({"/web"}));
  // A label with an empty text is kept as an empty text and is neither dropped nor turned into
  // null.
  EXPECT_EQ(list[4]["labels"], nlohmann::json({{"app", "web"}, {"empty", ""}}));
  // On a mount point, propagation is a plain String, so it stays in the Engine's lower case. The
  // bind options of a host configuration mount use an enum for it and answer "RSHARED".
  EXPECT_EQ(list[0]["mounts"][0]["propagation"], "rshared");
}

// Every inspect field against its member, the configuration and health check field by field, and
// every summary-only field as null.
TEST(DockerContainerTest, CapturedInspectAnswersEachFieldFromItsMember) {
  // Each file is one inspected container, and the loop applies the same expectations to all of
  // them.
  for (const char* file : {"engine_container_web.json", "engine_container_fresh.json",
                           "engine_container_porttry.json", "engine_container_done.json"}) {
    // Puts the file name into each failure message, since the assertions in the loop are otherwise
    // the same for all four files.
    SCOPED_TRACE(file);
    const std::string text = testdata(file);
    const auto want = nlohmann::json::parse(text);
    // The selection joins the fields that the inspect form carries with those it lacks, so one
    // answer serves both comparisons below.
    const auto got = answer(inspect_probe(text), "inspect { " + std::string(kInspectSelection) +
                                                     " " + selection_of({kSummaryOnly}) + " }");
    ASSERT_TRUE(got.contains("data")) << got.dump();
    const auto& have = got["data"]["probe"]["inspect"];
    expect_inspect_fields(have, want);
    // Null is expected even where the record has a member of that name. The inspect form has a
    // "State", for example, but it is an object and is answered by state_full, not by state.
    for (const char* field : kSummaryOnly) EXPECT_TRUE(have[field].is_null()) << field;
  }
  // A second, narrow query on one capture, whose answer is written out in full below.
  const auto web = answer(inspect_probe(testdata("engine_container_web.json")),
                          "inspect { created_str config { stop_timeout exposed_ports "
                          "healthcheck { test interval retries start_interval } } }");
  // The creation time keeps all nine digits of its fraction because it is passed on as text. The
  // interval stays in nanoseconds, so one second is 1000000000. The exposed ports keep their empty
  // objects as values, and start_interval is null because the record gives no value for it.
  EXPECT_EQ(web["data"]["probe"]["inspect"],
            nlohmann::json::parse(
                R"({"created_str":"2026-12-14T04:26:24.191865816Z","config":{"stop_timeout":7,)"
                R"("exposed_ports":{"53/udp":{},"80/tcp":{}},"healthcheck":{"test":["CMD-SHELL",)"
                R"("true"],"interval":1000000000,"retries":3,"start_interval":null}}})"));
}

// Members newer than the captured API, and the values that pass unchanged: empty texts, false,
// zero, negative and beyond-32-bit integers, empty and null collections.
TEST(DockerContainerTest, NewerMembersAndEdgeValuesPassUnchanged) {
  // The first element holds values that could be mistaken for missing ones, such as 0, an empty
  // text, {} and []. "Extra" is an unknown member and must be ignored. "os_version" is a decoy, as
  // the real member is spelled "os.version" with a dot. The second element's size,
  // 9007199254740993, is 2 to the power of 53 plus 1, which a double cannot hold: a detour through
  // floating point would change its last digit.
  const auto summary = answer(
      list_probe(
          R"([{"Id":"a","State":"","Created":-1,"SizeRw":0,"Labels":{},"Names":[],)"
          R"("Ports":[{"PrivatePort":80,"Type":"tcp"},)"
          R"({"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp","Extra":1},)"
          R"({"IP":"","PrivatePort":65535,"PublicPort":null,"Type":""},)"
          R"({"PrivatePort":0,"Type":null},{"PrivatePort":53,"Type":"udp"},)"
          R"({"PrivatePort":9,"Type":"sctp"}],"Mounts":[{},{"Type":"","RW":false,"Mode":""},)"
          R"({"Type":"cluster","Propagation":"rprivate","Mode":"z,ro"}],)"
          R"("ImageManifestDescriptor":{"mediaType":"","digest":"sha256:ab","size":0,)"
          R"("urls":["u","u"],"annotations":{"org.x/y":"","k":"1"},"data":"not base64!",)"
          R"("artifactType":null,"platform":{"architecture":"amd64","os":"linux",)"
          R"("os.version":"","os.features":[],"variant":null,"os_version":"wrong"}}},)"
          R"({"State":"removing","SizeRootFs":9007199254740993,"Labels":null}])"),
      "list { id state created size_rw size_root_fs labels names ports { ip private_port "
      "public_port typ } mounts { typ rw mode propagation name } image_manifest_descriptor { "
      "media_type digest size urls annotations data artifact_type platform { architecture os "
      "os_version os_features variant } } }");
  // An empty text stays empty in a String field, but enums differ. An empty container state or
  // mount type answers "EMPTY", while an empty port type answers null, as a null one does. SizeRw
  // shows the line between zero and absent: the first element gave 0 and answers 0, the second
  // gave nothing and answers null. Labels show it for maps, where {} stays {} and null stays null.
  EXPECT_EQ(
      summary,
      nlohmann::json::parse(
          R"({"data":{"probe":{"list":[{"id":"a","state":"EMPTY",)"
          R"("created":-1,"size_rw":0,"size_root_fs":null,"labels":{},"names":[],"ports":[)"
          R"({"ip":null,"private_port":80,"public_port":null,"typ":"TCP"},)"
          R"({"ip":"0.0.0.0","private_port":80,"public_port":8080,"typ":"TCP"},)"
          R"({"ip":"","private_port":65535,"public_port":null,"typ":null},)"
          R"({"ip":null,"private_port":0,"public_port":null,"typ":null},)"
          R"({"ip":null,"private_port":53,"public_port":null,"typ":"UDP"},)"
          R"({"ip":null,"private_port":9,"public_port":null,"typ":"SCTP"}],"mounts":[)"
          R"({"typ":null,"rw":null,"mode":null,"propagation":null,"name":null},)"
          R"({"typ":"EMPTY","rw":false,"mode":"","propagation":null,"name":null},)"
          R"({"typ":"CLUSTER","rw":null,"mode":"z,ro","propagation":"rprivate","name":null}],)"
          R"("image_manifest_descriptor":{"media_type":"","digest":"sha256:ab","size":0,)"
          R"("urls":["u","u"],"annotations":{"org.x/y":"","k":"1"},"data":"not base64!",)"
          R"("artifact_type":null,"platform":{"architecture":"amd64","os":"linux","os_version":"",)"
          R"("os_features":[],"variant":null}}},{"id":null,"state":"REMOVING","created":null,)"
          R"("size_rw":null,"size_root_fs":9007199254740993,"labels":null,"names":null,"ports":null,)"
          R"("mounts":null,"image_manifest_descriptor":null}]}}})"));

  // The restart count 4294967296 is 2 to the power of 32, and the retries 2147483648 are one more
  // than the largest signed 32-bit integer. Both fields are declared Int in the schema, so this
  // pins that they are passed on in full. Negative durations and timeouts are accepted as well,
  // since the decoder checks the type and not the sense of the number.
  const auto inspect =
      answer(inspect_probe(R"({"RestartCount":4294967296,"Args":[],"ExecIDs":["e1","e2"],)"
                           R"("GraphDriver":{"Name":"","Data":null},"Config":{"Domainname":"",)"
                           R"("Tty":false,"Env":["B=2","A=1"],"Labels":{"e":""},"StopTimeout":-1,)"
                           R"("Volumes":{"/v":{}},"OnBuild":[],"Healthcheck":{"Test":["NONE"],)"
                           R"("Interval":30000000000,"Timeout":500,"Retries":2147483648,)"
                           R"("StartPeriod":-1,"StartInterval":0}},"ImageManifestDescriptor":{}})"),
             "inspect { restart_count args exec_ids graph_driver { name data } "
             "image_manifest_descriptor { urls annotations platform { os } } config { hostname "
             "domainname tty env labels stop_timeout volumes on_build healthcheck { test interval "
             "timeout retries start_period start_interval } } }");
  // The driver's null "Data" answers {} because its field is declared non-null. The empty image
  // descriptor answers an object whose fields are null, not null itself. The environment keeps its
  // order, with B before A, and is not sorted.
  EXPECT_EQ(
      inspect,
      nlohmann::json::parse(
          R"({"data":{"probe":{"inspect":{"restart_count":4294967296,"args":[],"exec_ids":["e1","e2"],)"
          R"("graph_driver":{"name":"","data":{}},"image_manifest_descriptor":{"urls":null,)"
          R"("annotations":null,"platform":null},"config":{"hostname":null,"domainname":"",)"
          R"("tty":false,"env":["B=2","A=1"],"labels":{"e":""},"stop_timeout":-1,"volumes":{"/v":{}},)"
          R"("on_build":[],"healthcheck":{"test":["NONE"],"interval":30000000000,"timeout":500,)"
          R"("retries":2147483648,"start_period":-1,"start_interval":0}}}}}})"));

  // The smallest record that still has nested objects. It separates a member that is absent from
  // one that is present but empty.
  const auto bare = answer(inspect_probe(R"({"Config":{"Healthcheck":{}}})"),
                           "inspect { id mounts { typ } graph_driver { name } config { labels "
                           "healthcheck { test interval } } }");
  // The absent graph driver answers null as a whole, although both of its own fields are non-null.
  // The empty health check is present, so it answers an object in which each selected field is
  // null.
  EXPECT_EQ(bare, nlohmann::json::parse(R"({"data":{"probe":{"inspect":{"id":null,"mounts":null,)"
                                        R"("graph_driver":null,"config":{"labels":null,)"
                                        R"("healthcheck":{"test":null,"interval":null}}}}}})"));
}

// Host-configuration mounts with every option type, as the captured engine reports volume and
// bind options and as newer engines add image and tmpfs option members.
TEST(DockerContainerTest, MountsAnswerTheirOptionsWhateverTheType) {
  // Only the mounts are taken from the captured record and turned back into text, because the
  // probe decodes a list of mounts on its own.
  const auto captured = nlohmann::json::parse(testdata("engine_container_fresh.json"));
  const auto engine = answer(
      mounts_probe(captured["HostConfig"]["Mounts"].dump()),
      "mounts { target source typ read_only consistency bind_options { propagation "
      "non_recursive } volume_options { no_copy labels subpath driver_config { name options } } "
      "image_options { subpath } tmpfs_options { size_bytes } }");
  // Each mount has options of one kind, and the other three kinds answer null. The driver's
  // options keep their own "type" key as it is, since they are a free map of texts. The bind
  // mount's propagation is an enum and comes back in upper case.
  EXPECT_EQ(
      engine,
      nlohmann::json::parse(
          R"({"data":{"probe":{"mounts":[{"target":"/data","source":"vol2","typ":"VOLUME",)"
          R"("read_only":null,"consistency":null,"bind_options":null,"volume_options":{)"
          R"("no_copy":true,"labels":{"a":"1"},"subpath":null,"driver_config":{"name":"local",)"
          R"("options":{"device":"tmpfs","type":"tmpfs"}}},"image_options":null,)"
          R"("tmpfs_options":null},{"target":"/b","source":"/var/lib/zelk-test/engine/bindsrc",)"
          R"("typ":"BIND","read_only":null,"consistency":null,"bind_options":{"propagation":)"
          R"("RSHARED","non_recursive":null},"volume_options":null,"image_options":null,)"
          R"("tmpfs_options":null}]}}})"));

  // The options here deliberately disagree with the types: the bind mount also has volume options,
  // the image mount has tmpfs options and the npipe mount has bind options. "Consistency" is free
  // text, so "odd" is a legal value, and so is a subpath that climbs out with "..".
  const auto newer = answer(
      mounts_probe(
          R"([{"Type":""},{"Type":"bind","ReadOnly":false,"Target":"","Consistency":"odd",)"
          R"("BindOptions":{"Propagation":"","NonRecursive":false,"CreateMountpoint":true,)"
          R"("ReadOnlyNonRecursive":true,"ReadOnlyForceRecursive":true},)"
          R"("VolumeOptions":{"DriverConfig":{},"Subpath":"../up","Labels":{"":"x"}}},)"
          R"({"Type":"image","ImageOptions":{"Subpath":""},"TmpfsOptions":{}},)"
          R"({"Type":"tmpfs","TmpfsOptions":{"SizeBytes":0,"Mode":4294967296,)"
          R"("Options":[["noexec"],["uid","1000"],[]]}},{"Type":"npipe","BindOptions":{}}])"),
      "mounts { typ read_only target consistency bind_options { propagation non_recursive "
      "create_mountpoint read_only_non_recursive read_only_force_recursive } volume_options { "
      "labels subpath driver_config { name options } } image_options { subpath } tmpfs_options { "
      "size_bytes mode options } }");
  // Options are answered wherever the record has them, and the mount's type is not consulted. An
  // empty options object gives an object of nulls, as the image mount's tmpfs options show, while
  // a missing one gives null. The nested option lists keep their shape, including the empty list
  // at the end.
  EXPECT_EQ(
      newer,
      nlohmann::json::parse(
          R"({"data":{"probe":{"mounts":[{"typ":"EMPTY","read_only":null,"target":null,)"
          R"("consistency":null,"bind_options":null,"volume_options":null,"image_options":null,)"
          R"("tmpfs_options":null},{"typ":"BIND","read_only":false,"target":"","consistency":"odd",)"
          R"("bind_options":{"propagation":"EMPTY","non_recursive":false,"create_mountpoint":true,)"
          R"("read_only_non_recursive":true,"read_only_force_recursive":true},"volume_options":{)"
          R"("labels":{"":"x"},"subpath":"../up","driver_config":{"name":null,"options":null}},)"
          R"("image_options":null,"tmpfs_options":null},{"typ":"IMAGE","read_only":null,)"
          R"("target":null,"consistency":null,"bind_options":null,"volume_options":null,)"
          R"("image_options":{"subpath":""},"tmpfs_options":{"size_bytes":null,"mode":null,)"
          R"("options":null}},{"typ":"TMPFS","read_only":null,"target":null,"consistency":null,)"
          R"("bind_options":null,"volume_options":null,"image_options":null,"tmpfs_options":{)"
          R"("size_bytes":0,"mode":4294967296,"options":[["noexec"],["uid","1000"],[]]}},)"
          R"({"typ":"NPIPE","read_only":null,"target":null,"consistency":null,"bind_options":{)"
          R"("propagation":null,"non_recursive":null,"create_mountpoint":null,)"
          R"("read_only_non_recursive":null,"read_only_force_recursive":null},)"
          R"("volume_options":null,"image_options":null,"tmpfs_options":null}]}}})"));
}

// Port maps flattened into bindings; an address text that does not parse fails the whole list
// (one error, the first binding's, with the element's path) only when `host_ip` is selected.
TEST(DockerContainerTest, PortBindingsFlattenTheMapAndParseAddressesOnlyWhenAsked) {
  // As with the mounts, only the port map is cut out of the record and given to the probe as text.
  const auto captured = nlohmann::json::parse(testdata("engine_container_porttry.json"));
  // The map's key moves into each binding as its name, so {"80/tcp":[...]} with one entry becomes
  // a list of one binding called "80/tcp".
  EXPECT_EQ(
      answer(bindings_probe(captured["HostConfig"]["PortBindings"].dump()),
             "bindings { name host_ip { addr is_ipv_4 } host_port }"),
      nlohmann::json::parse(R"({"data":{"probe":{"bindings":[{"name":"80/tcp","host_ip":)"
                            R"({"addr":"127.0.0.1","is_ipv_4":true},"host_port":"8080"}]}}})"));

  // Five keys that give four bindings. "80/tcp" gives two, the null of "53/udp" and the empty list
  // of "443/tcp" give none, and "22/tcp" and "9/tcp" give one each. An empty object still counts
  // as a binding.
  const std::string map =
      R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":""}],)"
      R"("53/udp":null,"443/tcp":[],"22/tcp":[{}],"9/tcp":[{"HostIp":null,"HostPort":"1-2"}]})";
  // The bindings follow the order of the record: 80, then 22, then 9. Sorting the keys as text
  // would put "22/tcp" first. The host port is text and is not read as a number, so an empty one
  // and the range "1-2" both pass.
  EXPECT_EQ(
      answer(bindings_probe(map), "bindings { name host_ip { addr is_ipv_6 } host_port }"),
      nlohmann::json::parse(
          R"({"data":{"probe":{"bindings":[)"
          R"({"name":"80/tcp","host_ip":{"addr":"0.0.0.0","is_ipv_6":false},"host_port":"8080"},)"
          R"({"name":"80/tcp","host_ip":{"addr":"::","is_ipv_6":true},"host_port":""},)"
          R"({"name":"22/tcp","host_ip":null,"host_port":null},)"
          R"({"name":"9/tcp","host_ip":null,"host_port":"1-2"}]}}})"));
  // An empty map answers an empty list and not null.
  EXPECT_EQ(answer(bindings_probe("{}"), "bindings { name }"),
            nlohmann::json::parse(R"({"data":{"probe":{"bindings":[]}}})"));

  // Six bindings, of which only the first has a valid address. The others cover an empty text, a
  // leading zero, brackets, a leading space and an address with a zone.
  const std::string bad =
      R"({"80/tcp":[{"HostIp":"1.2.3.4"},{"HostIp":""},{"HostIp":"010.0.0.1"}],)"
      R"("81/tcp":[{"HostIp":"[::1]"},{"HostIp":" 1.2.3.4"},{"HostIp":"fe80::1%eth0"}]})";
  // The error path ends in index 1 because binding 0 parses and binding 1 has the empty text. The
  // four bad addresses after it add no further errors. The column is counted along the query text,
  // so rewording the selection moves it.
  EXPECT_EQ(
      answer(bindings_probe(bad), "bindings { host_port host_ip { addr } }"),
      nlohmann::json::parse(R"({"data":{"probe":{"bindings":null}},"errors":[{"message":)"
                            R"("invalid IP address syntax","locations":[{"line":1,"column":32}],)"
                            R"("path":["probe","bindings",1]}]})"));
  // Without host_ip no address is parsed, so the same map gives all of its bindings, three from
  // each key.
  EXPECT_EQ(answer(bindings_probe(bad), "bindings { name }")["data"]["probe"]["bindings"].size(),
            6u);
  // A list reports only its first bad address, so each spelling gets a map of its own here.
  // Otherwise the later ones in the list above would never be shown to fail. The address with a
  // prefix length is new, and the empty text was covered above.
  for (const char* text : {"[::1]", " 1.2.3.4", "fe80::1%eth0", "010.0.0.1", "1.2.3.4/8"}) {
    const std::string one = R"({"1/tcp":[{"HostIp":")" + std::string(text) + R"("}]})";
    EXPECT_EQ(answer(bindings_probe(one), "bindings { host_ip { addr } }")["errors"][0]["message"],
              "invalid IP address syntax")
        << text;
  }
}

// Answers that must not decode, each refused whole with the decoder's message and the member's
// path, and answers that decode however large they are.
TEST(DockerContainerTest, MalformedRecordsAreRefusedWholeWithTheMembersPath) {
  // Each record is paired with the start of its message. The path begins at the record and not at
  // the list, so the first container's state is reported as `State`. Bounds are tried just outside
  // the range: 65536 and -1 for a port, and 9223372036854775808, one past the largest signed
  // 64-bit integer, for a size. The last record repeats a key, which is refused while reading the
  // text, hence "parse: " instead of "decode: ".
  const struct {
    const char* record;
    const char* error;
  } summaries[] = {
      {R"([5])", "decode: invalid type: integer `5`, expected struct ContainerSummary"},
      {R"([{"State":"RUNNING"}])",
       "decode: unknown variant `RUNNING`, expected one of ``, `created`, `running`, `paused`, "
       "`restarting`, `exited`, `removing`, `dead` at `State`"},
      {R"([{"State":5}])", "decode: invalid type: integer `5`, expected a string at `State`"},
      {R"([{"Ports":[{"PrivatePort":80,"Type":"TCP"}]}])",
       "decode: Invalid enum type: TCP at `Ports[0].Type`"},
      {R"([{"Ports":[{"PrivatePort":80,"Type":"icmp"}]}])",
       "decode: Invalid enum type: icmp at `Ports[0].Type`"},
      {R"([{"Ports":[{"PrivatePort":80,"Type":6}]}])",
       "decode: invalid type: integer `6`, expected a string at `Ports[0].Type`"},
      {R"([{"Ports":[{"PrivatePort":80}]}])", "decode: missing field `Type` at `Ports[0]`"},
      {R"([{"Ports":[{"Type":"tcp"}]}])", "decode: missing field `PrivatePort` at `Ports[0]`"},
      {R"([{"Ports":[{"PrivatePort":65536,"Type":"tcp"}]}])",
       "decode: invalid value: integer `65536`, expected u16 at `Ports[0].PrivatePort`"},
      {R"([{"Ports":[{"PrivatePort":-1,"Type":"tcp"}]}])",
       "decode: invalid value: integer `-1`, expected u16 at `Ports[0].PrivatePort`"},
      {R"([{"Ports":[{"PrivatePort":80.5,"Type":"tcp"}]}])",
       "decode: invalid type: floating point `80.5`, expected u16 at `Ports[0].PrivatePort`"},
      {R"([{"Ports":[{"PrivatePort":80,"PublicPort":"80","Type":"tcp"}]}])",
       "decode: invalid type: string \"80\", expected u16 at `Ports[0].PublicPort`"},
      {R"([{"Ports":{}}])", "decode: invalid type: map, expected a sequence at `Ports`"},
      {R"([{"Ports":[null]}])", "decode: invalid type: null, expected struct Port at `Ports[0]`"},
      {R"([{"Mounts":[{"Type":"BIND"}]}])",
       "decode: unknown variant `BIND`, expected one of ``, `bind`, `volume`, `image`, `tmpfs`, "
       "`npipe`, `cluster` at `Mounts[0].Type`"},
      {R"([{"Mounts":[{"RW":"yes"}]}])",
       "decode: invalid type: string \"yes\", expected a boolean at `Mounts[0].RW`"},
      {R"([{"Labels":{"a":1}}])",
       "decode: invalid type: integer `1`, expected a string at `Labels.a`"},
      {R"([{"HostConfig":{"NetworkMode":5}}])",
       "decode: invalid type: integer `5`, expected a string at `HostConfig.NetworkMode`"},
      {R"([{"Names":["/a",7]}])",
       "decode: invalid type: integer `7`, expected a string at `Names[1]`"},
      {R"([{"Created":"2026"}])",
       "decode: invalid type: string \"2026\", expected i64 at `Created`"},
      {R"([{"SizeRw":9223372036854775808}])",
       "decode: invalid value: integer `9223372036854775808`, expected i64 at `SizeRw`"},
      {R"([{"ImageManifestDescriptor":{"platform":{"os.features":"x"}}}])",
       "decode: invalid type: string \"x\", expected a sequence at "
       "`ImageManifestDescriptor.platform.os.features`"},
      {R"([{"Id":"a","Id":"b"}])", "parse: "},
  };
  for (const auto& c : summaries) {
    // The query asks only for the id, yet the fault lies elsewhere in almost every record. It must
    // be reported all the same, because a record is checked as a whole before any field is
    // answered.
    const auto got = answer(list_probe(c.record), "list { id }");
    ASSERT_TRUE(got.is_string()) << c.record << " " << got.dump();
    // Only the beginning is compared, so an entry may leave out the end of a long message.
    EXPECT_TRUE(got.get<std::string>().starts_with(c.error)) << c.record << " " << got.dump();
  }

  // "GraphDriver" without "Data" is refused, whereas a null "Data" was accepted in the test of
  // edge values. A number with a fraction is never rounded to an integer. The last record is one
  // below the smallest signed 64-bit integer, so the parser reads it as floating point and the
  // message complains about the type, not the value.
  const struct {
    const char* record;
    const char* error;
  } inspects[] = {
      {R"([])", "decode: invalid type: sequence, expected struct ContainerInspectResponse"},
      {R"({"GraphDriver":{"Name":"overlay2"}})", "decode: missing field `Data` at `GraphDriver`"},
      {R"({"GraphDriver":{"Data":{}}})", "decode: missing field `Name` at `GraphDriver`"},
      {R"({"GraphDriver":{"Name":"o","Data":{"a":1}}})",
       "decode: invalid type: integer `1`, expected a string at `GraphDriver.Data.a`"},
      {R"({"GraphDriver":{"Name":"o","Data":[]}})",
       "decode: invalid type: sequence, expected a map at `GraphDriver.Data`"},
      {R"({"Config":{"Healthcheck":{"Interval":1.5}}})",
       "decode: invalid type: floating point `1.5`, expected i64 at `Config.Healthcheck.Interval`"},
      {R"({"Config":{"Healthcheck":{"Retries":"3"}}})",
       "decode: invalid type: string \"3\", expected i64 at `Config.Healthcheck.Retries`"},
      {R"({"Config":{"ExposedPorts":{"80/tcp":1}}})",
       "decode: invalid type: integer `1`, expected an empty map at `Config.ExposedPorts.80/tcp`"},
      {R"({"Config":{"StopTimeout":1e30}})",
       "decode: invalid type: floating point `1000000000000000019884624838656.0`, expected i64 "
       "at `Config.StopTimeout`"},
      {R"({"Config":{"Tty":"false"}})",
       "decode: invalid type: string \"false\", expected a boolean at `Config.Tty`"},
      {R"({"Config":[]})",
       "decode: invalid type: sequence, expected struct ContainerConfig at "
       "`Config`"},
      {R"({"Created":1797222397})",
       "decode: invalid type: integer `1797222397`, expected a string at `Created`"},
      // Members of the host configuration and network settings are named from the record's top.
      {R"({"HostConfig":{"Mounts":[{"Type":"BIND"}]}})",
       "decode: unknown variant `BIND`, expected one of ``, `bind`, `volume`, `image`, `tmpfs`, "
       "`npipe`, `cluster` at `HostConfig.Mounts[0].Type`"},
      {R"({"HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":80}]}}})",
       "decode: invalid type: integer `80`, expected a string at "
       "`HostConfig.PortBindings.80/tcp[0].HostPort`"},
      {R"({"HostConfig":[]})",
       "decode: invalid type: sequence, expected struct HostConfig at `HostConfig`"},
      {R"({"NetworkSettings":{"SandboxKey":5}})",
       "decode: invalid type: integer `5`, expected a string at `NetworkSettings.SandboxKey`"},
      {R"({"NetworkSettings":{"Ports":{"80/tcp":{}}}})",
       "decode: invalid type: map, expected a sequence at `NetworkSettings.Ports.80/tcp`"},
      {R"({"RestartCount":-9223372036854775809})", "decode: invalid type: floating point"},
  };
  for (const auto& c : inspects) {
    // As above, the selection does not touch the faulty member, so the refusal cannot come from
    // answering it.
    const auto got = answer(inspect_probe(c.record), "inspect { id }");
    ASSERT_TRUE(got.is_string()) << c.record << " " << got.dump();
    EXPECT_TRUE(got.get<std::string>().starts_with(c.error)) << c.record << " " << got.dump();
  }

  // Enum values must match the Engine's lower case spelling exactly. The upper case names are for
  // answers only, so "RSHARED" is valid in a response but refused in a record. In the tmpfs
  // options each entry must itself be a list, which is why a bare "noexec" is refused at index 0.
  const struct {
    const char* record;
    const char* error;
  } mounts[] = {
      {R"([{"Type":"Bind"}])", "decode: unknown variant `Bind`"},
      {R"([{"BindOptions":{"Propagation":"RSHARED"}}])",
       "decode: unknown variant `RSHARED`, expected one of ``, `private`, `rprivate`, `shared`, "
       "`rshared`, `slave`, `rslave` at `Mounts[0].BindOptions.Propagation`"},
      {R"([{"Target":5}])",
       "decode: invalid type: integer `5`, expected a string at "
       "`Mounts[0].Target`"},
      {R"([{"ReadOnly":"true"}])", "decode: invalid type: string \"true\", expected a boolean"},
      {R"([{"TmpfsOptions":{"Options":["noexec"]}}])",
       "decode: invalid type: string \"noexec\", expected a sequence at "
       "`Mounts[0].TmpfsOptions.Options[0]`"},
      {R"([{"TmpfsOptions":{"SizeBytes":"1m"}}])",
       "decode: invalid type: string \"1m\", expected i64 at `Mounts[0].TmpfsOptions.SizeBytes`"},
      {R"([{"VolumeOptions":{"DriverConfig":{"Options":{"o":true}}}}])",
       "decode: invalid type: boolean `true`, expected a string at "
       "`Mounts[0].VolumeOptions.DriverConfig.Options.o`"},
  };
  for (const auto& c : mounts) {
    // The mounts are decoded without a surrounding record here, so their paths start at
    // `Mounts[0]` instead of `HostConfig.Mounts[0]`.
    const auto got = answer(mounts_probe(c.record), "mounts { target }");
    ASSERT_TRUE(got.is_string()) << c.record << " " << got.dump();
    EXPECT_TRUE(got.get<std::string>().starts_with(c.error)) << c.record << " " << got.dump();
  }

  // A null in place of a port's list was accepted earlier and gives no bindings, but a null inside
  // the list is refused, because there a binding is required.
  const struct {
    const char* record;
    const char* error;
  } maps[] = {
      {R"([])", "decode: invalid type: sequence, expected a map at `Ports`"},
      {R"({"80/tcp":{}})", "decode: invalid type: map, expected a sequence at `Ports.80/tcp`"},
      {R"({"80/tcp":[null]})",
       "decode: invalid type: null, expected struct PortBinding at `Ports.80/tcp[0]`"},
      {R"({"80/tcp":[{"HostIp":1}]})",
       "decode: invalid type: integer `1`, expected a string at `Ports.80/tcp[0].HostIp`"},
      {R"({"80/tcp":[{"HostPort":8080}]})",
       "decode: invalid type: integer `8080`, expected a string at `Ports.80/tcp[0].HostPort`"},
  };
  for (const auto& c : maps) {
    // These messages are given in full, so they are compared for equality and not only by their
    // beginning.
    EXPECT_EQ(answer(bindings_probe(c.record), "bindings { name }"), c.error) << c.record;
  }

  // A huge answer decodes and answers in full: nothing is bounded here but the response's own
  // field count.
  std::string many = R"([{"Mounts":[)";
  // The comma goes before each entry except the first, so the text stays valid JSON. All 20000
  // mounts belong to one container.
  for (int i = 0; i < 20000; ++i) many += std::string(i ? "," : "") + R"({"Type":"volume"})";
  many += "]}]";
  const auto huge = answer(list_probe(many), "list { mounts { typ } }");
  // The answer is cut to 200 characters in the failure message, since the full text would repeat
  // 20000 entries.
  ASSERT_TRUE(huge.contains("data")) << huge.dump().substr(0, 200);
  EXPECT_EQ(huge["data"]["probe"]["list"][0]["mounts"].size(), 20000u);
}

// Turns the nested kinds of an introspection answer back into the schema's notation. For a LIST of
// NON_NULL of String, the list adds brackets around what the inner call returns, "String!", which
// gives "[String!]". The recursion ends at the first kind that is not a wrapper, since only such a
// type has a name.
std::string type_text(const nlohmann::json& type) {
  if (type["kind"] == "NON_NULL") return type_text(type["ofType"]) + "!";
  if (type["kind"] == "LIST") return "[" + type_text(type["ofType"]) + "]";
  return type["name"].get<std::string>();
}

// Introspection of every type the container leads to: descriptions trimmed, fields in order with
// their types, enum values in order, no arguments and nothing deprecated.
TEST(DockerContainerTest, SchemaListsEachTypeAsRegistered) {
  // The one string serves both sorts of type: names with types for an object, bare names for an
  // enum, and nothing for a scalar, which has neither. Order counts, so a field added to a table
  // must be added here at the same position.
  const struct {
    const char* type;
    const char* description;
    const char* fields;  // "name:Type" in order, or enum values
  } cases[] = {
      {"Container", "A container from the Docker API.",
       "id:String names:[String!] name:String image:String image_id:String "
       "image_manifest_descriptor:OciDescriptor command:String created:Int created_str:String "
       "path:String args:[String!] ports:[Port!] size_rw:Bytes size_root_fs:Bytes "
       "labels:JSONObject state:ContainerStateStatusEnum state_full:ContainerState status:String "
       "host_config:HostConfig network_settings:NetworkSettings mounts:[MountPoint!] "
       "resolv_conf_path:String hostname_path:String hosts_path:String log_path:String "
       "restart_count:Int driver:String platform:String mount_label:String process_label:String "
       "app_armor_profile:String exec_ids:[String!] graph_driver:DriverData "
       "config:ContainerConfig stats:ContainerStats"},
      {"ContainerConfig", "Configuration for a container that is portable between hosts.",
       "hostname:String domainname:String user:String attach_stdin:Boolean "
       "attach_stdout:Boolean attach_stderr:Boolean exposed_ports:JSONObject tty:Boolean "
       "open_stdin:Boolean stdin_once:Boolean env:[String!] cmd:[String!] "
       "healthcheck:HealthConfig args_escaped:Boolean image:String volumes:JSONObject "
       "working_dir:String entrypoint:[String!] network_disabled:Boolean mac_address:String "
       "on_build:[String!] labels:JSONObject stop_signal:String stop_timeout:Seconds "
       "shell:[String!]"},
      {"HealthConfig", "Represents a test to check if the container is healthy.",
       "test:[String!] interval:Nanoseconds timeout:Nanoseconds retries:Int "
       "start_period:Nanoseconds start_interval:Nanoseconds"},
      {"DriverData",
       "Information about the storage driver used to store the container\u2019s and image\u2019s "
       "filesystem.",
       "name:String! data:JSONObject!"},
      {"MountPoint",
       "Represents a mount point configuration inside a container.\n\nThis includes metadata "
       "about the mount's source, destination, type, driver, and options.",
       "typ:MountPointTypeEnum name:String source:String destination:String driver:String "
       "mode:String rw:Boolean propagation:String"},
      {"MountPointTypeEnum", "The type of mount point associated with a container.",
       "EMPTY BIND VOLUME IMAGE TMPFS NPIPE CLUSTER"},
      {"OciDescriptor",
       "A descriptor containing digest, media type, size, and platform info,\nas defined in the "
       "OCI Content Descriptors Specification.",
       "media_type:String digest:String size:Bytes urls:[String!] annotations:JSONObject "
       "data:String platform:OciPlatform artifact_type:String"},
      {"OciPlatform",
       "Describes the platform which the image in the manifest runs on,\nas defined in the OCI "
       "Image Index Specification.",
       "architecture:String os:String os_version:String os_features:[String!] variant:String"},
      {"Port", "Represents an open port on a container.",
       "ip:String private_port:Int! public_port:Int typ:PortTypeEnum"},
      {"PortTypeEnum", "The type of port protocol used by the container.", "EMPTY TCP UDP SCTP"},
      {"PortBinding",
       "Represents a binding between a host IP address and a host port.\nThis struct is part of "
       "Docker container network settings and is returned\nwhen querying exposed or bound ports.",
       "name:String! host_ip:IpAddr host_port:String"},
      {"ContainerStateStatusEnum",
       "The current state of the container.\n\nReflects a simplified lifecycle status based on "
       "Docker's container state model.",
       "EMPTY CREATED RUNNING PAUSED RESTARTING EXITED REMOVING DEAD"},
      {"Mount", "Specification for mounts to be added to the container.",
       "target:String source:String typ:MountTypeEnum read_only:Boolean consistency:String "
       "bind_options:MountBindOptions volume_options:MountVolumeOptions "
       "image_options:MountImageOptions tmpfs_options:MountTmpfsOptions"},
      {"MountTypeEnum", "The mount type.", "EMPTY BIND VOLUME IMAGE TMPFS NPIPE CLUSTER"},
      {"MountBindOptions", "Optional configuration for the bind type.",
       "propagation:MountBindOptionsPropagationEnum non_recursive:Boolean "
       "create_mountpoint:Boolean read_only_non_recursive:Boolean "
       "read_only_force_recursive:Boolean"},
      {"MountBindOptionsPropagationEnum", "Mount propagation mode for bind mounts.",
       "EMPTY PRIVATE RPRIVATE SHARED RSHARED SLAVE RSLAVE"},
      {"MountVolumeOptions", "Optional configuration for the volume type.",
       "no_copy:Boolean labels:JSONObject driver_config:MountVolumeOptionsDriverConfig "
       "subpath:String"},
      {"MountVolumeOptionsDriverConfig", "Map of driver specific options.",
       "name:String options:JSONObject"},
      {"MountImageOptions", "Optional configuration for the image type.", "subpath:String"},
      {"MountTmpfsOptions", "Optional configuration for the tmpfs type.",
       "size_bytes:Bytes mode:Int options:[[String!]!]"},
      {"JSONObject", "A scalar that can represent any JSON Object value.", ""},
  };
  // All types are asked for in one query. Each lookup is given an alias, t0, t1 and so on, because
  // answers to the same field under one name would collide.
  std::string query = "{ ";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The type is followed four levels below the field, which is as deep as this schema needs.
    // "[[String!]!]" is a list, a non-null, a list, a non-null and then String: five levels with
    // the outermost. A more deeply wrapped type would be cut off, and type_text would find no name
    // at its end.
    query += "t" + std::to_string(i) + R"(: __type(name: ")" + cases[i].type +
             R"(") { description fields { name description isDeprecated args { name } type { )"
             R"(kind name ofType { kind name ofType { kind name ofType { kind name ofType { )"
             R"(kind name } } } } } } enumValues { name description isDeprecated } } )";
  }
  query += "}";
  // An empty probe is enough, since introspection reads the schema and never a record.
  const auto got = run(Probe{}, query);
  ASSERT_TRUE(got.contains("data")) << got.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& type = got["data"]["t" + std::to_string(i)];
    SCOPED_TRACE(cases[i].type);
    // An unknown type name answers null, so this stops at a type that was never registered before
    // its members are read.
    ASSERT_TRUE(type.is_object());
    EXPECT_EQ(type["description"], cases[i].description);
    std::string listed;
    if (type["fields"].is_array()) {
      for (const auto& f : type["fields"]) {
        // Entries are separated by one space, with none before the first, to match the form of the
        // expected text.
        listed +=
            (listed.empty() ? "" : " ") + f["name"].get<std::string>() + ":" + type_text(f["type"]);
        EXPECT_TRUE(f["args"].empty());
        EXPECT_FALSE(f["isDeprecated"].get<bool>());
        ASSERT_TRUE(f["description"].is_string()) << f["name"];
        const std::string d = f["description"];
        // The field descriptions in the container's table start with a line break, so this shows
        // that it is gone by the time a client reads them.
        EXPECT_FALSE(d.empty() || d.front() == '\n' || d.back() == '\n') << f["name"];
      }
    } else if (type["enumValues"].is_array()) {
      // Enums have null for their fields and come through here instead. A scalar takes neither
      // branch and leaves the text empty, as its case expects.
      for (const auto& v : type["enumValues"]) {
        listed += (listed.empty() ? "" : " ") + v["name"].get<std::string>();
      }
    }
    // The whole list is compared as one text, so a failure shows both orders side by side, and a
    // missing, extra or moved entry is caught as well as a wrong type.
    EXPECT_EQ(listed, cases[i].fields);
  }
  // Descriptions whose characters or lines are easy to get wrong.
  const auto fields = run(Probe{}, R"({ c: __type(name: "Container") { fields { description } }
      h: __type(name: "HealthConfig") { fields { description } }
      m: __type(name: "MountTypeEnum") { enumValues { description } }
      t: __type(name: "MountTmpfsOptions") { fields { description } } })");
  // The indexes used below follow the order of registration, which the comparison above has fixed.
  // Moving a field in a table means changing both places.
  const auto& data = fields["data"];
  // Index 1 is names. Its text has quotation marks and line breaks in the middle, and both must
  // survive while the leading break is removed.
  EXPECT_EQ(data["c"]["fields"][1]["description"],
            "The names associated with this container. Most containers have a single name,\nbut "
            "when using legacy \"links\", the container can have multiple names.\nFor historic "
            "reasons, names are prefixed with a forward-slash (/).");
  // Index 0 is test. Here the blank lines between the items must be kept, along with the
  // backquotes, the quotation marks and the curly apostrophe, which is not an ASCII character.
  EXPECT_EQ(data["h"]["fields"][0]["description"],
            "The test to perform.\n\nPossible values are:\n\n- `[]`: inherit healthcheck from "
            "image or parent image\n- `[\"NONE\"]`: disable healthcheck\n- `[\"CMD\", args...]`: "
            "exec arguments directly\n- `[\"CMD-SHELL\", command]`: run command with system\u2019s "
            "default shell");
  // Index 1 is interval, whose text has a character outside ASCII in the middle of a line.
  EXPECT_EQ(data["h"]["fields"][1]["description"],
            "Time between checks in nanoseconds.\n\nMust be 0 or \u2265 1_000_000 (1 ms). 0 means "
            "inherit.");
  // Index 0 is the EMPTY value, so BIND is found at index 1.
  EXPECT_EQ(data["m"]["enumValues"][1]["description"],
            "Bind mounts a file or directory from the host into the container.");
  // Index 2 is options. The line breaks inside the sentence are part of the text and are not
  // joined.
  EXPECT_EQ(data["t"]["fields"][2]["description"],
            "The options to be passed to the tmpfs mount. An array of arrays. Flag options should "
            "be\nprovided as 1-length arrays. Other types should be provided as 2-length arrays, "
            "where\nthe first item is the key and the second the value.");
}

// The state, network settings and statistics fields lead to their own types in the container's
// form: a listed container has no full state and only its networks; without an id, or without an
// Engine client, no sample is asked for.
TEST(DockerContainerTest, StateNetworkSettingsAndStatsFollowTheForm) {
  // The query mixes fields of both forms on a listed container, so each null below comes from the
  // form and not from a faulty query.
  const auto listed = answer(list_probe(testdata("engine_list.json")),
                             "list { state state_full { status } network_settings { "
                             "sandbox_id networks { name } } stats { id } }");
  ASSERT_TRUE(listed.contains("data")) << listed.dump();
  // The same container that the first test reads at this index, the one named "/web".
  const auto& web = listed["data"]["probe"]["list"][4];
  EXPECT_EQ(web["state"], "RUNNING");
  // A listed container has its state as a text, which leaves nothing for the object field to read.
  EXPECT_TRUE(web["state_full"].is_null());
  // The settings object itself is present in the reduced form and answers its networks, so the
  // null belongs to this field and not to the whole object.
  EXPECT_TRUE(web["network_settings"]["sandbox_id"].is_null());
  EXPECT_EQ(web["network_settings"]["networks"], nlohmann::json::parse(R"([{"name":"none"}])"));
  // The probe has no Engine client, so the resolver answers null before any request is made. The
  // query stays free of errors, as the check for "data" above has shown.
  EXPECT_TRUE(web["stats"].is_null());

  // The opposite case, in which the text field is null and the object field carries the value.
  const auto inspected = answer(inspect_probe(testdata("engine_container_done.json")),
                                "inspect { state state_full { status exit_code } "
                                "network_settings { networks { name } } }");
  ASSERT_TRUE(inspected.contains("data")) << inspected.dump();
  // The container ended with exit code 3. The status inside the full state uses the same upper
  // case spelling as the enum of a listed container.
  EXPECT_EQ(inspected["data"]["probe"]["inspect"],
            nlohmann::json::parse(R"({"state":null,"state_full":{"status":"EXITED","exit_code":3},)"
                                  R"("network_settings":{"networks":[{"name":"none"}]}})"));
  // This record has no "Id", so the resolver stops at its first test, before it looks at the
  // client.
  EXPECT_TRUE(
      answer(inspect_probe("{}"), "inspect { stats { id } }")["data"]["probe"]["inspect"]["stats"]
          .is_null());
}

// The schema calls this field typ, although the record's member is "Type". A client that asks for
// type must get an error and not a silent null.
TEST(DockerContainerTest, ValidationRefusesFieldsTheTypesDoNotHave) {
  // The record itself is valid, so an error can only come from the query.
  const auto probe = list_probe(R"([{"Mounts":[{"Type":"bind"}]}])");
  const auto got = answer(probe, "list { mounts { type } }");
  ASSERT_TRUE(got.contains("errors")) << got.dump();
  // Validation happens before anything runs, so there is no partial answer: the data is null as a
  // whole.
  EXPECT_TRUE(got["data"].is_null());
  // The same record with a legal selection is answered, which shows that the refusal above was due
  // to the field name alone. The built-in __typename gives the name the type was registered under.
  EXPECT_EQ(
      answer(
          probe,
          "list { mounts { __typename } }")["data"]["probe"]["list"][0]["mounts"][0]["__typename"],
      "MountPoint");
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
