/*
 * Holds the envelope codec to outside references: hand-written wire bytes, a Python protobuf
 * process, and the protobuf library's text format and message comparison. The sample table with a
 * row for each contents kind feeds the round-trip test and both Python tests, and smaller tables
 * of text and hex pin exact encodings. Envelope tests go through encode_to_vec and decode, so the
 * schema walk and its error texts are exercised; record tests call the generated parser directly
 * and see only the library's behaviour. Refusal tests compare the full error text, so rewording a
 * description in the codec or renaming a message or field breaks them.
 */
#include "common/protocol/envelope.hpp"

#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/protocol/test_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::protocol {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using test::from_hex;
using test::record_hex;
using test::to_hex;

// Reports text that does not parse with EXPECT, not ASSERT, because a fatal assertion needs a void
// function. The caller then goes on with whatever was parsed, so a typo in a table row shows up
// here first and usually again as a mismatch.
template <typename Message>
Message parse_text(const std::string& text) {
  Message message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Goes through encode_to_vec, so map entries come out in key order and the result can be compared
// with a fixed string.
std::string envelope_hex(const std::string& text) {
  return to_hex(encode_to_vec(parse_text<MessageEnvelope>(text)));
}

// A BLOB that uses every field of the records below it, the schema tree with every kind included.
constexpr const char* kFullZelk = R"(
  zelk_id: "brave_otter" name: "opensnoop" object: "opensnoop.bpf.o" status: "Failure"
  message: "" registry_id: "acme/opensnoop"
  progs { key: 7 value {
    prog_id: 7 name: "handle_open" section: "tracepoint/syscalls/sys_enter_open"
    prog_type: "tracepoint" attach_type: "trace_raw_tp" autoload: true log_level: 1 flags: 2 fd: -1
    pinned_path: "/sys/fs/bpf/brave_otter/progs/handle_open"
    stats { timestamp { seconds: 1 nanos: 2 } runtime_ns: 5000 run_count: 10
            period_average_runtime_ns: 500 total_average_runtime_ns: 500 runtime_delta: 3000
            run_count_delta: 6 events_per_second: 6 cpu_time_percent: 0.0003 } } }
  progs { key: 0 value {} }
  maps { key: 3 value {
    map_id: 3 name: "events" map_type: "ringbuf" max_entries: 4096 pinned_path: ""
    stats { event_count: 18446744073709551615 events_per_second: 333333333 }
    schema {
      roots { name: "x" type { type_ref { id: 1 } } }
      types { key: 1 value { name: "event" kind { type_struct {
        members { name: "pid" type { type_def { kind { type_kernel_pid { inner { signed: true size: 4 } } } } } }
        members { name: "comm" type { type_def { kind { type_array {
          elements { type_def { name: "char" kind { type_int { signed: true size: 1 } } } } capacity: 16 } } } } }
        members { name: "v" type { type_def { kind { type_void {} } } } }
        members { name: "b" type { type_def { kind { type_bool {} } } } }
        members { name: "u" type { type_def { name: "" kind {} } } }
      } } } }
    } } }
)";

// One sample envelope body. The tag is the field number of the contents field in the envelope; the
// round-trip test compares it with contents_case(), so a row whose text and number disagree fails
// there.
struct KindCase {
  int tag;
  std::string contents;  // text form of the contents field
};

// Every contents kind at least once, most with every field set.
std::vector<KindCase> kind_cases() {
  // Copied into a std::string so that the rows for tags 10 and 30 can splice it between literals
  // with +, which does not work between two character pointers.
  const std::string full = kFullZelk;
  return {
      {2, R"(paired_host { host_id: "h1" owner_id: "o1" })"},
      {3, R"(delete_host { host_id: "h1" })"},
      {4, R"(host_ping {})"},
      {5,
       R"(host_info_updated { host_id: "h" owner_id: "o" hostname: "box" os: "linux" arch: "x86_64"
             kernel_version: "#1 SMP" kernel_release: "6.1.0" package_version: "0.1.0"
             package_release: "debug" package_build_id: "abcdef0" distro: "" })"},
      {6, R"(zelk_error_response { code: "BLOB_NOT_FOUND" message: "" })"},
      {7, R"(list_zelks_request {})"},
      {8, R"(list_zelks_response { zelks { zelk_id: "a" status: "Started" } zelks {}
             zelks { message: "" registry_id: "r/p" } })"},
      {9, R"(get_zelk_request { zelk_id: "brave_otter" })"},
      {10, "get_zelk_response { zelk {" + full + "} }"},
      {11, R"(start_zelk_request { zelk_id: "brav" })"},
      {12, R"(start_zelk_response { zelk { zelk_id: "a" status: "Starting" } })"},
      {13, R"(stop_zelk_request { zelk_id: "a" })"},
      {14, R"(stop_zelk_response { zelk {} })"},
      {15, R"(remove_zelk_request { zelk_id: "a" })"},
      {16, R"(remove_zelk_response {})"},
      {17, R"(stats_active_request {})"},
      {18, R"(stats_active_response { active: true })"},
      {19, R"(stats_toggle_request { toggle: true })"},
      {20, R"(stats_toggle_response { active: true })"},
      {21, R"(zelk_map_event { zelk_id: "a" map_id: 4294967295 dyn_obj_root: "event"
             timestamp { seconds: 1700000000 nanos: 999999999 }
             dyn_obj { fields { key: "pid" value { number_value: 42 } }
                       fields { key: "comm" value { string_value: "bash\u00e9" } }
                       fields { key: "flags" value { list_value { values { bool_value: true }
                         values { null_value: NULL_VALUE } values { struct_value {} }
                         values { number_value: -1.5e300 } } } } } })"},
      {22,
       R"(stats_export_event { zelk_stats { zelk_id: "a" prog_stats { key: 7 value { run_count: 3 } }
             prog_stats { key: 9 value { timestamp { seconds: 3 } cpu_time_percent: 12.5 } }
             map_stats { key: 3 value { event_count: 1 events_per_second: 2 } } } zelk_stats {} })"},
      {23, R"(stats_export_request { toggle: true })"},
      {24, R"(stats_export_response { lifetime_ms: 0 })"},
      {25, R"(install_zelk_request { query: "acme/pkg@1.2" ticket: "" })"},
      {26, R"(install_zelk_response { ticket: "inst_1234567890ab" })"},
      {27, R"(install_zelk_status_request { ticket: "inst_1" })"},
      {28, R"(install_zelk_status_response { status { timestamp { seconds: 1 }
             downloading_state { received_bytes: 10 content_length: 18446744073709551615 } } })"},
      {29, R"(install_zelk_status_event { ticket: "inst_1" status { timestamp {}
             finished_state { code: "" message: "no artifact" } } })"},
      {30, "zelk_index_updated { timestamp { seconds: 5 } op: \"SYNC\" zelks {" + full +
               "} zelks { zelk_id: \"b\" } }"},
      {31, R"(sys_graph_subscription_event { ticket: "sub_1" timestamp { seconds: 2 } root: "data"
             result { fields { key: "host" value { struct_value { fields { key: "uptime"
               value { number_value: 1.5 } } } } } } })"},
      {32, R"(sys_graph_exec_request { query: "{ host { uptime } }" })"},
      {33, R"(sys_graph_exec_response { result {} })"},
      {34, R"(sys_graph_subscribe_request { query: "subscription { cpu }" until_killed: true })"},
      {35, R"(sys_graph_subscribe_response { ticket: "sub_1" lifetime_ms: 60000 })"},
      {36, R"(sys_graph_unsubscribe_request { ticket: "sub_1" })"},
      {37, R"(sys_graph_unsubscribe_response {})"},
      {38, R"(sys_graph_refresh_request { ticket: "sub_1" })"},
      {39, R"(sys_graph_refresh_response { lifetime_ms: 60000 })"},
      // The remaining install states.
      {28, R"(install_zelk_status_response { status { pending_state {} } })"},
      {28, R"(install_zelk_status_response { status { spawned_state {} } })"},
      {28, R"(install_zelk_status_response { status { preparing_state {} } })"},
      {28, R"(install_zelk_status_response { status { hashing_state {} } })"},
      {28, R"(install_zelk_status_response { status { decompressing_state {} } })"},
      {28, R"(install_zelk_status_response { status { installing_state {} } })"},
      {28, R"(install_zelk_status_response { status { finished_state { success: true } } })"},
      {28, R"(install_zelk_status_response {})"},
  };
}

