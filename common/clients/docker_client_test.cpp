// The engine client against a scripted stand-in of the engine: request lines, the exact error
// texts, JSON records and log frames cut anywhere by the transport, and answers that stop early.
#include "common/clients/docker_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "common/clients/docker_client_internal.hpp"
#include "common/text/utf8.hpp"
#include "tests/peers/docker_standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::clients {
namespace {

using namespace std::chrono_literals;
using zelk::test::chunk;
using zelk::test::DockerStandin;
using zelk::test::http_answer;
using zelk::test::http_head;
using zelk::test::last_chunk;
using zelk::test::leave_socket_file;
using zelk::test::mux_frame;
using zelk::test::Script;
using zelk::test::write;

// Content type for answers that must be read as frames without a look at their first bytes; with
// it no test depends on how the client tells frames from raw output.
constexpr const char* kMuxType = "application/vnd.docker.multiplexed-stream";

template <typename T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  // `get` also rethrows an exception that left the coroutine, such as the one `value()` throws on
  // an error, so it fails the calling test instead of being lost.
  return future.get();
}

// Every item of a stream, errors as their texts prefixed "error: ".
template <typename Item, typename Show>
std::vector<std::string> drain(DockerStream<Item> stream, Show show) {
  return run(
      [](DockerStream<Item> s, Show show) -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // The loop tests only the outer optional: an error item is still an item, and reading goes
        // on after it. This lets a test see what follows an engine's error frame or a malformed
        // record.
        while (auto item = co_await s.next()) {
          // `*item` is the expected, tested for success, and `**item` its value.
          out.push_back(*item ? show(**item) : "error: " + item->error().display());
        }
        co_return out;
      }(std::move(stream), show));
}

// Gives a frame as its source and payload in one string, so a list of expected items checks both
// at once: a `Stderr` frame holding "err\n" becomes "stderr:err\n".
std::string show_frame(const LogFrame& f) {
  // Indexed by the numeric value of `LogSource`, so the names must stay in the order of its
  // enumerators: `Stderr` is 2 and picks "stderr". A new enumerator needs an entry here, or the
  // lookup runs past the array.
  static const char* const kNames[] = {"stdin", "stdout", "stderr", "console"};
  return std::string(kNames[static_cast<int>(f.source)]) + ":" + f.payload;
}

// The dumped text is compact and keeps members in arrival order: the statistics test expects
// "read" before "pids", which sorting would turn round.
std::string show_json(const json::Value& v) { return v.dump(); }

// Every frame a splitter gives for `stream` fed `step` bytes at a time, then what it still
// carries; errors as "error: " and their texts.
std::vector<std::string> split_log(const std::string& stream, std::size_t step,
                                   std::size_t frame_limit = 1 << 20, bool timestamped = false) {
  // One splitter sees the whole stream, so what it holds between feeds (a half-read head, a
  // carried character, the text of an error frame) is part of what is tested.
  LogFrameSplitter splitter(frame_limit, timestamped);
  std::vector<std::string> out;
  // `step` must be at least 1, or `at` never advances. `substr` shortens the last piece when the
  // stream is no multiple of `step`.
  for (std::size_t at = 0; at < stream.size(); at += step) {
    splitter.feed(std::string_view(stream).substr(at, step));
    while (true) {
      auto f = splitter.next();
      if (!f) {
        out.push_back("error: " + f.error().display());
        // An engine's error leaves the splitter usable, so the loop asks again for the frame
        // behind it. After a bad head the splitter must not be asked again, so the function
        // returns at once and skips the checks on leftovers.
        if (f.error().kind() != DockerSplitErrorKind::EngineError) return out;
        continue;
      }
      // An empty optional means that more bytes are needed, not that the stream is over: go and
      // feed the next piece.
      if (!*f) break;
      out.push_back(show_frame(**f));
    }
  }
  // Carried bytes do not count as partial: they lie in `carried_`, while `has_partial` looks at
  // the unread buffer and the payload still due. So this holds even for a stream that ends inside
  // a character, whose start `take_carried` then hands out.
  EXPECT_FALSE(splitter.has_partial());
  while (auto carried = splitter.take_carried()) out.push_back("end " + show_frame(*carried));
  return out;
}

// Gives each test a directory for the socket and a scripted engine listening in it. A test starts
// the engine through `client_of`, or sets `engine_` itself when the answer depends on the request.
class DockerClientTest : public ::testing::Test {
 protected:
  // A client of a stand-in that answers every request with `script`.
  DockerClient client_of(Script script, DockerClientOptions options = {}) {
    // The engine has to be up before `connect`, which refuses a path with no socket. The handler
    // holds its own copy of the script and ignores the request line, so a second request gets the
    // same answer again.
    engine_.emplace(dir_ / "engine.sock", [script](const std::string&) { return script; });
    auto client = DockerClient::connect("unix://" + engine_->socket().string(), options);
    EXPECT_TRUE(client) << client.error().display();
    return std::move(*client);
  }

  zelk::test::TempDir dir_{"zelk-docker-client"};
  std::optional<DockerStandin> engine_;
};

TEST(DockerClientNames, ContainerPathsTakeOnlyTheEnginesNames) {
  struct Case {
    std::string name;
    std::string path;  // empty: refused
  };
  // One leading "/" is dropped and the rest must be a name. "/web" leaves "web"; "/" leaves
  // nothing and "//web" leaves "/web", so both are refused. "a%2Fb" fails on the percent sign
  // itself, with no decoding, and "caf\xC3\xA9" because letters outside ASCII are not in the
  // permitted set.
  const Case cases[] = {
      {"web", "/containers/web/json"},
      {"/web", "/containers/web/json"},
      {"Web_1.a-b", "/containers/Web_1.a-b/json"},
      {"3f4e1c0a9b8d", "/containers/3f4e1c0a9b8d/json"},
      {"", ""},
      {"/", ""},
      {"//web", ""},
      {"-web", ""},
      {".web", ""},
      {"a/b", ""},
      {"../x", ""},
      {"a?b", ""},
      {"a#b", ""},
      {"a b", ""},
      {"a%2Fb", ""},
      {"caf\xC3\xA9", ""},
      {"a\nb", ""},
  };
  for (const auto& c : cases) {
    auto path = container_path(c.name, "/json");
    // A refusal is compared as an empty path, which is why an empty `path` in a case stands for
    // one; an accepted path has at least "/containers/" in it and cannot be mistaken for it.
    EXPECT_EQ(path ? *path : std::string(), c.path) << c.name;
    if (!path) {
      EXPECT_TRUE(path.error().display().starts_with("Invalid container name: \""))
          << path.error().display();
      // For the name "a\nb" this shows that the line break does not reach the error text as it is,
      // so a name cannot split a message into two lines.
      EXPECT_EQ(path.error().display().find('\n'), std::string::npos);
    }
  }
}

