/*
 * Checks the downloader at two levels: the length parser and the error texts directly, and whole
 * downloads against a scripted peer that answers by path. A network test normally gives the peer
 * its routes, runs download() to get a stream or an error, and then drains the stream. Failures up
 * to the response head therefore show in the first step, and failures of the body in the second.
 * Many expected texts are spelled out in full, so a change of wording in the transport underneath
 * shows here too. The 90 s bounds only turn a hang into a failure; the client's own inactivity
 * bound is what the stall tests measure.
 */
#include "common/clients/downloader_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "common/clients/api_client.hpp"
#include "common/clients/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::clients {
namespace {

using namespace std::chrono_literals;
using Json = common::json::Value;
using ::testing::HasSubstr;

// Tests the 64-bit edge from both sides: 2^64 - 1 is accepted, while 2^64 gives nothing instead of
// wrapping round to 0. A plus sign counts only with digits after it, and blanks are not trimmed.
TEST(ContentLengthTest, OnlyAWholeUnsignedDecimalCounts) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> length;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"42", 42},
           {"+42", 42},
           {"0", 0},
           {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", std::nullopt},
           {"4.2", std::nullopt},
           {"-1", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {" 42", std::nullopt},
           {"42\t", std::nullopt},
           {"4 2", std::nullopt},
           {"0x10", std::nullopt},
           {"\xc3\xa9", std::nullopt},
       }) {
    // The quotes in the message make the empty and the padded cases visible when one of them
    // fails.
    EXPECT_EQ(parse_content_length(c.text), c.length) << '"' << c.text << '"';
  }
}

// The texts are compared whole because they are what a user reads; debug() is the shorter form,
// with the number but no reason phrase.
TEST(DownloaderErrorTest, TextsNameUrlStatusAndCause) {
  EXPECT_EQ(DownloaderError::invalid_url("ftp://x/a").display(),
            "Downloader failed due to an invalid URL: ftp://x/a");
  EXPECT_EQ(DownloaderError::http_status(404).display(),
            "Downloader received unexpected HTTP status from the server: 404 Not Found");
  EXPECT_EQ(
      DownloaderError::http_status(599).display(),
      "Downloader received unexpected HTTP status from the server: 599 <unknown status code>");
  // http_status() takes any number, so 203 can be used to check its phrase although download()
  // treats 2xx as success. 199 has no phrase and falls back to the placeholder.
  for (auto [status, phrase] :
       {std::pair{203u, "Non-Authoritative Information"}, std::pair{301u, "Moved Permanently"},
        std::pair{403u, "Forbidden"}, std::pair{500u, "Internal Server Error"},
        std::pair{199u, "<unknown status code>"}}) {
    EXPECT_EQ(DownloaderError::http_status(status).display(),
              "Downloader received unexpected HTTP status from the server: " +
                  std::to_string(status) + " " + phrase);
  }
  EXPECT_EQ(DownloaderError::http_client("boom").display(),
            "Downloader failed due to an HTTP client error: boom");
  EXPECT_EQ(DownloaderError::http_status(404).debug(), "HttpStatus(404)");
}

class DownloaderClientTest : public testing::PeerTest {
 protected:
  // The stall tests compare against the literal text "300ms", so a new value here needs those
  // strings changed as well.
  static constexpr auto kStall = 300ms;

  DownloaderClient client(std::chrono::nanoseconds inactivity = kDefaultDownloadInactivity) {
    return DownloaderClient(*HttpsConnector::create(), inactivity);
  }

  // What one drain collected: the data joined in order of arrival, the error items, and the number
  // of data items. Empty chunks are counted too; errors are not.
  struct Drained {
    std::string data;
    std::vector<DownloaderStreamError> errors;
    int chunks = 0;
  };