// Puts the same fully set header before each body. It encodes to 22 bytes: 2 for version, 2 + 10
// for message_id and 2 + 6 for origin. That is below 128, so its length prefix is one byte, which
// the offset in the round-trip test relies on.
MessageEnvelope kind_envelope(const KindCase& c) {
  return parse_text<MessageEnvelope>(
      R"(header { version: 1 message_id: "Ab3dE5gH9z" origin: "host-1" } )" + c.contents);
}

// Guards the table itself: a kind added to the schema needs a row, and the three numbers here need
// to move with it.
TEST(EnvelopeKinds, TableCoversEveryKind) {
  // A set, because tag 28 has several rows, one per further install state.
  std::set<int> tags;
  for (const auto& c : kind_cases()) tags.insert(c.tag);
  // 38 distinct tags with smallest 2 and largest 39 leave no gap, since 39 - 2 + 1 = 38.
  EXPECT_EQ(tags.size(), 38u);
  EXPECT_EQ(*tags.begin(), 2);
  EXPECT_EQ(*tags.rbegin(), 39);
}

// Checks a kind in three ways: its field number on the wire, equality of the decoded message, and
// equality of the bytes when the decoded message is encoded again.
TEST(EnvelopeKinds, EveryKindRoundTripsUnderItsTag) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.contents);
    const MessageEnvelope envelope = kind_envelope(c);
    ASSERT_EQ(static_cast<int>(envelope.contents_case()), c.tag);

    const auto bytes = encode_to_vec(envelope);
    // The header comes first, then the one contents field under the kind's tag.
    const std::size_t at = 2 + envelope.header().ByteSizeLong();
    // A field key is the field number times 8 plus the wire type, and 2 is the length-delimited
    // type that embedded messages use. The offset above skips the header's key byte, its one-byte
    // length and its content, 2 + 22 = 24 bytes here.
    const unsigned key = static_cast<unsigned>(c.tag) * 8 + 2;
    // At least a key byte and a length byte must follow the header. Being fatal, this also keeps
    // the two index reads below inside the vector.
    ASSERT_GT(bytes.size(), at + 1);
    // Up to tag 15 the key fits one varint byte: 15 * 8 + 2 = 122. From tag 16 on, 130 and above,
    // it takes two.
    if (key < 0x80) {
      EXPECT_EQ(bytes[at], key);
    } else {
      // Low seven bits first, with the continuation bit set. For tag 39 the key is 314, which
      // gives 0xBA here and 314 >> 7 = 2 in the next byte: BA 02.
      EXPECT_EQ(bytes[at], (key & 0x7F) | 0x80);
      EXPECT_EQ(bytes[at + 1], key >> 7);
    }

    const auto decoded = decode(bytes);
    // The streamed error() is evaluated only when the assertion fails, that is, when there is an
    // error to read. The same holds for the value streamed by the tests that expect a refusal.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, envelope)) << decoded->DebugString();
    // Byte equality holds for samples with several map entries only because encode_to_vec asks for
    // deterministic serialization; without it the order of map entries could differ between two
    // equal messages.
    EXPECT_EQ(encode_to_vec(*decoded), bytes);
  }
}