TEST(DockerClientEndpoints, AMalformedEndpointSaysWhatIsWrong) {
  struct Case {
    const char* endpoint;
    std::string error;  // empty: the client is made
  };
  // Each refused endpoint has one thing wrong, so the text names that thing. A lone "/" after the
  // host is accepted, while "/v1.49" counts as a path. A colon with nothing behind it is an empty
  // port, not a missing one, so it gets no default. 65535 and 65536 stand on both sides of the
  // upper end, and the longest number would not fit 64 bits, so it must be refused as out of range
  // and not wrapped into it.
  const Case cases[] = {
      {"tcp://127.0.0.1:2375", ""},
      {"http://localhost/", ""},
      {"tcp://", "Malformed Docker endpoint tcp://: it names no host"},
      {"tcp://:2375", "Malformed Docker endpoint tcp://:2375: it names no host"},
      {"tcp://[::1", "Malformed Docker endpoint tcp://[::1: it is not a host and a port"},
      {"tcp://127.0.0.1:2375/v1.49",
       "Malformed Docker endpoint tcp://127.0.0.1:2375/v1.49: it has "
       "a path"},
      {"http://127.0.0.1:2375?x=1",
       "Malformed Docker endpoint http://127.0.0.1:2375?x=1: it has a "
       "query"},
      {"tcp://me@127.0.0.1",
       "Malformed Docker endpoint tcp://me@127.0.0.1: it has user "
       "information"},
      {"tcp://127.0.0.1#x", "Malformed Docker endpoint tcp://127.0.0.1#x: it has a fragment"},
      {"ftp://127.0.0.1", "URI scheme is not supported: ftp://127.0.0.1"},
      {"", "URI scheme is not supported: "},
      {"tcp://127.0.0.1:65535", ""},
      {"tcp://localhost:", "Malformed Docker endpoint tcp://localhost:: it has an empty port"},
      {"tcp://127.0.0.1:/", "Malformed Docker endpoint tcp://127.0.0.1:/: it has an empty port"},
      {"tcp://127.0.0.1:0",
       "Malformed Docker endpoint tcp://127.0.0.1:0: its port is not from 1 to 65535"},
      {"tcp://127.0.0.1:65536",
       "Malformed Docker endpoint tcp://127.0.0.1:65536: its port is not from 1 to 65535"},
      {"http://[::1]:99999999999999999999999",
       "Malformed Docker endpoint http://[::1]:99999999999999999999999: its port is not from 1 "
       "to 65535"},
  };
  for (const auto& c : cases) {
    // Making a client sends nothing, so the accepted endpoints need no listener.
    auto client = DockerClient::connect(c.endpoint);
    EXPECT_EQ(client ? std::string() : client.error().display(), c.error) << c.endpoint;
  }

  DockerClientOptions no_frames;
  // The endpoint is one accepted above, so the refusal can only come from the option. Under a
  // bound of 0 bytes no piece of a frame could ever go out.
  no_frames.frame_limit = 0;
  auto refused = DockerClient::connect("tcp://127.0.0.1:2375", no_frames);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Invalid Docker client option: frame_limit must be at least 1");
}

// A unix endpoint names a socket that is there when the client is made.
TEST(DockerClientEndpoints, AUnixEndpointMustBeASocket) {
  zelk::test::TempDir dir("zelk-docker-unix");
  const auto file = dir.write("file", "");
  // Leaves a socket file that nobody listens on, which is enough here: `connect` looks at the path
  // and does not open a connection.
  leave_socket_file(dir / "engine.sock");
  struct Case {
    std::string path;
    std::string error;   // empty: the client is made
    std::string source;  // the debug form of the error's source, empty for none
  };
  // A path that exists but is no socket gives an error without a source, since the lookup itself
  // worked. A path that cannot be looked up keeps the system's error as its source: a missing file
  // gives error 2, a path that goes on below a regular file gives error 20. The empty path is
  // refused as not found with no system error behind it.
  const Case cases[] = {
      {(dir / "engine.sock").string(), "", ""},
      {file.string(), "Not a socket: " + file.string(), ""},
      {dir.path().string(), "Not a socket: " + dir.path().string(), ""},
      {(dir / "gone.sock").string(), "Socket not found: " + (dir / "gone.sock").string(),
       "No such file or directory (os error 2)"},
      {(file / "below").string(), "Socket not found: " + (file / "below").string(),
       "Not a directory (os error 20)"},
      {"", "Socket not found: ", ""},
  };
  for (const auto& c : cases) {
    auto client = DockerClient::connect("unix://" + c.path);
    EXPECT_EQ(client ? std::string() : client.error().display(), c.error) << c.path;
    if (!client) {
      // `source()` is null when nothing caused the error, and the comparison takes that as the
      // empty string.
      const auto* source = client.error().source();
      EXPECT_EQ(source ? source->debug() : std::string(), c.source) << c.path;
    }
  }
}

// DOCKER_HOST, as the environment gives it, picks the endpoint; set to nothing it is an endpoint
// (refused as one), not the default socket. Read through the same function as from_env, without
// setting the variable for the whole test process.
TEST(DockerClientEndpoints, DockerHostPicksTheEndpoint) {
  zelk::test::TempDir dir("zelk-docker-env");
  const auto socket = dir / "docker.sock";
  // The default socket must exist, or the null case would fail with "Socket not found" although
  // the right endpoint was picked.
  leave_socket_file(socket);
  struct Case {
    const char* docker_host;
    std::string endpoint;
    std::string error;  // empty: the client is made
  };
  // Null and "" are different inputs. Null is an unset variable and gives the default socket; ""
  // is passed on as it is and fails in `connect` for want of a scheme. The other values also come
  // back unchanged, even the malformed one: judging them is left to `connect`.
  const Case cases[] = {
      {nullptr, "unix://" + socket.string(), ""},
      {"", "", "URI scheme is not supported: "},
      {"tcp://127.0.0.1", "tcp://127.0.0.1", ""},
      {"tcp://127.0.0.1:", "tcp://127.0.0.1:",
       "Malformed Docker endpoint tcp://127.0.0.1:: it has an empty port"},
      {"unix:///nonexistent/docker.sock", "unix:///nonexistent/docker.sock",
       "Socket not found: /nonexistent/docker.sock"},
  };
  for (const auto& c : cases) {
    // The choice of endpoint and its check are two steps, tested one after the other, so a failure
    // shows which of them went wrong.
    const std::string endpoint = docker_host_endpoint(c.docker_host, socket.string());
    EXPECT_EQ(endpoint, c.endpoint);
    auto client = DockerClient::connect(endpoint);
    EXPECT_EQ(client ? std::string() : client.error().display(), c.error) << endpoint;
  }
}