  // Reads to the end or to the first error item, as callers do; a NonDataFrame item is noted and
  // reading goes on so a test can see that the end follows it. Each read is bounded only so that
  // a read that never ends fails the test instead of hanging it.
  Drained drain(DownloaderStream& stream) {
    Drained out;
    for (;;) {
      auto bounded = run(common::sync::timeout(90s, stream.next_chunk()));
      if (!bounded) {
        ADD_FAILURE() << "a read did not end";
        break;
      }
      auto& item = *bounded;
      // Three layers are peeled off in turn: the outer one is empty when the 90 s bound passed,
      // the next is empty at the end of the body, and the innermost holds a chunk or an error.
      if (!item) break;
      if (!*item) {
        out.errors.push_back(item->error());
        // A broken body has nothing more to give, so reading stops here and leaves the test free
        // to check what a further read returns.
        if (item->error().kind() == DownloaderStreamError::Kind::HttpBody) break;
        continue;
      }
      out.data += **item;
      ++out.chunks;
    }
    return out;
  }
};

TEST_F(DownloaderClientTest, StreamsTheBodyWithItsLengthAndNoHeadersOfItsOwn) {
  std::string unit = "0123456789abcdef";
  peer().script(
      Json{{"/artifact", {{"body", unit}, {"body_repeat", 20000}, {"chunk_size", 8192}}}});
  // Made by an API client that sends a user agent and a token on its own requests.
  auto api = ApiClientBuilder()
                 .https_connector(*HttpsConnector::create())
                 .api_base_url(boost::urls::url(peer().https_url("/")))
                 .build();
  ASSERT_TRUE(api.has_value());
  auto downloader = api->downloader();
  auto stream = run(downloader.download(peer().https_url("/artifact?sig=1")));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // 16 bytes repeated 20000 times make 320000 bytes, known from the head before any of the body is
  // read.
  EXPECT_EQ(stream->content_length(), unit.size() * 20000);
  auto drained = drain(*stream);
  EXPECT_TRUE(drained.errors.empty());
  EXPECT_EQ(drained.data.size(), unit.size() * 20000);
  EXPECT_EQ(drained.data.substr(0, 32), unit + unit);
  // The response hands out at most 64 KiB at a time, so 320000 bytes cannot come as one chunk; a
  // single chunk would mean the body had been collected first.
  EXPECT_GT(drained.chunks, 1);
  // Reading again after the end must give the end again, not an error or a wait for more data.
  EXPECT_FALSE(run(stream->next_chunk()).has_value());

  auto seen = peer().requests();
  // Exactly one request shows that the download is a single GET, with no probing request before
  // it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/artifact?sig=1");
  EXPECT_EQ(seen[0].header("User-Agent"), nullptr);
  EXPECT_EQ(seen[0].header("Authorization"), nullptr);
}

// A body sent in one go must come out in blocks as large as a TLS record or a socket read gives,
// not in the small reads the HTTP parser's buffer allows right after the head.
TEST_F(DownloaderClientTest, ALargeBodyArrivesInLargeBlocks) {
  // 1 MiB, sent as 256 repeats of 4096 bytes; the bound on the number of chunks below is therefore
  // 256.
  constexpr std::size_t kBody = 1 << 20;
  peer().script(Json{{"*", {{"body", std::string(4096, 'b')}, {"body_repeat", kBody / 4096}}}});
  auto downloader = client();
  // Both transports are tried because they limit a read differently: TLS by its records, plain TCP
  // by what the socket holds.
  for (const auto& url : {peer().https_url("/big"), peer().http_url("/big")}) {
    SCOPED_TRACE(url);
    auto stream = run(downloader.download(url));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    auto drained = drain(*stream);
    ASSERT_TRUE(drained.errors.empty());
    ASSERT_EQ(drained.data.size(), kBody);
    // TLS records hold up to 16 KiB; 4 KiB on average leaves room for a busy peer.
    EXPECT_LE(drained.chunks, static_cast<int>(kBody / 4096)) << drained.chunks << " chunks";
  }
}