// The Python protobuf library, run as a separate process, is the independent decoder and encoder.
class PythonPeer {
 public:
  // Gives the peer one item per line on standard input and expects one line back for each, in the
  // same order. An item must therefore contain no line break. Callers pass either "decode" with
  // hex lines or "encode" with JSON lines.
  std::vector<std::string> run(const std::string& mode, const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    const auto in = dir_.write("in.txt", input);
    const auto out = dir_ / "out.txt";
    const auto err = dir_ / "err.txt";
    // The two macros must expand to string literals, as they are joined to their neighbours at
    // compile time. The single quotes keep the shell from splitting paths at spaces, and the three
    // redirections keep the peer's output and its complaints in separate files.
    const std::string command =
        "/usr/bin/python3 '" ZELK_TEST_ENVELOPE_PEER "' '" ZELK_TEST_PB_PYTHON_DIR "' " + mode +
        " < '" + in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
    // Blocks until the shell has ended, so the output files are complete when they are read below.
    // Zero means that the command ran and exited with 0.
    const int status = std::system(command.c_str());
    std::ifstream err_stream(err);
    std::stringstream err_text;
    err_text << err_stream.rdbuf();
    EXPECT_EQ(status, 0) << err_text.str();
    std::vector<std::string> result;
    std::ifstream out_stream(out);
    for (std::string line; std::getline(out_stream, line);) result.push_back(line);
    // This reports a short or long answer but does not stop the test. Callers must check the size
    // again with a fatal assertion before they index into the result.
    EXPECT_EQ(result.size(), lines.size()) << err_text.str();
    return result;
  }

 private:
  // Lives as long as the peer. Runs of one peer use the same three file names, so the results are
  // read into memory before run returns.
  zelk::test::TempDir dir_{"zelk-protocol"};
};

// Turns the library's JSON into a parsed value, so that comparing with the peer's JSON does not
// depend on whitespace or on the order of object keys.
nlohmann::json canonical_json(const MessageEnvelope& envelope) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps names as the schema spells them, such as zelk_id; the default would print zelkId, and
  // the comparison with the peer's output needs one spelling on both sides.
  options.preserve_proto_field_names = true;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(envelope, &text, options).ok());
  return nlohmann::json::parse(text);
}

// Drops the spaces that to_hex puts between bytes, so an envelope is a single unbroken word on its
// input line.
std::string compact_hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex = to_hex(bytes);
  std::erase(hex, ' ');
  return hex;
}

// Our bytes must mean to an independent decoder what the library's own JSON printer says of the
// same envelope. One hand-written payload is added after the table rows, so the peer gets one line
// more than there are cases.
TEST(EnvelopePython, PythonDecodesWhatWeEncode) {
  const auto cases = kind_cases();
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(compact_hex(encode_to_vec(kind_envelope(c))));
  // The forms another encoder may choose for a default map entry and for -0.0.
  lines.push_back(compact_hex(from_hex("52 0D 0A 0B 0A 01 61 32 00 3A 04 08 03 12 00")));
  PythonPeer peer;
  const auto decoded = peer.run("decode", lines);
  // Fatal, because the loop and the check of the last line read the result by index.
  ASSERT_EQ(decoded.size(), lines.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].contents);
    // rfind with position 0 can match only at the start, so 0 means that the line begins with
    // ERROR. Stopping here shows the peer's message instead of a JSON parse exception from the
    // next check.
    ASSERT_NE(decoded[i].rfind("ERROR", 0), 0u) << decoded[i];
    EXPECT_EQ(nlohmann::json::parse(decoded[i]), canonical_json(kind_envelope(cases[i])));
  }
  // The hand-written payload is a Zelk of 3 + 2 + 6 = 11 bytes: zelk_id "a" (0A 01 61), a progs
  // entry with neither key nor value (32 00), and a maps entry with key 3 and an empty value (3A
  // 04 08 03 12 00). The bare entry must read as key 0 with a default program.
  EXPECT_EQ(nlohmann::json::parse(decoded.back()),
            canonical_json(parse_text<MessageEnvelope>(
                R"(get_zelk_response { zelk { zelk_id: "a" progs { key: 0 value {} }
                   maps { key: 3 value {} } } })")));
}

// The reverse direction. The result is compared as messages and not as bytes, since another
// encoder is free to order map entries differently.
TEST(EnvelopePython, WeDecodeWhatPythonEncodes) {
  const auto cases = kind_cases();
  std::vector<std::string> lines;
  // dump() without an indent writes no line breaks, as the peer's one-line-per-item protocol
  // requires.
  for (const auto& c : cases) lines.push_back(canonical_json(kind_envelope(c)).dump());
  PythonPeer peer;
  const auto encoded = peer.run("encode", lines);
  ASSERT_EQ(encoded.size(), lines.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].contents);
    ASSERT_NE(encoded[i].rfind("ERROR", 0), 0u) << encoded[i];
    // Goes through decode, so the schema walk must accept what the foreign encoder writes, not
    // just the generated parser.
    const auto decoded = decode(from_hex(encoded[i]));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, kind_envelope(cases[i])))
        << decoded->DebugString();
  }
}

// An envelope and its exact encoding. The hex is compared as a string, so it must be written as
// to_hex prints it: upper-case pairs separated by single spaces.
struct BytesCase {
  std::string envelope;  // text form
  std::string hex;
};