// A tcp endpoint without a port goes to the engine's customary 2375: a listener there takes the
// connection (and never answers), where any other port would refuse it.
TEST(DockerClientEndpoints, ATcpEndpointWithoutAPortUsesTheCustomaryPort) {
  // This socket listens but is never accepted from. The kernel completes connections waiting in
  // the backlog by itself, so the client connects, sends its request and waits for a head that
  // does not come.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(2375);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    // Whatever holds the port might answer, and the result would then say nothing about the
    // client, so the test is skipped instead of failed.
    GTEST_SKIP() << "port 2375 of the loopback is taken";
  }
  DockerClientOptions options;
  // Replaces the default bound of 120 seconds, which this test would otherwise wait out in full.
  options.timeout = 200ms;
  auto client = DockerClient::connect("tcp://127.0.0.1", options);
  ASSERT_TRUE(client) << client.error().display();
  auto answer = run(client->get_json("/containers/json"));
  ::close(fd);
  // The listener is closed before this line because a failed `ASSERT` returns from the test at
  // once and would leave it open.
  ASSERT_FALSE(answer);
  // The text tells the two outcomes apart: a timeout means that the connection to 2375 was made,
  // while a client that went to a port without a listener would report a failure to connect.
  EXPECT_EQ(answer.error().display(), "Timeout error");
}

TEST(DockerClientNames, FormEncodingKeepsOrderAndEscapes) {
  // "limit" stays between "all" and "size" as given; the pairs are not sorted by anything but
  // their place in the vector.
  EXPECT_EQ(form_encode({{"all", "true"}, {"limit", "5"}, {"size", "false"}}),
            "all=true&limit=5&size=false");
  // A JSON value goes through as one parameter: its braces, brackets, quotes, colon and comma are
  // all escaped, and the letters are left alone.
  EXPECT_EQ(form_encode({{"filters", R"({"status":["running","exited"]})"}}),
            "filters=%7B%22status%22%3A%5B%22running%22%2C%22exited%22%5D%7D");
  // A blank becomes "+", while "&" and "=" inside a value are escaped. Otherwise "c=d" would reach
  // the engine as a parameter of its own.
  EXPECT_EQ(form_encode({{"tail", "a b&c=d"}}), "tail=a+b%26c%3Dd");
}

TEST(JsonValueSplitterTest, CutsValuesWhereverTheBytesBreak) {
  // The string holds brackets and an escaped quote, which must change neither the depth nor the
  // end of the string. The blank after 42 is needed: a number has no closing character, so without
  // it the splitter could not know that 42 is complete and would hold it back.
  const std::string stream =
      "{\"a\":{\"b\":[1,2]},\"s\":\"x}{\\\"y\"}\n  {\"n\":null}\r\n[1]\n\"t\"\n42 ";
  const std::vector<std::string> expected = {"{\"a\":{\"b\":[1,2]},\"s\":\"x}{\\\"y\"}",
                                             "{\"n\":null}", "[1]", "\"t\"", "42"};
  // In pieces of one byte the stream also breaks between the backslash and its quote, so the
  // escape has to be remembered from one feed to the next.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    JsonValueSplitter splitter(1 << 20);
    std::vector<std::string> values;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      splitter.feed(std::string_view(stream).substr(at, piece));
      // One feed can complete several values, so the splitter is asked until it has none: the
      // whole stream fed at once gives all five here.
      while (true) {
        auto v = splitter.next();
        ASSERT_TRUE(v) << v.error().display();
        if (!*v) break;
        values.push_back(**v);
      }
    }
    EXPECT_EQ(values, expected) << "pieces of " << piece;
    // The blank behind the last value is still unread or skipped by now; either way white space
    // does not count as part of a value.
    EXPECT_FALSE(splitter.has_partial());
  }
}

TEST(JsonValueSplitterTest, PartialAndOversizedValues) {
  JsonValueSplitter partial(1 << 20);
  // One feed with a whole value and the start of another: the first comes out, the second is held
  // back and reported only through `has_partial`.
  partial.feed("{\"a\":1}\n{\"b\":");
  ASSERT_EQ(partial.next().value(), std::optional<std::string>("{\"a\":1}"));
  ASSERT_EQ(partial.next().value(), std::nullopt);
  EXPECT_TRUE(partial.has_partial());

  JsonValueSplitter small(8);
  // The value is 14 bytes long and complete in the buffer, yet it is refused under the bound of 8:
  // the limit applies to the value itself, not only to how long the splitter waits for its end.
  small.feed("{\"abcdefgh\":1}");
  auto refused = small.next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DockerSplitErrorKind::ValueTooLong);
  EXPECT_EQ(refused.error().display(), "a JSON value in the stream is longer than 8 bytes");
}

TEST(LogFrameSplitterTest, FramesSplitAnywhereComeOutWhole) {
  // The empty frame in the middle must come out as an item with an empty payload, not vanish or be
  // taken for a need of more bytes.
  const std::string stream =
      mux_frame(1, "out\n") + mux_frame(2, "") + mux_frame(2, "err\n") + mux_frame(0, "in");
  // In pieces of one byte every head arrives over eight feeds; in pieces of nine the first feed
  // ends one byte into the first payload.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{9}, stream.size()}) {
    LogFrameSplitter splitter(1 << 20);
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      splitter.feed(std::string_view(stream).substr(at, piece));
      while (true) {
        auto f = splitter.next();
        ASSERT_TRUE(f) << f.error().display();
        if (!*f) break;
        frames.push_back(show_frame(**f));
      }
    }
    EXPECT_EQ(frames,
              (std::vector<std::string>{"stdout:out\n", "stderr:", "stderr:err\n", "stdin:in"}))
        << "pieces of " << piece;
    EXPECT_FALSE(splitter.has_partial());
  }
}

TEST(LogFrameSplitterTest, LongFramesArriveInPiecesThatKeepCharactersWhole) {
  // Ten bytes of payload with a bound of four: "ab€" (€ is three bytes) must not be cut inside.
  LogFrameSplitter splitter(4);
  splitter.feed(mux_frame(1,
                          "ab\xE2\x82\xAC"
                          "cdefg"));
  std::vector<std::string> pieces;
  while (auto f = splitter.next().value()) pieces.push_back(f->payload);
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab",
                                              "\xE2\x82\xAC"
                                              "c",
                                              "defg"}));

  LogFrameSplitter bad(1 << 20);
  // The length is given because the head contains zero bytes, at the first of which a plain C
  // string would end. Type 4 is the first value past `kEngineError`.
  bad.feed(std::string("\x04\0\0\0\0\0\0\1x", 9));
  EXPECT_EQ(bad.next().error().display(), "invalid log frame header: stream type 4");
  // A splitter that has refused a head is unusable, so the second bad head needs a new one.
  bad = LogFrameSplitter(1 << 20);
  bad.feed(std::string("\x07\0\0\0\0\0\0\1x", 9));
  auto refused = bad.next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DockerSplitErrorKind::InvalidFrameHead);
  EXPECT_EQ(refused.error().display(), "invalid log frame header: stream type 7");
}

