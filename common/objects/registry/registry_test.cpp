/*
 * Checks how a registry answer in JSON becomes a `DownloadInfo`, and how a build is then chosen
 * from it. Most read tests start from the valid answer built by the helpers, change a few values,
 * turn it back into text and read that text, so the parser and the field checks run together. The
 * rest feed hand-written JSON or fill the structs directly. Key order in the helpers matters,
 * because the array-form test turns those objects into positional arrays. The last tests cover
 * plain names, the sorting and choice of artifacts, and package names with and without an author.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/objects/registry/download_info.hpp"

namespace common::objects::registry {
namespace {

using json::Value;
namespace json = common::json;

// The URL is built from the digest, so artifacts with different digests also differ in URL.
// `artifact_metadata` is left out on purpose: the full-answer test expects a missing key to read
// as no value. The keys are added in the order of the positional form, which the array-form test
// relies on.
Value artifact(const std::string& spec, const std::string& digest) {
  Value a = Value::object();
  a["algorithm"] = "blake3";
  a["digest"] = digest;
  a["spec"] = spec;
  a["url"] = "https://cdn.example.com/a/" + digest + ".tar.zst";
  a["expires_at"] = "2025-08-04T12:00:00Z";
  return a;
}

// A full answer as the API server sends it.
Value answer() {
  // Keep the order of these keys. The array-form test walks them with `items()` and expects
  // `artifacts` as the fourth entry, index 3, of the version.
  Value version = Value::object();
  version["version"] = "1.2.0";
  version["downloads"] = 42;
  version["license"] = "MIT";
  version["artifacts"] = Value::array({artifact("v0", "d0")});
  version["version_metadata"] = Value::object({{"notes", "first"}});
  Value d = Value::object();
  d["registry_id"] = "reg-1";
  d["name"] = "tcp-trace";
  d["author"] = "net";
  d["description"] = "Traces TCP.";
  d["public"] = true;
  d["repository_url"] = "https://git.example.com/net/tcp-trace";
  d["stars"] = 7;
  d["version"] = version;
  d["zelk_metadata"] = Value::object({{"tags", Value::array({"net"})}});
  return d;
}

// Each call builds a new answer, so one case's change cannot reach the next. The changed value
// goes through `dump()` and is parsed again, which means the reader sees text just as it would
// from a server. `change` runs before this returns, so a lambda may capture locals by reference.
std::expected<DownloadInfo, json::Error> read_changed(const std::function<void(Value&)>& change) {
  Value d = answer();
  change(d);
  return read_download_info_json(d.dump());
}

// Every optional field except `artifact_metadata` is present here, so a value that the reader
// drops shows up as a failed comparison.
TEST(DownloadInfoRead, ReadsAFullAnswer) {
  auto d = read_download_info_json(answer().dump());
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->registry_id, "reg-1");
  EXPECT_EQ(d->author, "net");
  EXPECT_TRUE(d->is_public);
  EXPECT_EQ(d->repository_url, "https://git.example.com/net/tcp-trace");
  EXPECT_EQ(d->stars, 7u);
  EXPECT_EQ(d->version.version, "1.2.0");
  EXPECT_EQ(d->version.downloads, 42u);
  EXPECT_EQ(d->version.license, "MIT");
  ASSERT_EQ(d->version.artifacts.size(), 1u);
  const ArtifactInfo& a = d->version.artifacts[0];
  EXPECT_EQ(a.digest, "d0");
  // Midnight of 4 August 2025 plus 12 hours is the `2025-08-04T12:00:00Z` written by `artifact`,
  // with `Z` read as UTC.
  EXPECT_EQ(a.expires_at, (DateTime{std::chrono::sys_days(std::chrono::year(2025) / 8 / 4) +
                                    std::chrono::hours(12)}));
  EXPECT_EQ(a.artifact_metadata, std::nullopt);
  EXPECT_EQ(d->zelk_metadata, (Value::object({{"tags", Value::array({"net"})}})));
  EXPECT_EQ(d->version.version_metadata, (Value::object({{"notes", "first"}})));
  // The scope is the author with `@` in front, and the package name puts a slash and the name
  // after that scope.
  EXPECT_EQ(d->author_scope(), "@net");
  EXPECT_EQ(d->package_name(), "@net/tcp-trace");
}

// A missing key and an explicit null must both end as `std::nullopt`. The first change mixes the
// two, and the second one sets to null two of the keys that the first erased.
TEST(DownloadInfoRead, OptionalFieldsMayBeMissingOrNull) {
  auto d = read_changed([](Value& v) {
    v.erase("author");
    v.erase("repository_url");
    v.erase("zelk_metadata");
    v["version"].erase("license");
    v["version"]["version_metadata"] = nullptr;
    v["version"]["artifacts"][0]["artifact_metadata"] = nullptr;
    v["homepage"] = "https://example.com";  // unknown keys are ignored
  });
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->author, std::nullopt);
  EXPECT_EQ(d->repository_url, std::nullopt);
  EXPECT_EQ(d->zelk_metadata, std::nullopt);
  EXPECT_EQ(d->version.license, std::nullopt);
  EXPECT_EQ(d->version.version_metadata, std::nullopt);
  EXPECT_EQ(d->version.artifacts[0].artifact_metadata, std::nullopt);
  // The two fallbacks differ: without an author the scope becomes `@zelk`, but the package name
  // stays bare and does not become `@zelk/tcp-trace`.
  EXPECT_EQ(d->author_scope(), "@zelk");
  EXPECT_EQ(d->package_name(), "tcp-trace");

  // The same two fields again, now present with a null value instead of erased.
  auto null_url = read_changed([](Value& v) {
    v["repository_url"] = nullptr;
    v["author"] = nullptr;
  });
  ASSERT_TRUE(null_url) << null_url.error().display();
  EXPECT_EQ(null_url->repository_url, std::nullopt);
  EXPECT_EQ(null_url->author_scope(), "@zelk");
}

// Structs may also arrive as arrays with the fields in a fixed order. This rebuilds the whole
// answer that way at three levels: the answer, its version and the one artifact.
TEST(DownloadInfoRead, ArrayFormsReadLikeObjects) {
  const Value d = answer();
  Value version = Value::array();
  // Copies the version's values by position but leaves an empty array in place of `artifacts`, so
  // that the artifact added below is the only one and is in array form too.
  for (const auto& [k, v] : d["version"].items())
    version.push_back(k == "artifacts" ? Value::array() : v);
  // The digest is `d1` rather than the `d0` of `answer`, which proves that the artifact read back
  // is the array one.
  const Value art = artifact("v0", "d1");
  Value art_array = Value::array();
  for (const auto& [k, v] : art.items()) art_array.push_back(v);
  art_array.push_back(nullptr);  // artifact_metadata
  // Index 3 is `artifacts`, after version, downloads and license. This holds only while `items()`
  // gives the keys in the order in which `answer` added them.
  version[3].push_back(art_array);
  Value whole = Value::array();
  // Only the outer levels become arrays. `zelk_metadata` stays an object, as it is free-form JSON
  // that has to come back unchanged.
  for (const auto& [k, v] : d.items()) whole.push_back(k == "version" ? version : v);

  auto r = read_download_info_json(whole.dump());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "tcp-trace");
  EXPECT_EQ(r->version.license, "MIT");
  ASSERT_EQ(r->version.artifacts.size(), 1u);
  EXPECT_EQ(r->version.artifacts[0].digest, "d1");
  EXPECT_EQ(r->zelk_metadata, d["zelk_metadata"]);
}

// Pins the exact error text for one broken input per row. Each change starts from the valid
// answer, so the reported error can come only from that change.
TEST(DownloadInfoRead, ErrorTable) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    std::string error;
  } cases[] = {
      {"null description", [](Value& v) { v["description"] = nullptr; },
       "invalid type: null, expected a string"},
      {"missing registry_id first",
       [](Value& v) {
         // Two required fields are removed at once, and the error must name the first one,
         // `registry_id`, not `version`.
         v.erase("registry_id");
         v.erase("version");
       },
       "missing field `registry_id`"},
      {"missing version", [](Value& v) { v.erase("version"); }, "missing field `version`"},
      {"missing artifacts", [](Value& v) { v["version"].erase("artifacts"); },
       "missing field `artifacts`"},
      {"missing expires_at", [](Value& v) { v["version"]["artifacts"][0].erase("expires_at"); },
       "missing field `expires_at`"},
      {"bare date", [](Value& v) { v["version"]["artifacts"][0]["expires_at"] = "2025-08-04"; },
       "premature end of input"},
      {"offset without colon",
       [](Value& v) { v["version"]["artifacts"][0]["expires_at"] = "2025-08-04T12:00:00+0200"; },
       "input contains invalid characters"},
      {"negative stars", [](Value& v) { v["stars"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"fractional downloads", [](Value& v) { v["version"]["downloads"] = 1.5; },
       "invalid type: floating point `1.5`, expected u64"},
      {"public as text", [](Value& v) { v["public"] = "yes"; },
       "invalid type: string \"yes\", expected a boolean"},
      {"artifacts as object", [](Value& v) { v["version"]["artifacts"] = Value::object(); },
       "invalid type: map, expected a sequence"},
      {"version as number", [](Value& v) { v["version"] = 5; },
       "invalid type: integer `5`, expected struct VersionInfo"},
      {"artifact as boolean", [](Value& v) { v["version"]["artifacts"][0] = true; },
       "invalid type: boolean `true`, expected struct ArtifactInfo"},
      {"short version array",
       [](Value& v) { v["version"] = Value::array({"1.0.0", 1, nullptr, Value::array()}); },
       "invalid length 4, expected struct VersionInfo with 5 elements"},
      {"short artifact array",
       [](Value& v) {
         // Five elements where six are needed: the missing one is `artifact_metadata`. An optional
         // field may be absent from an object, but the array form needs a null in its place.
         v["version"]["artifacts"][0] =
             Value::array({"blake3", "d", "v0", "https://a.b/c", "2025-08-04T12:00:00Z"});
       },
       "invalid length 5, expected struct ArtifactInfo with 6 elements"},
      {"relative repository URL", [](Value& v) { v["repository_url"] = "/net/tcp-trace"; },
       "invalid value: string \"/net/tcp-trace\", expected relative URL without a base"},
      {"artifact URL without host",
       [](Value& v) { v["version"]["artifacts"][0]["url"] = "https://"; },
       "invalid value: string \"https://\", expected empty host"},
      {"port past 65535",
       [](Value& v) { v["version"]["artifacts"][0]["url"] = "https://cdn.example.com:65536/a"; },
       "invalid value: string \"https://cdn.example.com:65536/a\", expected invalid port number"},
      {"port past 64 bits",
       [](Value& v) { v["repository_url"] = "https://git.example.com:184467440737095516160/x"; },
       "invalid value: string \"https://git.example.com:184467440737095516160/x\", expected "
       "invalid port number"},
  };
  // The row's name is added to each failure message, since all rows share the same two checks.
  for (const auto& c : cases) {
    auto r = read_changed(c.change);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }

  // Written as raw text because setting a key twice through `Value` would not give two entries.
  // The text also lacks `version` and other required fields, so the duplicate must be reported
  // ahead of them. Only part of the message is compared.
  auto twice = read_download_info_json(R"({"registry_id":"r","name":"a","name":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().display().find("duplicate field `name`"), std::string::npos)
      << twice.error().display();

  // Valid JSON of the wrong kind at the top level: the error names the struct that was expected.
  auto top = read_download_info_json(R"("tcp-trace")");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().display(),
            "invalid type: string \"tcp-trace\", expected struct DownloadInfo");

  // Eight elements, ending with the version object. The ninth would be `zelk_metadata`, which is
  // optional in an object but must hold its place in an array.
  auto short_top = read_download_info_json(
      R"(["r","n",null,"d",true,null,1,{"version":"1","downloads":0,"artifacts":[]}])");
  ASSERT_FALSE(short_top);
  EXPECT_EQ(short_top.error().display(),
            "invalid length 8, expected struct DownloadInfo with 9 elements");
}

// Values that name directories are read as they are; the installers check them before use.
TEST(DownloadInfoRead, NamesAndVersionsReadAsTheyAre) {
  // None of these four values has to pass `is_plain_name` to be read, and two of them, `a/b` and
  // `../v0`, contain a slash.
  auto r = read_changed([](Value& v) {
    v["name"] = "a/b";
    v["author"] = "net+x";
    v["version"]["version"] = "1.0.0+build.5";
    v["version"]["artifacts"][0]["spec"] = "../v0";
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "a/b");
  EXPECT_EQ(r->author, "net+x");
  EXPECT_EQ(r->version.version, "1.0.0+build.5");
  EXPECT_EQ(r->version.artifacts[0].spec, "../v0");
  // The parts are joined without escaping, so a name with a slash gives a package name with two
  // slashes. Splitting it again would not reliably give back author and name.
  EXPECT_EQ(r->package_name(), "@net+x/a/b");
}

// The URL check is not limited to https: a `git+ssh` address with a user and a plain http address
// with port, query and fragment are read too.
TEST(DownloadInfoRead, SafeComponentsAndOtherUrlsRead) {
  auto r = read_changed([](Value& v) {
    v["name"] = "Tcp_trace.v2-x";
    v["version"]["version"] = "1.2.0-rc.1";
    v["repository_url"] = "git+ssh://git@example.com/net/tcp.git";
    v["version"]["artifacts"][0]["url"] = "http://127.0.0.1:8080/a?x=1#f";
  });
  ASSERT_TRUE(r) << r.error().display();
  // Edges of the port rule: 65535 is the highest port accepted (65536 fails in the error table),
  // an empty port after the colon is allowed, and port 0 is accepted, here behind an IPv6 host.
  for (const char* url :
       {"https://cdn.example.com:65535/a", "https://cdn.example.com:/a", "https://[::1]:0/a"}) {
    auto edge = read_changed([&](Value& v) { v["version"]["artifacts"][0]["url"] = url; });
    ASSERT_TRUE(edge) << url << ": " << edge.error().display();
    EXPECT_EQ(edge->version.artifacts[0].url, url);
  }
  EXPECT_EQ(r->package_name(), "@net/Tcp_trace.v2-x");
}

// The last entries of the two lists fix the length limit: 255 bytes pass and 256 fail. The string
// with an embedded zero is given its length of 3, because built from the literal alone it would
// end at the zero and become the valid name `a`.
TEST(PlainName, OnlyLettersDigitsAndFourMarksWithoutALeadingDotOrDash) {
  const std::vector<std::string> ok = {"a",       "v0",
                                       "1.2.0",   "_",
                                       "A.b-C_9", "1.0.0+build.5",
                                       "a..b",    "x-",
                                       "+1",      std::string(255, 'v')};
  for (const auto& s : ok) EXPECT_TRUE(is_plain_name(s)) << s;
  // One directory entry, but hidden, read as an option, or not plain to print.
  const std::vector<std::string> bad = {"",
                                        ".",
                                        "..",
                                        "...",
                                        ".hidden",
                                        "-x",
                                        "-rf",
                                        "--help",
                                        "a b",
                                        "a\\b",
                                        "a/b",
                                        "/",
                                        "@net",
                                        "\xc3\xa9",
                                        "a\nb",
                                        "a\x1b[2J",
                                        "a\x07",
                                        "a\x7f",
                                        std::string("a\0b", 3),
                                        std::string(256, 'v')};
  for (const auto& s : bad) EXPECT_FALSE(is_plain_name(s)) << s;
  // Every supported spec must itself be a plain name, so adding one to `kSupportedSpecs` that is
  // not will fail here.
  for (std::string_view spec : kSupportedSpecs) EXPECT_TRUE(is_plain_name(spec)) << spec;
}

// Sets only what the choice depends on, plus a digest that tells artifacts of the same spec apart.
ArtifactInfo with_spec(std::string spec, std::string digest) {
  ArtifactInfo a;
  a.spec = std::move(spec);
  a.digest = std::move(digest);
  return a;
}

// Gives `spec:digest` for each artifact in its current order. With the spec alone, a swap of two
// equal specs would go unnoticed.
std::vector<std::string> specs_of(const VersionInfo& v) {
  std::vector<std::string> out;
  for (const auto& a : v.artifacts) out.push_back(a.spec + ":" + a.digest);
  return out;
}

// In the first row `v1` sorts ahead of both `v0` builds, which keep their order `a`, `c`. `v1` is
// not supported, so the choice moves on to the first `v0`, digest `a`. In the byte-order row `v9`
// comes before `v10` because `9` is greater than `1` at the second byte.
TEST(ArtifactChoice, SortsDescendingStableAndPicksTheFirstSupported) {
  struct Case {
    const char* name;
    std::vector<ArtifactInfo> artifacts;
    std::vector<std::string> sorted;
    std::optional<std::string> chosen_digest;
  } cases[] = {
      {"v0 v1 v0",
       {with_spec("v0", "a"), with_spec("v1", "b"), with_spec("v0", "c")},
       {"v1:b", "v0:a", "v0:c"},
       "a"},
      {"only v1", {with_spec("v1", "a"), with_spec("v1", "b")}, {"v1:a", "v1:b"}, std::nullopt},
      {"empty", {}, {}, std::nullopt},
      {"byte order, not numeric",
       {with_spec("v10", "a"), with_spec("v9", "b"), with_spec("v0", "c")},
       {"v9:b", "v10:a", "v0:c"},
       "c"},
      {"case is bytes", {with_spec("V0", "a"), with_spec("v0", "b")}, {"v0:b", "V0:a"}, "b"},
  };
  for (auto& c : cases) {
    VersionInfo v;
    v.artifacts = c.artifacts;
    // The call sorts `v.artifacts` as a side effect, so the order is compared after it and also in
    // rows where nothing is chosen.
    auto chosen = v.get_latest_supported_artifact();
    EXPECT_EQ(specs_of(v), c.sorted) << c.name;
    if (c.chosen_digest) {
      ASSERT_TRUE(chosen) << c.name;
      EXPECT_EQ(chosen->digest, *c.chosen_digest) << c.name;
      EXPECT_EQ(chosen->spec, "v0");
    } else {
      EXPECT_FALSE(chosen) << c.name;
    }
  }
}

TEST(PackageName, JoinsAuthorAndNameOrFallsBack) {
  DownloadInfo d;
  d.name = "tracer";
  EXPECT_EQ(d.package_name(), "tracer");
  EXPECT_EQ(d.author_scope(), "@zelk");
  d.author = "acme";
  EXPECT_EQ(d.package_name(), "@acme/tracer");
  EXPECT_EQ(d.author_scope(), "@acme");
  // An empty author still counts as present, so the result is `@/tracer` and not the bare name.
  // Only `std::nullopt` triggers the fallback.
  d.author = "";
  EXPECT_EQ(d.package_name(), "@/tracer");
}

}  // namespace
}  // namespace common::objects::registry