// Pins the bytes, including which empty values are written. A field that tracks presence is
// written even when zero or empty: lifetime_ms 0 gives C2 01 02 08 00, while an unset one gives C2
// 01 00. The zelk_id of a get request does not track it, so "" gives just 4A 00. As a worked
// varint, 10000 = 78 * 128 + 16 becomes 90 4E.
TEST(EnvelopeEncoding, MatchesTheWireExamples) {
  const std::vector<BytesCase> cases = {
      {R"(header { version: 1 } host_ping {})", "0A 02 08 01 22 00"},
      {R"(header { version: 1 } stats_toggle_request { toggle: true })",
       "0A 02 08 01 9A 01 02 08 01"},
      {R"(header { version: 1 } stats_toggle_request {})", "0A 02 08 01 9A 01 00"},
      {R"(header {})", "0A 00"},
      {R"(header { origin: "" })", "0A 02 1A 00"},
      {R"(header { version: 2 message_id: "m" origin: "o" })", "0A 08 08 02 12 01 6D 1A 01 6F"},
      {"", ""},
      {R"(remove_zelk_response {})", "82 01 00"},
      {R"(list_zelks_request {})", "3A 00"},
      {R"(stats_active_request {})", "8A 01 00"},
      {R"(stats_active_response { active: true })", "92 01 02 08 01"},
      {R"(stats_active_response {})", "92 01 00"},
      {R"(stats_export_response { lifetime_ms: 10000 })", "C2 01 03 08 90 4E"},
      {R"(stats_export_response { lifetime_ms: 0 })", "C2 01 02 08 00"},
      {R"(stats_export_response {})", "C2 01 00"},
      {R"(get_zelk_request { zelk_id: "" })", "4A 00"},
      {R"(get_zelk_request { zelk_id: "ab" })", "4A 04 0A 02 61 62"},
      {R"(get_zelk_response {})", "52 00"},
      {R"(list_zelks_response { zelks {} zelks {} })", "42 04 0A 00 0A 00"},
      {R"(zelk_index_updated { timestamp { seconds: 5 } op: "REMOVE" })",
       "F2 01 0C 0A 02 08 05 12 06 52 45 4D 4F 56 45"},
      {R"(zelk_map_event { zelk_id: "z" map_id: 2 dyn_obj_root: "r" timestamp { seconds: 1 } dyn_obj {} })",
       "AA 01 0E 0A 01 7A 10 02 1A 01 72 22 02 08 01 2A 00"},
      {R"(host_info_updated { distro: "" })", "2A 02 5A 00"},
      {R"(host_info_updated { host_id: "h" distro_version: "12" })", "2A 07 0A 01 68 62 02 31 32"},
      {R"(zelk_error_response { code: "E" message: "" })", "32 05 0A 01 45 12 00"},
      {R"(zelk_error_response { code: "E" })", "32 03 0A 01 45"},
      {R"(paired_host { host_id: "h" owner_id: "o" })", "12 06 0A 01 68 12 01 6F"},
      {R"(delete_host { host_id: "h" })", "1A 03 0A 01 68"},
      {R"(install_zelk_request { query: "q" ticket: "" })", "CA 01 05 0A 01 71 12 00"},
      {R"(install_zelk_request { query: "q" })", "CA 01 03 0A 01 71"},
      {R"(install_zelk_status_response {})", "E2 01 00"},
      {R"(install_zelk_status_event { ticket: "t" status { timestamp { seconds: 1 } pending_state {} } })",
       "EA 01 0B 0A 01 74 12 06 0A 02 08 01 12 00"},
      {R"(sys_graph_subscribe_request { query: "q" })", "92 02 03 0A 01 71"},
      {R"(sys_graph_subscribe_request { query: "q" until_killed: true })",
       "92 02 05 0A 01 71 10 01"},
      {R"(sys_graph_subscribe_response { ticket: "t" lifetime_ms: 0 })", "9A 02 05 0A 01 74 10 00"},
      {R"(sys_graph_subscribe_response { ticket: "t" })", "9A 02 03 0A 01 74"},
      {R"(sys_graph_refresh_response { lifetime_ms: 60000 })", "BA 02 04 10 E0 D4 03"},
      {R"(sys_graph_exec_response { result {} })", "8A 02 02 0A 00"},
      {R"(sys_graph_exec_response {})", "8A 02 00"},
      {R"(sys_graph_subscription_event { ticket: "t" timestamp {} root: "data" result {} })",
       "FA 01 0D 0A 01 74 12 00 1A 04 64 61 74 61 22 00"},
      {R"(sys_graph_unsubscribe_response {})", "AA 02 00"},
      {R"(stats_export_event { zelk_stats {} })", "B2 01 02 0A 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(envelope_hex(c.envelope), c.hex);
  }
}

// Neither member uses the type parameter; it ties a table to its record type. A braced table
// cannot have its type deduced, so calls name the record explicitly.
template <typename Record>
struct RecordCase {
  std::string text;
  std::string hex;
};

// Checks both directions with the generated parser, not with decode: text to bytes, then bytes to
// a record that must encode to the same bytes again.
template <typename Record>
void expect_record_bytes(const std::vector<RecordCase<Record>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto record = parse_text<Record>(c.text);
    EXPECT_EQ(record_hex(record), c.hex);
    Record decoded;
    const auto bytes = from_hex(c.hex);
    // A fatal failure returns from this helper only. The remaining rows of this table are skipped,
    // but the calling test goes on with its next table.
    ASSERT_TRUE(decoded.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    // Compared by encoding, so that a NaN equals itself.
    EXPECT_EQ(record_hex(decoded), c.hex) << decoded.DebugString();
  }
}

TEST(RecordEncoding, ZelkAndStatisticsRecords) {
  // An entry of a map is a small message with the key as field 1 and the value as field 2. For
  // program 7 the entry is 9 bytes long: 08 07 for the key, 12 05 before the value, and the
  // value's five bytes 08 07 12 01 70.
  expect_record_bytes<types::v1::Zelk>({
      {"", ""},
      {R"(zelk_id: "a" status: "Started")", "0A 01 61 22 07 53 74 61 72 74 65 64"},
      {R"(zelk_id: "a" progs { key: 7 value { prog_id: 7 name: "p" } })",
       "0A 01 61 32 09 08 07 12 05 08 07 12 01 70"},
      {R"(message: "")", "2A 00"},
      {R"(registry_id: "")", "42 00"},
      {R"(maps { key: 1 value { map_id: 1 key_size: 4 value_size: 8 max_entries: 16 pinned_path: "/p" } })",
       "3A 10 08 01 12 0C 08 01 20 04 28 08 30 10 3A 02 2F 70"},
      // A default entry value is still written, as the key and value fields of the entry.
      {R"(progs { key: 0 value {} })", "32 04 08 00 12 00"},
      {R"(progs { key: 5 value {} })", "32 04 08 05 12 00"},
  });
  // A negative fd is sign-extended to 64 bits before it is written as a varint, so -1 takes ten
  // bytes after its key. The log level 300 = 2 * 128 + 44 becomes AC 02.
  expect_record_bytes<types::v1::Prog>({
      {"", ""},
      {"fd: -1", "48 FF FF FF FF FF FF FF FF FF 01"},
      {"stats {}", "5A 00"},
      {R"(pinned_path: "")", "52 00"},
      {"autoload: true log_level: 300 flags: 1", "30 01 38 AC 02 40 01"},
  });
  // cpu_time_percent is a double in eight little-endian bytes behind key 49 (field 9, 64-bit
  // type): 0.5 has the bits 3FE0000000000000 and so ends in E0 3F. An empty timestamp that is set
  // is still written, as 0A 00.
  expect_record_bytes<types::v1::ProgStats>({
      {"", ""},
      {"timestamp {} runtime_ns: 1 run_count: 2 period_average_runtime_ns: 3 "
       "total_average_runtime_ns: 4 "
       "runtime_delta: 5 run_count_delta: 6 events_per_second: 7 cpu_time_percent: 0.5",
       "0A 00 10 01 18 02 20 03 28 04 30 05 38 06 40 07 49 00 00 00 00 00 00 E0 3F"},
      {"cpu_time_percent: nan", "49 00 00 00 00 00 00 F8 7F"},
      // Negative zero differs from the default in its bits, so it is written.
      {"cpu_time_percent: -0.0", "49 00 00 00 00 00 00 00 80"},
  });
  expect_record_bytes<types::v1::MapStats>({
      {"", ""},
      {"timestamp { seconds: 1 } event_count: 2 events_per_second: 3", "0A 02 08 01 10 02 18 03"},
  });
  expect_record_bytes<types::v1::ZelkStats>({
      {"", ""},
      {"prog_stats { key: 7 value { run_count: 3 } }", "12 06 08 07 12 02 18 03"},
      {R"(zelk_id: "z" map_stats { key: 2 value { event_count: 1 } })",
       "0A 01 7A 1A 06 08 02 12 02 10 01"},
  });
}

// The kinds of a schema type are members of a oneof, so the choice itself is information: an empty
// type_void is written as 0A 00, while a kind with no member set is written as nothing.
TEST(RecordEncoding, SchemaRecords) {
  expect_record_bytes<types::v1::SchemaKind>({
      {"", ""},
      {"type_void {}", "0A 00"},
      {"type_bool {}", "12 00"},
      {"type_int { signed: true size: 4 }", "1A 04 08 01 10 04"},
      {"type_kernel_pid { inner { signed: true size: 4 } }", "32 06 0A 04 08 01 10 04"},
      {"type_kernel_pid {}", "32 00"},
      {"type_struct {}", "2A 00"},
      {"type_array {}", "22 00"},
  });
  // A capacity of 0 is written, so a zero-length array stays distinct from one whose capacity was
  // not given.
  expect_record_bytes<types::v1::SchemaTypeArray>({
      {"elements { type_ref { id: 3 } } capacity: 16", "0A 04 0A 02 08 03 10 10"},
      {"capacity: 0", "10 00"},
  });
  expect_record_bytes<types::v1::SchemaTypeDef>({
      {R"(name: "")", "0A 00"},
      {"kind {}", "12 00"},
  });
  expect_record_bytes<types::v1::SchemaType>({
      {"type_ref {}", "0A 00"},
      {"type_def {}", "12 00"},
  });
  // The lengths nest. The types entry is 0B = 11 bytes: 08 01 for the key, 12 07 before the value,
  // then seven bytes for the name (0A 01 73) and the kind (12 02 2A 00).
  expect_record_bytes<types::v1::Schema>({
      {"", ""},
      {R"(roots { name: "x" type { type_ref { id: 1 } } }
          types { key: 1 value { name: "s" kind { type_struct {} } } })",
       "0A 09 0A 01 78 12 04 0A 02 08 01 12 0B 08 01 12 07 0A 01 73 12 02 2A 00"},
  });
  expect_record_bytes<types::v1::SchemaDeclaration>({{"", ""}, {"type {}", "12 00"}});
  // An empty element of a repeated field still takes its place, as 0A 00; dropping it would
  // shorten the list.
  expect_record_bytes<types::v1::SchemaTypeStruct>({
      {R"(members { name: "a" } members {})", "0A 03 0A 01 61 0A 00"},
  });
}