// Pieces of a long frame, its bytes fed `step` at a time: every piece must be whole UTF-8, and
// the pieces together the payload.
TEST(LogFrameSplitterTest, PiecesNeverEndInsideACharacter) {
  struct Case {
    const char* what;
    std::string payload;
  };
  // With the bytes at hand and a bound of 4, the first payload goes out as "a", the four-byte
  // character alone, "bcde" and "fgh". In the second, "abc" leaves room for one byte of the
  // character, so that moves whole into the next piece. Three-byte characters back to back go out
  // one at a time, because the fourth byte would begin the next one.
  const Case cases[] = {
      {"a four-byte character across the bound",
       "a\xF0\x9F\x98\x80"
       "bcdefgh"},
      {"a four-byte character ending at the bound",
       "abc\xF0\x9F\x98\x80"
       "defgh"},
      {"three-byte characters back to back",
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "xyz"},
      {"two-byte characters after one byte",
       "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "bcd"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      // Four is the smallest bound under which every UTF-8 character fits into one piece; under a
      // shorter one a character may have to be cut.
      LogFrameSplitter splitter(4);
      const std::string stream = mux_frame(1, c.payload);
      // Whole characters alone would not prove much, since a splitter could drop or repeat some.
      // The joined pieces must give the payload back byte for byte.
      std::string joined;
      for (std::size_t at = 0; at < stream.size(); at += step) {
        splitter.feed(std::string_view(stream).substr(at, step));
        while (auto piece = splitter.next().value()) {
          EXPECT_TRUE(text::is_valid_utf8(piece->payload))
              << c.what << ", fed " << step << " at a time: piece of " << piece->payload.size();
          joined += piece->payload;
        }
      }
      EXPECT_EQ(joined, c.payload) << c.what;
      EXPECT_FALSE(splitter.has_partial()) << c.what;
    }
  }
}

// The engine cuts a long line into frames at any byte: the start of a character at a frame's end
// waits for the next frame of its own stream, whatever comes between, and goes out alone only
// when the answer ends before that frame. Type 3 is the engine's own error: one error, then on.
TEST(LogFrameSplitterTest, CharactersCutBetweenFramesAndEngineErrors) {
  // Three bytes long, so it can be cut after the first or the second byte and even spread over
  // three frames.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> items;
  };
  // A frame that holds nothing but part of a character gives no item at all, so three such frames
  // end as one. Bytes that the next frame does not complete are not dropped: they go out in front
  // of it as they came, and that item is then no valid UTF-8. At the end of the answer, carried
  // bytes come out per stream, standard input before standard error. An error frame with no text
  // is still one error item.
  const Case cases[] = {
      {"a character across two frames",
       mux_frame(1, "x" + euro.substr(0, 2)) + mux_frame(1, euro.substr(2) + "y\n"),
       {"stdout:x", "stdout:" + euro + "y\n"}},
      {"another stream between the two halves",
       mux_frame(1, "a" + euro.substr(0, 1)) + mux_frame(2, "e" + euro.substr(0, 2)) +
           mux_frame(2, euro.substr(2)) + mux_frame(1, euro.substr(1) + "b"),
       {"stdout:a", "stderr:e", "stderr:" + euro, "stdout:" + euro + "b"}},
      {"a frame that only starts a character",
       mux_frame(1, euro.substr(0, 1)) + mux_frame(1, euro.substr(1, 1)) +
           mux_frame(1, euro.substr(2)),
       {"stdout:" + euro}},
      {"a start that the next frame does not complete",
       mux_frame(1, "a" + euro.substr(0, 2)) + mux_frame(1, "b"),
       {"stdout:a", "stdout:" + euro.substr(0, 2) + "b"}},
      {"the answer ends before the rest",
       mux_frame(0, "i" + euro.substr(0, 1)) + mux_frame(2, "e" + euro.substr(0, 2)),
       {"stdin:i", "stderr:e", "end stdin:" + euro.substr(0, 1),
        "end stderr:" + euro.substr(0, 2)}},
      {"the engine's error between frames",
       mux_frame(1, "out\n") + mux_frame(3, "Error grabbing logs: log file is gone\n") +
           mux_frame(2, "err\n"),
       {"stdout:out\n", "error: Error grabbing logs: log file is gone\n", "stderr:err\n"}},
      {"an empty error frame", mux_frame(3, "") + mux_frame(1, "on"), {"error: ", "stdout:on"}},
  };
  for (const auto& c : cases) {
    // Steps of 5 break inside the 8-byte heads, and the last step feeds the whole stream at once,
    // so a result that depended on the reads would differ between the rounds.
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, c.stream.size()}) {
      EXPECT_EQ(split_log(c.stream, step), c.items) << c.what << ", fed " << step << " at a time";
    }
  }
}

// Under a bound of 4 bytes: pieces of a long frame start with what the previous piece carried,
// and an error frame of the engine keeps its first 4 bytes (whole characters) and is read past.
TEST(LogFrameSplitterTest, TheBoundHoldsForCarriedBytesAndEngineErrors) {
  const std::string euro = "\xE2\x82\xAC";
  // The second frame has 7 payload bytes, which with the one carried byte make 8: the character
  // with "c", then "defg". The first 4 bytes of the error text would end inside the character, so
  // only "xyz" is kept. The rest of that frame must still be consumed, or its leftover text would
  // be read as the head of the frame that holds "h".
  const std::string stream = mux_frame(1, "ab" + euro.substr(0, 1)) +
                             mux_frame(1, euro.substr(1) + "cdefg") +
                             mux_frame(3, "xyz" + euro + "tail") + mux_frame(1, "h");
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    EXPECT_EQ(split_log(stream, step, 4),
              (std::vector<std::string>{"stdout:ab", "stdout:" + euro + "c", "stdout:defg",
                                        "error: xyz", "stdout:h"}))
        << "fed " << step << " at a time";
  }
}