// A length of 0 and no length are different answers: an empty body still announces 0, while a body
// that ends with the connection announces nothing and is complete when the peer closes.
TEST_F(DownloaderClientTest, LengthAndEndFollowTheAnnouncedFraming) {
  peer().script(Json{{"/empty", {{"body", ""}}},
                     {"/until-close", {{"body", "all of it"}, {"length", "none"}}},
                     {"/longer", {{"body", "0123456789"}, {"length", 5}, {"close", true}}}});
  auto downloader = client();
  struct Case {
    const char* path;
    std::optional<std::uint64_t> length;
    const char* data;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/empty", 0, ""},
           {"/until-close", std::nullopt, "all of it"},
           // The server sends more than it announced; the download stops at the announced end.
           {"/longer", 5, "01234"}}) {
    auto stream = run(downloader.download(peer().http_url(c.path)));
    ASSERT_TRUE(stream.has_value()) << c.path << ": " << stream.error().display();
    EXPECT_EQ(stream->content_length(), c.length) << c.path;
    auto drained = drain(*stream);
    EXPECT_TRUE(drained.errors.empty()) << c.path;
    EXPECT_EQ(drained.data, c.data) << c.path;
  }
}

// The HTTP parser under the client refuses a Content-Length that is not plain digits, or that
// occurs twice with different values, before the announced length is read: such an answer is a
// client error, not a download of unknown length. A repeated equal value is one length.
TEST_F(DownloaderClientTest, ContentLengthsTheHttpParserRefusesEndTheDownloadBeforeItStarts) {
  struct Case {
    const char* path;
    Json headers;  // sent besides the Content-Length given by "length"
    Json length;
    std::optional<std::uint64_t> accepted;  // nothing: refused with `refusal`
    const char* refusal;
  };
  // "+5" would pass parse_content_length(), which takes "+42" above, yet the HTTP parser rejects
  // the head first. The table thus fixes which layer decides and with which text.
  const Case cases[] = {
      {"/plus", Json::array(), "+5", std::nullopt, "bad Content-Length"},
      {"/minus", Json::array(), "-1", std::nullopt, "bad Content-Length"},
      {"/fraction", Json::array(), "4.2", std::nullopt, "bad Content-Length"},
      {"/two-values", Json::array({Json::array({"Content-Length", "5"})}), "7", std::nullopt,
       "multiple Content-Length"},
      {"/list", Json::array(), "5, 7", std::nullopt, "multiple Content-Length"},
      {"/same-twice", Json::array({Json::array({"Content-Length", "5"})}), "5", 5, ""},
      {"/plain", Json::array(), "5", 5, ""},
  };
  Json routes = Json::object();
  for (const auto& c : cases) {
    // The body is five bytes long, so the two routes that are accepted announce exactly what they
    // send.
    routes[c.path] = {{"body", "12345"}, {"headers", c.headers}, {"length", c.length}};
  }
  peer().script(routes);
  auto downloader = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto stream = run(downloader.download(peer().https_url(c.path)));
    // A refused head fails the exchange before a stream exists, and its connection is dropped, so
    // the next case starts on a new one.
    if (!c.accepted) {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().kind(), DownloaderError::Kind::HttpClient);
      EXPECT_EQ(stream.error().display(),
                std::string("Downloader failed due to an HTTP client error: failed to read the "
                            "response head: ") +
                    c.refusal);
      continue;
    }
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    EXPECT_EQ(stream->content_length(), c.accepted);
    EXPECT_EQ(drain(*stream).data, "12345");
  }
}