TEST(RecordEncoding, InstallStatusRecords) {
  // The install state is a oneof of messages, so a state without data is told by its key alone,
  // such as 1A 00 for spawned_state. In finished_state an empty code is written as 12 00, distinct
  // from a code that is not set.
  expect_record_bytes<types::v1::InstallZelkStatus>({
      {"", ""},
      {"timestamp { seconds: 1 } pending_state {}", "0A 02 08 01 12 00"},
      {"spawned_state {}", "1A 00"},
      {"preparing_state {}", "22 00"},
      {"downloading_state {}", "2A 00"},
      {"downloading_state { received_bytes: 1 content_length: 2 }", "2A 04 08 01 10 02"},
      {"hashing_state {}", "32 00"},
      {"decompressing_state {}", "3A 00"},
      {"installing_state {}", "42 00"},
      {"finished_state { success: true }", "4A 02 08 01"},
      {R"(finished_state { code: "" })", "4A 02 12 00"},
      {R"(finished_state { code: "E" message: "m" })", "4A 06 12 01 45 1A 01 6D"},
  });
}

// Another encoder may leave out a default map key or value and a negative zero; both forms read
// as the same message.
TEST(RecordEncoding, OtherEncodersFormsReadTheSame) {
  // EXPECT and not ASSERT, since the lambda returns a value.
  const auto parse_zelk = [](const std::string& hex) {
    types::v1::Zelk zelk;
    const auto bytes = from_hex(hex);
    EXPECT_TRUE(zelk.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return zelk;
  };
  EXPECT_TRUE(MessageDifferencer::Equals(parse_zelk("32 00"), parse_zelk("32 04 08 00 12 00")));
  EXPECT_TRUE(
      MessageDifferencer::Equals(parse_zelk("32 02 08 05"), parse_zelk("32 04 08 05 12 00")));
  // The comparisons above would also hold if both forms lost their entry. This proves that an
  // empty entry really inserts key 0.
  EXPECT_EQ(parse_zelk("32 00").progs().count(0), 1u);

  types::v1::ProgStats negative_zero;
  const auto bytes = from_hex("49 00 00 00 00 00 00 00 80");
  ASSERT_TRUE(negative_zero.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(negative_zero.cpu_time_percent(), 0.0);
  // -0.0 compares equal to 0.0, so the previous check cannot see the sign; only signbit shows that
  // it survived parsing.
  EXPECT_TRUE(std::signbit(negative_zero.cpu_time_percent()));
}

// A payload in hex and what decode must make of it. Several payloads are deliberately not what
// encode_to_vec would write for the same envelope.
struct DecodeCase {
  std::string name;
  std::string hex;
  std::string expected;  // text form of the decoded envelope
};

TEST(EnvelopeDecoding, MergesSkipsAndTakesTheLastKind) {
  // Two rows traced. EB 02 is 363 = 45 * 8 + 3, the start of a group in unknown field 45, and EC
  // 02 = 364 ends it, so only 22 00 remains. The map_id bytes 81 80 80 80 10 hold 2^32 + 1: the
  // walk accepts them because it limits varints to 64 bits, and the parser keeps the low 32 bits,
  // which are 1.
  const std::vector<DecodeCase> cases = {
      {"empty payload", "", ""},
      {"only an unknown field", "E8 02 01", ""},
      {"unknown group skipped", "EB 02 08 01 EC 02 22 00", "host_ping {}"},
      {"second kind wins", "22 00 3A 00", "list_zelks_request {}"},
      {"same kind merges", "9A 01 02 08 01 9A 01 00", "stats_toggle_request { toggle: true }"},
      {"header written twice combines", "0A 03 1A 01 68 0A 03 12 01 78",
       R"(header { message_id: "x" origin: "h" })"},
      {"unknown fields inside a message", "22 02 08 01", "host_ping {}"},
      {"any nonzero varint is true", "9A 01 02 08 02", "stats_toggle_request { toggle: true }"},
      {"until_killed varint 2", "92 02 02 10 02",
       "sys_graph_subscribe_request { until_killed: true }"},
      {"uint32 keeps the low 32 bits", "AA 01 06 10 81 80 80 80 10",
       "zelk_map_event { map_id: 1 }"},
      {"embedded record written twice merges",
       "52 05 0A 03 0A 01 61 52 0B 0A 09 22 07 53 74 61 72 74 65 64",
       R"(get_zelk_response { zelk { zelk_id: "a" status: "Started" } })"},
      {"present empty origin", "0A 02 1A 00", R"(header { origin: "" })"},
      {"present empty optional text", "32 02 12 00", R"(zelk_error_response { message: "" })"},
      {"present zero lifetime", "C2 01 02 08 00", "stats_export_response { lifetime_ms: 0 }"},
      {"tag 1 of a refresh response is skipped", "BA 02 04 08 05 10 07",
       "sys_graph_refresh_response { lifetime_ms: 7 }"},
      {"later map entry with the same key wins",
       "52 14 0A 12 3A 07 08 01 12 03 12 01 61 3A 07 08 01 12 03 12 01 62",
       R"(get_zelk_response { zelk { maps { key: 1 value { name: "b" } } } })"},
      {"entry without key and value", "52 04 0A 02 32 00",
       "get_zelk_response { zelk { progs { key: 0 value {} } } }"},
      {"unknown field inside a program", "52 08 0A 06 32 04 12 02 60 01",
       "get_zelk_response { zelk { progs { key: 0 value {} } } }"},
      {"program id above 32 bits", "52 0C 0A 0A 32 08 12 06 08 81 80 80 80 10",
       "get_zelk_response { zelk { progs { key: 0 value { prog_id: 1 } } } }"},
      {"later oneof member replaces the earlier", "E2 01 06 0A 04 2A 00 4A 00",
       "install_zelk_status_response { status { finished_state {} } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(from_hex(c.hex));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    // Compares with the expected text parsed into a message, so a field's presence counts too: an
    // origin that is set but empty differs from a missing one.
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, parse_text<MessageEnvelope>(c.expected)))
        << decoded->DebugString();
    // Nothing unknown survives to be sent on.
    EXPECT_EQ(to_hex(encode_to_vec(*decoded)), envelope_hex(c.expected));
  }
}

// Works on the generated parser alone. The bytes carry a type_ref with id 3 and then a type_def
// with an empty name; the later member must replace the earlier one, with the empty name still
// marked as present.
TEST(EnvelopeDecoding, SchemaOneofTakesTheLastMember) {
  types::v1::SchemaType type;
  const auto bytes = from_hex("0A 02 08 03 12 02 0A 00");
  ASSERT_TRUE(type.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_TRUE(type.has_type_def());
  EXPECT_TRUE(type.type_def().has_name());

  types::v1::SchemaKind kind;
  // 1A 02 08 01 is a type_int, and 3A 00 is field 7, which this schema kind does not have. An
  // unknown field must not clear the oneof member that was read before it.
  const auto with_tag7 = from_hex("1A 02 08 01 3A 00");
  ASSERT_TRUE(kind.ParseFromArray(with_tag7.data(), static_cast<int>(with_tag7.size())));
  // Without this the parser's record of field 7 would be written back, and the hex below would end
  // in 3A 00. decode does the same for whole envelopes.
  kind.DiscardUnknownFields();
  EXPECT_EQ(record_hex(kind), "1A 02 08 01");
}

// Each fault has its own description, behind the messages and fields it sat in (innermost first).
TEST(EnvelopeDecoding, RefusesMalformedPayloadsSayingWhatAndWhere) {
  // The description is what follows the fixed prefix: first the places, then the reason. The
  // prefix is added where the two are compared.
  struct Case {
    const char* name;
    std::string hex;
    std::string description;
  };
  // Places are listed from the inside out, so in the rows below these outermost names come after
  // those of the inner messages and directly before the reason.
  const std::string header = "MessageEnvelope.header: ";
  const std::string contents = "MessageEnvelope.contents: ";
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";
  // How far a field runs decides its error. In 22 02 0A 01 61 the unknown text ends one byte past
  // its message but within the payload, so it is read and the message then fails with its length
  // exceeded; in 22 02 0A 05 61 it runs past the payload and fails as an underflow. Unknown fields
  // and map entries add no name of their own to the place.
  const Case cases[] = {
      {"wire type 6", "0E", "invalid wire type value: 6"},
      {"wire type 7", "27", "invalid wire type value: 7"},
      {"tag 0", "00", "invalid tag value: 0"},
      {"key above 32 bits", "88 80 80 80 10", "invalid key value: 4294967304"},
      {"key cut off", "80", "invalid varint"},
      {"ten-byte varint past 64 bits", "0A 0B 08 FF FF FF FF FF FF FF FF FF 7F",
       "MessageHeader.version: " + header + "invalid varint"},
      {"ten-byte varint with a continuation bit", "0A 0B 08 FF FF FF FF FF FF FF FF FF 81",
       "MessageHeader.version: " + header + "invalid varint"},
      {"varint cut off in a field", "0A 02 08 FF",
       "MessageHeader.version: " + header + "invalid varint"},
      {"unknown varint longer than ten bytes", "E8 02 FF FF FF FF FF FF FF FF FF FF 01",
       "invalid varint"},
      {"contents longer than the payload", "22 05 08 01", contents + "buffer underflow"},
      {"header longer than the payload", "0A 05 08 01", header + "buffer underflow"},
      {"unknown 64-bit field cut off", "E9 02 01 02 03", "buffer underflow"},
      {"unknown text longer than the payload", "EA 02 04 61", "buffer underflow"},
      {"embedded fields past their length", "22 02 0A 01 61",
       contents + "delimited length exceeded"},
      {"unknown field cut off inside contents", "22 02 0A 05 61", contents + "buffer underflow"},
      {"lone end-group key", "EC 02", "unexpected end group tag"},
      {"end group of another tag", "EB 02 F4 02", "unexpected end group tag"},
      {"group that never ends", "EB 02 08 01", "invalid varint"},
      {"end-group key on a known field", "0C",
       header + "invalid wire type: EndGroup (expected LengthDelimited)"},
      {"message id not UTF-8", "0A 03 12 01 FF", "MessageHeader.message_id: " + header + not_utf8},
      {"origin not UTF-8", "0A 04 1A 02 C3 28", "MessageHeader.origin: " + header + not_utf8},
      {"program name not UTF-8", "52 0A 0A 08 32 06 12 04 12 02 C0 80",
       "Prog.name: Zelk.progs: GetZelkResponse.zelk: " + contents + not_utf8},
      {"install code not UTF-8", "E2 01 07 0A 05 4A 03 12 01 FF",
       "InstallZelkFinishedState.code: InstallZelkStatus.state: "
       "InstallZelkStatusResponse.status: " +
           contents + not_utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(from_hex(c.hex));
    ASSERT_FALSE(decoded.has_value()) << decoded->DebugString();
    EXPECT_EQ(decoded.error().display(), "failed to decode Protobuf message: " + c.description);
  }
}

// Sends what is written to standard error into a file while it lives.
class StderrCapture {
 public:
  // Flushes first, so that text already buffered goes to the old target. Then it keeps a copy of
  // descriptor 2 and points the descriptor itself at the file, which catches writes made below
  // stdio as well.
  StderrCapture() : file_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // The members are destroyed after this body, so standard error is back in place before the
  // directory object goes.
  ~StderrCapture() { restore(); }
  // Ends the capture for good: what is written to standard error after this call is no longer
  // collected. Restoring first also flushes, so the file is complete when it is read.
  std::string text() {
    restore();
    std::ifstream in(file_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  // May run twice, from text() and from the destructor; a negative saved_ makes the second call do
  // nothing. The flush must come before the descriptor is switched back, or buffered text would
  // land on the real standard error instead of in the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Must be declared before file_, which the constructor builds from it; members are initialized
  // in declaration order.
  zelk::test::TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

// The protobuf library complains about text that is not UTF-8 on its own; those lines must not
// reach standard error past the daemon's logger.
TEST(EnvelopeDecoding, TheLibrarysOwnDiagnosticsStayOffStandardError) {
  // Set up before any codec call, so that it is there when the library's message is routed to the
  // logger.
  common::log::CaptureSink sink;
  StderrCapture err;
  MessageEnvelope envelope;
  // Two bytes that can never occur in UTF-8, passed with an explicit length.
  envelope.mutable_header()->set_message_id(std::string("\xff\xfe", 2));
  // The library's complaint arises here, during serialization, after encode_to_vec has installed
  // the log handler. The bytes are still produced. decode then refuses them in its own walk,
  // before the generated parser runs.
  const auto bytes = encode_to_vec(envelope);
  const auto decoded = decode(bytes);
  // Read before the assertions, which also puts standard error back before any of them can fail.
  const std::string written = err.text();
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().display(),
            "failed to decode Protobuf message: MessageHeader.message_id: MessageEnvelope.header: "
            "invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(written.find("libprotobuf"), std::string::npos) << written;
  // The check above would also pass if the message had been lost or never raised; finding it in
  // the sink shows that it was redirected.
  EXPECT_TRUE(sink.contains("invalid UTF-8")) << "the library's complaint went nowhere";
}

// The accepted side of the varint limit. Nine bytes of FF carry 9 * 7 = 63 bits and the tenth, 01,
// adds the 64th; the refusal table has the same payload with 7F and 81 as its last byte.
TEST(EnvelopeDecoding, ATenByteVarintHoldingSixtyFourBitsIsAccepted) {
  const auto decoded = decode(from_hex("0A 0B 08 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->header().version(), UINT64_MAX);
}

// A known field that arrives with another wire type fails the whole decode, with the place it sat
// in, rather than being dropped as an unknown field.
TEST(EnvelopeDecoding, RefusesKnownFieldsWithAnotherWireType) {
  // Hex and the text after the prefix. A member of a oneof is named by the oneof, so 98 01 01 (152
  // = 19 * 8 + 0, field 19 sent as a varint) is reported at MessageEnvelope.contents. A fault in a
  // map entry's own key, as in 52 06 0A 04 32 02 0A 00, is reported at the map field, Zelk.progs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"98 01 01",
       "MessageEnvelope.contents: invalid wire type: Varint (expected LengthDelimited)"},
      {"0A 02 0A 00",
       "MessageHeader.version: MessageEnvelope.header: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"0A 02 15 00 00 00 00 00",
       "MessageHeader.message_id: MessageEnvelope.header: invalid wire type: ThirtyTwoBit "
       "(expected LengthDelimited)"},
      {"AA 01 02 12 00",
       "ZelkMapEvent.map_id: MessageEnvelope.contents: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"92 02 02 12 00",
       "SysGraphSubscribeRequest.until_killed: MessageEnvelope.contents: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"52 08 0A 06 32 04 12 02 10 01",
       "Prog.name: Zelk.progs: GetZelkResponse.zelk: MessageEnvelope.contents: invalid wire type: "
       "Varint (expected LengthDelimited)"},
      {"52 06 0A 04 32 02 0A 00",
       "Zelk.progs: GetZelkResponse.zelk: MessageEnvelope.contents: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"E2 01 04 0A 02 48 01",
       "InstallZelkStatus.state: InstallZelkStatusResponse.status: MessageEnvelope.contents: "
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"B2 01 08 0A 06 12 04 12 02 48 00",
       "ProgStats.cpu_time_percent: ZelkStats.prog_stats: StatsExportEvent.zelk_stats: "
       "MessageEnvelope.contents: invalid wire type: Varint (expected SixtyFourBit)"},
      {"F2 01 0B 0A 09 09 00 00 00 00 00 00 00 00",
       "Timestamp.seconds: ZelkIndexUpdated.timestamp: MessageEnvelope.contents: invalid wire "
       "type: SixtyFourBit (expected Varint)"},
      {"8A 02 06 0A 04 0B 0C 22 00",
       "Struct.fields: SysGraphExecResponse.result: MessageEnvelope.contents: invalid wire type: "
       "StartGroup (expected LengthDelimited)"},
  };
  for (const auto& [hex, description] : cases) {
    SCOPED_TRACE(hex);
    const auto decoded = decode(from_hex(hex));
    ASSERT_FALSE(decoded.has_value()) << decoded->DebugString();
    EXPECT_EQ(decoded.error().display(), "failed to decode Protobuf message: " + description);
  }
}

// A result whose values nest `depth` lists deep: the contents message, then Struct, its map entry
// and a Value, then a ListValue and a Value per level.
// With `innermost_struct` the last value is an empty Struct, one level deeper.
MessageEnvelope nested_result(int depth, bool innermost_struct = false) {
  MessageEnvelope envelope;
  // Indexing the map with "a" creates the entry, so this points at the first Value, the fourth
  // level below the envelope after the contents message, the Struct and the map entry.
  google::protobuf::Value* value =
      &(*envelope.mutable_sys_graph_exec_response()->mutable_result()->mutable_fields())["a"];
  // Each turn makes the current value a list with one element and steps into that element, which
  // adds two levels: the ListValue and the Value inside it.
  for (int i = 0; i < depth; ++i) value = value->mutable_list_value()->add_values();
  if (innermost_struct) {
    value->mutable_struct_value();
  } else {
    // A scalar, so it adds no level. The innermost Value stays the deepest message.
    value->set_bool_value(true);
  }
  return envelope;
}

// Counted from the envelope, nested_result(n) reaches level 4 + 2n: 100 for 48 lists and 102 for
// 49. The walk enters level 100 with one level of budget left and reads its fields with none, so a
// message at level 101 is refused.
TEST(EnvelopeDecoding, NestingIsBounded) {
  // 3 + 2 * 48 = 99 levels below the contents message: accepted.
  const auto shallow = decode(encode_to_vec(nested_result(48)));
  ASSERT_TRUE(shallow.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*shallow, nested_result(48)));
  // 101 levels: refused.
  const auto deep = decode(encode_to_vec(nested_result(49)));
  ASSERT_FALSE(deep.has_value());
  // The start and the end are checked separately because the middle repeats for each list. Level
  // 101 is a ListValue that is refused on entry, so the innermost place is the field that holds
  // it, Value.kind.
  EXPECT_TRUE(deep.error().display().starts_with(
      "failed to decode Protobuf message: Value.kind: ListValue.values: Value.kind: "))
      << deep.error().display();
  EXPECT_TRUE(deep.error().display().ends_with(
      "Struct.fields: SysGraphExecResponse.result: MessageEnvelope.contents: recursion limit "
      "reached"))
      << deep.error().display();
  // At the 100th level no budget is left even to skip a field this build does not know.
  MessageEnvelope unknown_at_the_edge = nested_result(48);
  // Walks the same path as nested_result to reach the innermost Value of the copy, this time
  // through the elements that already exist.
  google::protobuf::Value* innermost = &(*unknown_at_the_edge.mutable_sys_graph_exec_response()
                                              ->mutable_result()
                                              ->mutable_fields())["a"];
  for (int i = 0; i < 48; ++i) innermost = innermost->mutable_list_value()->mutable_values(0);
  // Puts field 99 into the innermost Value through reflection. Its known bool needs no budget, so
  // that alone would pass, as the shallow case shows; skipping the unknown field does need some,
  // and at this level it is 0.
  innermost->GetReflection()->MutableUnknownFields(innermost)->AddVarint(99, 1);
  // encode_to_vec writes unknown fields out, so field 99 does reach the decoder; only decode
  // discards them.
  const auto skipped = decode(encode_to_vec(unknown_at_the_edge));
  ASSERT_FALSE(skipped.has_value());
  EXPECT_TRUE(skipped.error().display().ends_with("recursion limit reached"));
  // The exact edge: the 100 levels below the envelope of nested_result(48) pass (above); one empty
  // Struct more is the 101st level and is refused.
  EXPECT_TRUE(decode(encode_to_vec(nested_result(47, true))).has_value());
  EXPECT_FALSE(decode(encode_to_vec(nested_result(48, true))).has_value());
  // Far beyond the limit the decoder refuses rather than exhausting the stack.
  EXPECT_FALSE(decode(encode_to_vec(nested_result(5000))).has_value());
}

// The kind is named by its message type, not by the contents field, so host_ping prints as
// HostPing. A message without fields still gets braces with one space between them.
TEST(EnvelopeDebug, NamesTheKindAndItsFields) {
  EXPECT_EQ(contents_debug(parse_text<MessageEnvelope>("host_ping {}")), "HostPing(HostPing { })");
  EXPECT_EQ(contents_debug(
                parse_text<MessageEnvelope>(R"(zelk_error_response { code: "X" message: "" })")),
            R"(ZelkErrorResponse(ZelkErrorResponse { code: "X" message: "" }))");
  // Only the contents are looked at, so an envelope that has none prints as None.
  EXPECT_EQ(contents_debug(MessageEnvelope()), "None");
}

}  // namespace
}  // namespace common::protocol