// Logs asked with time stamps: every frame begins with the engine's stamp and a blank, so the
// start of a character carried out of one frame goes after the next frame's stamp, and each
// message still begins with its time.
TEST(LogFrameSplitterTest, StampedFramesTakeTheCarriedBytesAfterTheirStamp) {
  const std::string euro = "\xE2\x82\xAC";
  // The stamp with its blank is 31 bytes long, within the `kStampLimit` of 64 that the splitter
  // searches for the first blank.
  const std::string t1 = "2026-12-15T08:30:00.000000001Z ";
  const std::string t2 = "2026-12-15T08:30:00.000000002Z ";
  struct Case {
    const char* what;
    std::string stream;
    std::size_t limit;
    std::vector<std::string> items;
  };
  // With a bound of the stamp plus 4 the long frame goes out as stamp and "abcd", then "efg", and
  // the two bytes of the cut character wait for the next stamp. In the frame without a blank, 72
  // bytes follow the head, more than the 64 searched, so it counts as unstamped. In the last case
  // stamp, carried bytes and the next byte would need 2 + 2 + 1 = 5 bytes under a bound of 4, so
  // the carried bytes go out alone.
  const Case cases[] = {
      {"a character across two frames",
       mux_frame(1, t1 + "x" + euro.substr(0, 2)) + mux_frame(1, t2 + euro.substr(2) + "y\n"),
       1 << 20,
       {"stdout:" + t1 + "x", "stdout:" + t2 + euro + "y\n"}},
      {"a frame that holds only its stamp and a character's start",
       mux_frame(1, t1 + euro.substr(0, 1)) + mux_frame(1, t2 + euro.substr(1)),
       1 << 20,
       {"stdout:" + t1, "stdout:" + t2 + euro}},
      {"another stream between the two halves",
       mux_frame(1, t1 + euro.substr(0, 1)) + mux_frame(2, t1 + "e\n") +
           mux_frame(1, t2 + euro.substr(1) + "b"),
       1 << 20,
       {"stdout:" + t1, "stderr:" + t1 + "e\n", "stdout:" + t2 + euro + "b"}},
      {"a long frame's later pieces have no stamp",
       mux_frame(1, t1 + "abcdefg" + euro.substr(0, 2)) + mux_frame(1, t2 + euro.substr(2)),
       t1.size() + 4,
       {"stdout:" + t1 + "abcd", "stdout:efg", "stdout:" + t2 + euro}},
      {"no blank near the frame's start: no stamp, the carried bytes go first",
       mux_frame(1, t1 + euro.substr(0, 1)) + mux_frame(1, euro.substr(1) + std::string(70, 'z')),
       1 << 20,
       {"stdout:" + t1, "stdout:" + euro + std::string(70, 'z')}},
      {"a bound too short for the stamp beside the carried bytes",
       mux_frame(1, "a" + euro.substr(0, 2)) + mux_frame(1, "1 " + euro.substr(2) + "b"),
       4,
       {"stdout:a", "stdout:" + euro.substr(0, 2), "stdout:1 " + euro.substr(2) + "b"}},
  };
  for (const auto& c : cases) {
    // Small steps end inside the stamp, where the splitter cannot yet tell whether a blank will
    // come; it has to wait and not place the carried bytes too early.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      EXPECT_EQ(split_log(c.stream, step, c.limit, true), c.items)
          << c.what << ", fed " << step << " at a time";
    }
  }
}

TEST(LogFrameSplitterTest, AHugeFrameHoldsAboutOnePiece) {
  // A frame that declares 64 MiB, read 1000 bytes at a time with pieces of 4 KiB: delivered bytes
  // are let go, so what is kept never grows past a piece and a read.
  constexpr std::size_t kPiece = 4096, kRead = 1000, kLength = 64 << 20;
  LogFrameSplitter splitter(kPiece);
  // Only the head is built, from the type and zero bytes of an empty frame and a length of its
  // own, so the test needs no 64 MiB string.
  std::string head = mux_frame(2, "").substr(0, 4);
  // Most significant byte first, as the head wants it: the length 0x04000000 becomes the bytes 04
  // 00 00 00.
  for (int shift : {24, 16, 8, 0}) head += static_cast<char>((kLength >> shift) & 0xff);
  splitter.feed(head);
  const std::string read(kRead, 'x');
  std::size_t delivered = 0, most_kept = 0;
  for (std::size_t fed = 0; fed < kLength; fed += kRead) {
    splitter.feed(std::string_view(read).substr(0, std::min(kRead, kLength - fed)));
    // Measured after the feed and before the pieces are taken, when the buffer is at its fullest.
    // Fewer than 4096 bytes are left once `next` has nothing more to give, and the feed adds at
    // most 1000 to them, hence the bound of 5096 below.
    most_kept = std::max(most_kept, splitter.buffered());
    while (auto piece = splitter.next().value()) delivered += piece->payload.size();
  }
  EXPECT_EQ(delivered, kLength);
  EXPECT_LE(most_kept, kPiece + kRead);
  EXPECT_FALSE(splitter.has_partial());
}

TEST_F(DockerClientTest, RequestLinesCarryTheVersionPrefixAndTheQueryInOrder) {
  auto client = client_of({write(http_answer(200, "[]"))});
  EXPECT_TRUE(run(client.get_json("/containers/json")));
  EXPECT_TRUE(
      run(client.get_json("/containers/json", QueryParams{{"all", "true"}, {"size", "false"}})));
  // Parameters that are given but empty differ from none at all: the query string is still sent,
  // as a bare "?". Only the first request, without the argument, leaves it out.
  EXPECT_TRUE(run(client.get_json("/containers/json", QueryParams{})));
  EXPECT_EQ(engine_->request_lines(),
            (std::vector<std::string>{"GET /v1.49/containers/json HTTP/1.1",
                                      "GET /v1.49/containers/json?all=true&size=false HTTP/1.1",
                                      "GET /v1.49/containers/json? HTTP/1.1"}));
}

TEST_F(DockerClientTest, WholeAnswerFailuresHaveTheirTexts) {
  struct Case {
    const char* what;
    Script script;
    std::string error;
    // The default lets the cases for an error status leave the field out; they have no underlying
    // error, and the test then checks that `source()` is null.
    std::string source = {};  // the debug form of the error's source, empty for none
  };
  // For an error status the text is the "message" of a JSON body, or else the body as it came,
  // even when it is JSON of another shape. A key given twice is refused, not settled in favour of
  // one value, and the text says where: `[1].Mounts[1]` counts from 0, so it is the second mount
  // of the second element. The last three scripts stop early and show which part of the answer was
  // cut.
  const Case cases[] = {
      {"status with the engine's message",
       {write(http_answer(404, R"({"message":"No such container: nosuch"})"))},
       "Docker responded with status code 404: No such container: nosuch"},
      {"status with a text body",
       {write(http_answer(500, "engine broke\n", "text/plain"))},
       "Docker responded with status code 500: engine broke\n"},
      {"status with JSON that is not a message",
       {write(http_answer(409, R"({"error":"x"})"))},
       "Docker responded with status code 409: {\"error\":\"x\"}"},
      {"status with an empty body",
       {write(http_answer(503, ""))},
       "Docker responded with status code 503: "},
      {"malformed JSON",
       {write(http_answer(200, "[{\"Id\": }]"))},
       "Failed to deserialize JSON: parse error at line 1, column 9: syntax error while parsing "
       "value - unexpected '}'; expected "
       "'[', '{', or a literal",
       "Syntax(\"parse error at line 1, column 9: syntax error while parsing value - unexpected "
       "'}'; expected '[', '{', or a literal\")"},
      {"a key given twice at the top",
       {write(http_answer(200, R"({"Id":"a","Name":"/web","Id":"b"})"))},
       "Failed to deserialize JSON: duplicate field `Id`",
       "DuplicateField(\"Id\")"},
      {"a key given twice inside a member",
       {write(http_answer(200, R"({"Id":"a","Config":{"Tty":true,"Tty":false}})"))},
       "Failed to deserialize JSON: duplicate field `Tty` at `Config`",
       "DuplicateFieldAt(\"Tty\", \"Config\")"},
      {"a key given twice inside a list element",
       {write(http_answer(
           200, R"([{"Id":"a"},{"Id":"b","Mounts":[{},{"Type":"bind","Type":"volume"}]}])"))},
       "Failed to deserialize JSON: duplicate field `Type` at `[1].Mounts[1]`",
       "DuplicateFieldAt(\"Type\", \"[1].Mounts[1]\")"},
      {"a body shorter than announced",
       {write(http_head(200, {{"Content-Length", "100"}}) + "[{\"Id\":")},
       "failed to read the response body: partial message",
       "BodyRead(\"failed to read the response body: partial message\")"},
      {"a chunked body cut off",
       {write(http_head(200, {{"Transfer-Encoding", "chunked"}}) + chunk("[{\"Id\":"))},
       "failed to read the response body: partial message",
       "BodyRead(\"failed to read the response body: partial message\")"},
      {"a head cut off",
       {write("HTTP/1.1 200 OK\r\nContent-")},
       "failed to read the response head: partial message",
       "Request(\"failed to read the response head: partial message\")"},
  };
  for (const auto& c : cases) {
    auto client = client_of(c.script);
    auto answer = run(client.get_json("/containers/json"));
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().display(), c.error) << c.what;
    // The display text is for users, while the source keeps the error of the reader or the
    // transport in its own form; both are checked because callers can reach either.
    const auto* source = answer.error().source();
    EXPECT_EQ(source ? source->debug() : std::string(), c.source) << c.what;
    engine_.reset();
  }
}