TEST_F(DownloaderClientTest, StatusesOutside2xxAreErrorsAndRedirectsAreNotFollowed) {
  peer().script(Json{{"/missing", {{"status", 404}, {"body", "no"}}},
                     {"/moved", {{"status", 302}, {"headers", {{"Location", "/artifact"}}}}},
                     {"/artifact", {{"body", "x"}}}});
  auto downloader = client();
  for (auto [path, status] : {std::pair{"/missing", 404u}, std::pair{"/moved", 302u}}) {
    auto stream = run(downloader.download(peer().https_url(path)));
    ASSERT_FALSE(stream.has_value()) << path;
    EXPECT_EQ(stream.error().kind(), DownloaderError::Kind::HttpStatus);
    EXPECT_EQ(stream.error().status(), status);
  }
  auto missing = run(downloader.download(peer().https_url("/missing")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().ends_with("404 Not Found"));
  // Two requests from the loop and one for the text check. A followed redirect would have added a
  // fourth, for "/artifact".
  EXPECT_EQ(peer().requests().size(), 3u);
}

// Ten bytes in pieces of three travel as 3, 3, 3 and 1. Chunked framing announces no total, hence
// no content length.
TEST_F(DownloaderClientTest, TrailersComeAsOneNonDataItemBeforeTheEnd) {
  peer().script(Json{{"/chunked",
                      {{"body", "abcdefghij"},
                       {"chunked", true},
                       {"chunk_size", 3},
                       {"trailers", {{"X-Checksum", "1"}}}}}});
  auto downloader = client();
  auto stream = run(downloader.download(peer().https_url("/chunked")));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(stream->content_length(), std::nullopt);
  auto drained = drain(*stream);
  EXPECT_EQ(drained.data, "abcdefghij");
  // The drain reads on after a NonDataFrame item, so a count of one also shows that the trailers
  // are not reported again before the end.
  ASSERT_EQ(drained.errors.size(), 1u);
  EXPECT_EQ(drained.errors[0].kind(), DownloaderStreamError::Kind::NonDataFrame);
}

TEST_F(DownloaderClientTest, BrokenAndStalledTransfersEndWithAnError) {
  peer().script(Json{{"/cut", {{"body", std::string(100, 'x')}, {"cut_after", 10}}},
                     {"/stall", {{"body", std::string(100, 'y')}, {"stall_after", 10}}}});
  auto downloader = client(kStall);
  for (const char* path : {"/cut", "/stall"}) {
    // Each ends by itself (bounded here only against a hang): the cut at once, the stall by the
    // inactivity bound, which its error names.
    auto ended = run(common::sync::timeout(90s, downloader.download(peer().https_url(path))));
    ASSERT_TRUE(ended.has_value()) << path << ": the download did not end";
    auto& stream = *ended;
    ASSERT_TRUE(stream.has_value()) << path << ": " << stream.error().display();
    // The length comes from the head, so it is known even though only 10 of the 100 bytes are
    // sent.
    EXPECT_EQ(stream->content_length(), 100u);
    auto drained = drain(*stream);
    // Only an upper limit is checked: how much of the ten bytes gets through before the failure is
    // left open.
    EXPECT_LE(drained.data.size(), 10u) << path;
    ASSERT_EQ(drained.errors.size(), 1u) << path;
    EXPECT_EQ(drained.errors[0].kind(), DownloaderStreamError::Kind::HttpBody) << path;
    if (std::string_view(path) == "/stall") {
      EXPECT_EQ(drained.errors[0].detail(), "transfer stalled: no data received for 300ms");
    }
    // Nothing more after the error.
    EXPECT_FALSE(run(stream->next_chunk()).has_value());
  }
}

// Here no head arrives, so the bound ends download() itself with an HttpClient error; a stall
// after the head appears as an HttpBody item of the stream instead.
TEST_F(DownloaderClientTest, ASilentServerEndsTheDownloadAfterTheInactivityBound) {
  peer().script(Json{{"/hang", {{"hang", true}}}});
  auto downloader = client(kStall);
  auto ended = run(common::sync::timeout(90s, downloader.download(peer().https_url("/hang"))));
  ASSERT_TRUE(ended.has_value()) << "the download did not end";
  auto& stream = *ended;
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), DownloaderError::Kind::HttpClient);
  EXPECT_THAT(stream.error().display(), HasSubstr("no data received for 300ms"));
}

// Three different reasons for refusal: plain http to a host that is not loopback, text that does
// not parse as a URL, and a scheme other than http or https.
TEST_F(DownloaderClientTest, RefusedUrlsAreInvalidWithoutAnyConnection) {
  auto downloader = client();
  for (const char* url : {"http://192.0.2.1:9/artifact", "not a url", "ftp://localhost/a"}) {
    auto stream = run(downloader.download(url));
    ASSERT_FALSE(stream.has_value()) << url;
    EXPECT_EQ(stream.error().kind(), DownloaderError::Kind::InvalidUrl) << url;
    // The text repeats the URL as it was given and leaves out which of the checks refused it.
    EXPECT_EQ(stream.error().display(),
              std::string("Downloader failed due to an invalid URL: ") + url);
  }
  EXPECT_TRUE(peer().requests().empty());
}

}  // namespace
}  // namespace common::clients