TEST_F(DockerClientTest, AHeadThatNeverComesIsATimeout) {
  DockerClientOptions options;
  options.timeout = 200ms;
  auto client = client_of({zelk::test::hang()}, options);
  auto answer = run(client.get_json("/containers/json"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "Timeout error");
  // The same bound holds for a stream's request; once the head is in, a stream waits for ever.
  auto items = drain(client.json_stream("/containers/x/stats"), show_json);
  // One item in all: a request that fails gives its error once and then ends the stream, so
  // `drain` returns and does not repeat the request.
  EXPECT_EQ(items, std::vector<std::string>{"error: Timeout error"});
}

TEST_F(DockerClientTest, BodiesPastTheBoundAreRefused) {
  DockerClientOptions options;
  // The body below is 27 bytes, so it passes the bound although it is valid JSON and the status is
  // 200.
  options.body_limit = 16;
  auto client = client_of({write(http_answer(200, R"([{"Id":"0123456789abcdef"}])"))}, options);
  auto answer = run(client.get_json("/containers/json"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "response body exceeds the limit of 16 bytes");
}

TEST_F(DockerClientTest, NoEngineIsTheTransportsText) {
  zelk::test::TempDir other("zelk-docker-gone");
  const auto socket = other / "engine.sock";
  {
    // Lives only for this block. After it the path is gone, which the expected text for `missing`
    // relies on.
    DockerStandin gone(socket, [](const std::string&) { return Script{}; });
  }
  // The path exists no more: the client cannot even be made.
  auto missing = DockerClient::connect("unix://" + socket.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Socket not found: " + socket.string());
  // A socket that is there but where nobody listens.
  leave_socket_file(socket);
  // Making the client works because the path is a socket again. That nobody listens shows only
  // when the first request tries to connect.
  auto client = DockerClient::connect("unix://" + socket.string());
  ASSERT_TRUE(client);
  auto answer = run(client->get_json("/containers/json"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(),
            "failed to connect to the socket " + socket.string() + ": Connection refused");
}

TEST_F(DockerClientTest, StatisticsStreamsSurviveSplitsAndBadRecords) {
  // Sent as a write of its own in the streaming cases, so the head can arrive before any record
  // does.
  const std::string head =
      http_head(200, {{"Transfer-Encoding", "chunked"}, {"Content-Type", "application/json"}});
  struct Case {
    const char* what;
    Script script;
    std::vector<std::string> items;
  };
  // Records are cut apart by their brackets before they are parsed, so a malformed one costs one
  // error item and the next is still found. The two early ends differ by the last chunk: with it
  // the answer is complete and merely stops inside a value; without it the connection broke, and
  // the transport's text is reported. An answer without records gives no items and no error.
  const Case cases[] = {
      {"records split across chunks",
       {write(head), write(chunk("{\"read\":\"t1\",")), write(chunk("\"pids\":1}\n{\"re")),
        write(chunk("ad\":\"t2\"}\n")), write(last_chunk())},
       {R"({"read":"t1","pids":1})", R"({"read":"t2"})"}},
      {"a malformed record between good ones",
       {write(head), write(chunk("{\"a\":1}\n{\"a\":,}\n{\"a\":2}\n")), write(last_chunk())},
       {R"({"a":1})",
        "error: Failed to deserialize JSON: parse error at line 1, column 6: syntax error while "
        "parsing value - unexpected ','; expected '[', '{', or a literal",
        R"({"a":2})"}},
      {"a record with a key given twice between good ones",
       {write(head),
        write(chunk("{\"a\":1}\n{\"memory_stats\":{\"usage\":1,\"usage\":2}}\n{\"a\":2}\n")),
        write(last_chunk())},
       {R"({"a":1})",
        "error: Failed to deserialize JSON: duplicate field `usage` at `memory_stats`",
        R"({"a":2})"}},
      {"an answer that ends inside a record",
       {write(head), write(chunk("{\"a\":1}\n{\"a\":")), write(last_chunk())},
       {R"({"a":1})", "error: the answer ended inside a JSON value"}},
      {"a connection that closes mid-record",
       {write(head), write(chunk("{\"a\":1}\n{\"a\":"))},
       {R"({"a":1})", "error: failed to read the response body: partial message"}},
      {"an error status",
       {write(http_answer(404, R"({"message":"No such container: x"})"))},
       {"error: Docker responded with status code 404: No such container: x"}},
      {"an empty answer", {write(head), write(last_chunk())}, {}},
  };
  for (const auto& c : cases) {
    auto client = client_of(c.script);
    EXPECT_EQ(drain(client.json_stream("/containers/x/stats"), show_json), c.items) << c.what;
    engine_.reset();
  }
}

TEST_F(DockerClientTest, LogFramingFollowsTheContentTypeOrTheFirstBytes) {
  const std::string frames = mux_frame(1, "out\n") + mux_frame(2, "err\n");
  auto head = [](std::string type) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Transfer-Encoding", "chunked"}};
    // An empty `type` leaves the header out altogether, which is what makes the client look at the
    // first bytes.
    if (!type.empty()) headers.emplace_back("Content-Type", std::move(type));
    return http_head(200, headers);
  };
  struct Case {
    const char* what;
    Script script;
    std::vector<std::string> items;
  };
  // Without a content type, "hello " is raw at once because its first byte is no stream type,
  // while three bytes of a real head could still become one and the client waits for more. Cutting
  // the second frame to 10 bytes leaves its head and 2 of 7 payload bytes; those two are not
  // delivered, and the error takes their place. In the last case the carried byte of standard
  // error goes out before the error, so nothing received for a whole frame is lost.
  const Case cases[] = {
      {"multiplexed, frames split across chunks",
       {write(head("application/vnd.docker.multiplexed-stream")), write(chunk(frames.substr(0, 5))),
        write(chunk(frames.substr(5, 10))), write(chunk(frames.substr(15))), write(last_chunk())},
       {"stdout:out\n", "stderr:err\n"}},
      {"no content type, multiplexed bytes",
       {write(head("")), write(chunk(frames.substr(0, 3))), write(chunk(frames.substr(3))),
        write(last_chunk())},
       {"stdout:out\n", "stderr:err\n"}},
      {"raw stream of a terminal",
       {write(head("application/vnd.docker.raw-stream")), write(chunk("\x1b[1mhi\r\n")),
        write(last_chunk())},
       {"console:\x1b[1mhi\r\n"}},
      {"no content type, the engine's error first",
       {write(head("")), write(chunk(mux_frame(3, "Error grabbing logs: gone"))),
        write(chunk(mux_frame(1, "out\n"))), write(last_chunk())},
       {"error: Error grabbing logs: gone", "stdout:out\n"}},
      {"no content type, terminal text",
       {write(head("")), write(chunk("hello ")), write(chunk("world\r\n")), write(last_chunk())},
       {"console:hello ", "console:world\r\n"}},
      {"raw text cut inside a character",
       {write(head("application/vnd.docker.raw-stream")), write(chunk("caf\xC3")),
        write(chunk("\xA9!\n")), write(chunk("\xE2\x82")), write(last_chunk())},
       {"console:caf", "console:\xC3\xA9!\n", "console:\xE2\x82"}},
      {"no content type, a short terminal answer",
       {write(head("")), write(chunk("$ ")), write(last_chunk())},
       {"console:$ "}},
      {"a frame cut off by the end of the answer",
       {write(head("application/vnd.docker.multiplexed-stream")),
        write(chunk(mux_frame(1, "whole\n") + mux_frame(1, "cut off").substr(0, 10))),
        write(last_chunk())},
       {"stdout:whole\n", "error: the answer ended inside a log frame"}},
      {"a connection closed mid-frame",
       {write(head("application/vnd.docker.multiplexed-stream")),
        write(chunk(mux_frame(2, "cut off").substr(0, 10)))},
       {"error: failed to read the response body: partial message"}},
      {"a head that is no frame head",
       {write(head("application/vnd.docker.multiplexed-stream")),
        write(chunk(std::string("\x09\0\0\0\0\0\0\1x", 9))), write(last_chunk())},
       {"error: invalid log frame header: stream type 9"}},
      {"the engine's own error between frames",
       {write(head("application/vnd.docker.multiplexed-stream")),
        write(chunk(mux_frame(1, "before\n") + mux_frame(3, "Error grabbing logs: bad entry"))),
        write(chunk(mux_frame(1, "after\n"))), write(last_chunk())},
       {"stdout:before\n", "error: Error grabbing logs: bad entry", "stdout:after\n"}},
      {"a character cut between frames, and at the end of the answer",
       {write(head("application/vnd.docker.multiplexed-stream")),
        write(chunk(mux_frame(1, "caf\xC3") + mux_frame(2, "e\n"))),
        write(chunk(mux_frame(1, "\xA9 \xE2\x82"))), write(last_chunk())},
       {"stdout:caf", "stderr:e\n", "stdout:\xC3\xA9 ", "stdout:\xE2\x82"}},
      {"a character cut at the end of an answer cut off inside a frame",
       {write(head("application/vnd.docker.multiplexed-stream")),
        write(chunk(mux_frame(2, "x\xC3") + mux_frame(1, "cut off").substr(0, 10))),
        write(last_chunk())},
       {"stderr:x", "stderr:\xC3", "error: the answer ended inside a log frame"}},
  };
  for (const auto& c : cases) {
    auto client = client_of(c.script);
    // No container path is given, so the client has nothing to inspect and the bytes alone decide
    // in the cases without a content type.
    EXPECT_EQ(drain(client.log_stream("/containers/x/logs"), show_frame), c.items) << c.what;
    engine_.reset();
  }
}

// The "timestamps" parameter, read as the engine reads it, says whether each frame begins with a
// stamp that a character's carried start must follow.
TEST_F(DockerClientTest, TheTimestampsParameterSaysWhereACarriedCharacterGoes) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string t1 = "2026-12-15T08:30:00.000000001Z ";
  const std::string t2 = "2026-12-15T08:30:00.000000002Z ";
  // Both expectations come from this one answer; only the request's parameter changes between the
  // rounds.
  const Script script = {
      write(http_head(200, {{"Transfer-Encoding", "chunked"}, {"Content-Type", kMuxType}})),
      write(chunk(mux_frame(1, t1 + "x" + euro.substr(0, 2)) + mux_frame(1, t2 + euro.substr(2)))),
      write(last_chunk())};
  // With stamps the two carried bytes move behind `t2` and meet their third byte there. Without
  // them they go in front of the frame, so the same bytes end up on both sides of `t2` and the
  // character stays broken.
  const std::vector<std::string> after_stamp = {"stdout:" + t1 + "x", "stdout:" + t2 + euro};
  const std::vector<std::string> before_stamp = {
      "stdout:" + t1 + "x", "stdout:" + euro.substr(0, 2) + t2 + euro.substr(2)};
  struct Case {
    std::optional<std::string> value;  // none: not asked
    bool stamped;
  };
  // Case and surrounding blanks do not matter, as " TRUE " shows. The word "None" and an empty
  // value count as false, just like a parameter that is not sent.
  const Case cases[] = {{"true", true}, {"1", true},     {" TRUE ", true}, {"false", false},
                        {"0", false},   {"None", false}, {"", false},      {std::nullopt, false}};
  for (const auto& c : cases) {
    auto client = client_of(script);
    QueryParams params = {{"stdout", "true"}};
    if (c.value) params.emplace_back("timestamps", *c.value);
    EXPECT_EQ(drain(client.log_stream("/containers/x/logs", params), show_frame),
              c.stamped ? after_stamp : before_stamp)
        << "timestamps=" << c.value.value_or("(none)");
    engine_.reset();
  }
}

// Raw output read in one piece is delivered in pieces within the frame bound, none ending inside a
// character while the answer goes on.
TEST_F(DockerClientTest, RawOutputKeepsTheFrameBound) {
  DockerClientOptions options;
  // The first chunk gives "ab", the character with "c", then "defg". The "h" does not wait for a
  // full piece, because raw output goes out as it arrives; only the byte that starts a character
  // is held, until the second chunk completes it.
  options.frame_limit = 4;
  auto client =
      client_of({write(http_head(200, {{"Transfer-Encoding", "chunked"},
                                       {"Content-Type", "application/vnd.docker.raw-stream"}})),
                 write(chunk("ab\xE2\x82\xAC"
                             "cdefgh\xC3")),
                 write(chunk("\xA9")), write(last_chunk())},
                options);
  EXPECT_EQ(drain(client.log_stream("/containers/x/logs"), show_frame),
            (std::vector<std::string>{"console:ab",
                                      "console:\xE2\x82\xAC"
                                      "c",
                                      "console:defg", "console:h", "console:\xC3\xA9"}));
}

// A followed log of a container that printed a little and went quiet: what it printed comes out
// at once. Without a content type, first bytes that fit a frame head are decided by the
// container's "Tty", asked only then.
TEST_F(DockerClientTest, FollowedLogsDeliverWhatArrivedBeforeTheEngineGoesQuiet) {
  auto head = http_head(200, {{"Transfer-Encoding", "chunked"}});
  auto inspection = [](const char* tty) {
    return http_answer(200, std::string(R"({"Id":"x","Config":{"Tty":)") + tty + "}}");
  };
  struct Case {
    const char* what;
    Script logs;
    std::string inspection;  // empty: never asked
    std::vector<std::string> items;
  };
  const std::string frame = mux_frame(1, "out\n");
  // The letter "o" cannot begin a frame head, so the first answer is raw without a question. The
  // bytes 01 00 could begin one, so the container is inspected: with a terminal they go out as
  // they are, without one the client waits for the rest of the head. The explicit lengths keep the
  // zero byte in the strings; "console:" and two bytes make 10.
  const Case cases[] = {
      {"terminal text shorter than a frame head",
       {write(head), write(chunk("ok\n")), zelk::test::hang()},
       "",
       {"console:ok\n"}},
      {"terminal bytes that fit a frame head",
       {write(head), write(chunk(std::string("\x01\0", 2))), zelk::test::hang()},
       inspection("true"),
       {std::string("console:\x01\0", 10)}},
      {"a frame head arriving in two reads",
       {write(head), write(chunk(frame.substr(0, 3))), write(chunk(frame.substr(3))),
        zelk::test::hang()},
       inspection("false"),
       {"stdout:out\n"}},
  };
  for (const auto& c : cases) {
    engine_.emplace(dir_ / "engine.sock", [&c](const std::string& line) {
      return line.find("/logs") != std::string::npos ? c.logs : Script{write(c.inspection)};
    });
    auto client = DockerClient::connect("unix://" + engine_->socket().string());
    ASSERT_TRUE(client);
    const auto items = run([](const DockerClient& client,
                              std::size_t n) -> boost::asio::awaitable<std::vector<std::string>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto stream = client.log_stream("/containers/x/logs", QueryParams{{"follow", "true"}},
                                      "/containers/x/json");
      std::vector<std::string> out;
      // Stops at the number of items expected. The script hangs after its last write, so one more
      // pull would only run into the timer.
      while (out.size() < n) {
        // Long past any item that is coming: it ends the wait only for one that never comes.
        boost::asio::steady_timer quiet(co_await boost::asio::this_coro::executor, 90s);
        // Waits for whichever finishes first and cancels the other: index 0 is the stream's item,
        // index 1 the timer.
        auto item = co_await (stream.next() || quiet.async_wait(boost::asio::use_awaitable));
        if (item.index() == 1) break;  // nothing came although bytes had arrived
        auto& got = std::get<0>(item);
        if (!got) break;
        out.push_back(*got ? show_frame(**got) : "error: " + got->error().display());
      }
      co_return out;
    }(*client, c.items.size()));
    EXPECT_EQ(items, c.items) << c.what;
    const auto lines = engine_->request_lines();
    // Two requests mean the log and one inspection. The third case reaches its head in two reads,
    // so this also shows that the question is not asked again for the second.
    EXPECT_EQ(lines.size(), c.inspection.empty() ? 1u : 2u) << c.what;
    engine_.reset();
  }
}

TEST_F(DockerClientTest, DroppingAStreamClosesItsConnection) {
  auto client = client_of({write(http_head(200, {{"Transfer-Encoding", "chunked"}})),
                           write(chunk("{\"a\":1}\n")), zelk::test::hang()});
  // The stream is a local of this coroutine and is dropped when it ends, with the answer still
  // open. The client outlives the coroutine, so what closes the connection is the end of the
  // stream and not that of the client.
  run([](const DockerClient& client) -> boost::asio::awaitable<void> {
    auto stream = client.json_stream("/containers/x/stats", QueryParams{{"stream", "true"}});
    auto first = co_await stream.next();
    EXPECT_TRUE(first && *first);
  }(client));
  // The stand-in sees the client leave and ends its hanging script.
  for (const auto until = std::chrono::steady_clock::now() + 90s;
       engine_->open_connections() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(engine_->open_connections(), 0);
  EXPECT_EQ(engine_->request_lines(),
            std::vector<std::string>{"GET /v1.49/containers/x/stats?stream=true HTTP/1.1"});
}

TEST_F(DockerClientTest, AbandoningAPendingReadReleasesTheConnection) {
  // A followed log that has said all it has: the next pull waits until the subscriber leaves.
  auto client = client_of(
      {write(http_head(200, {{"Transfer-Encoding", "chunked"}, {"Content-Type", kMuxType}})),
       write(chunk(mux_frame(1, "first\n"))), zelk::test::hang()});
  // Returns whether the timer won. False would mean that the second pull ended by itself, with an
  // item, an error or the end, and then no pending read was abandoned.
  const bool abandoned = run([](const DockerClient& client) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto stream = client.log_stream("/containers/x/logs", QueryParams{{"follow", "true"}});
    // The only frame is taken first, so that the next pull finds nothing to deliver and is truly
    // waiting when it is given up.
    auto first = co_await stream.next();
    EXPECT_TRUE(first && *first && (*first)->payload == "first\n");
    boost::asio::steady_timer leave(co_await boost::asio::this_coro::executor, 100ms);
    // When the timer fires first, the operator cancels the pending `next` and waits for it to
    // unwind before going on, so the stream is no longer in use when it is destroyed at the end of
    // the coroutine.
    auto outcome = co_await (stream.next() || leave.async_wait(boost::asio::use_awaitable));
    co_return outcome.index() == 1;
  }(client));
  EXPECT_TRUE(abandoned);
  for (const auto until = std::chrono::steady_clock::now() + 90s;
       engine_->open_connections() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  // Checked once more after the loop, because the loop also ends when its time runs out.
  EXPECT_EQ(engine_->open_connections(), 0);
}

}  // namespace
}  // namespace common::clients
