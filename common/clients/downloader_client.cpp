/*
 * Streams the body of an HTTPS GET to the caller chunk by chunk and turns each failure into a
 * typed error with table-driven text. A download checks the URL, sends the request, accepts only a
 * 2xx status, and then hands the response over to a stream object together with the announced
 * length, if that could be parsed. The caller pulls chunks from that stream until it reports the
 * end. Failures before the body starts use one error type, while failures during reading use
 * another.
 */
#include "common/clients/downloader_client.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace common::clients {

namespace {

// Joins number and phrase, so 404 gives "404 Not Found"; a code outside the phrase table, such as
// 299, gives "299 <unknown status code>".
std::string status_text(unsigned status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace

namespace {
// Each template has a single {} placeholder, and the matching factory further down passes exactly
// one argument, so a change to one needs a change to the other.
constexpr traits::ErrorRow<DownloaderErrorKind> kDownloaderErrorRows[] = {
    {DownloaderErrorKind::InvalidUrl, "InvalidUrl", "Downloader failed due to an invalid URL: {}"},
    {DownloaderErrorKind::HttpStatus, "HttpStatus",
     "Downloader received unexpected HTTP status from the server: {}"},
    {DownloaderErrorKind::HttpClient, "HttpClient",
     "Downloader failed due to an HTTP client error: {}"},
};
// Checks the table at compile time, so a row that breaks the table rules stops the build instead
// of surfacing when an error is printed.
static_assert(traits::error_table_ok(kDownloaderErrorRows));
}  // namespace

// The unnamed parameter serves only to pick the overload by enum type; its value is ignored and
// the whole table is returned. The span stays valid for the program's lifetime because the array
// has static storage.
std::span<const traits::ErrorRow<DownloaderErrorKind>> error_rows(DownloaderErrorKind) {
  return kDownloaderErrorRows;
}

namespace {
constexpr traits::ErrorRow<DownloaderStreamErrorKind> kDownloaderStreamErrorRows[] = {
    {DownloaderStreamErrorKind::NonDataFrame, "NonDataFrame",
     "The download's body delivered a frame that holds no data."},
    {DownloaderStreamErrorKind::HttpBody, "HttpBody", "{source}"},
};
static_assert(traits::error_table_ok(kDownloaderStreamErrorRows));
}  // namespace

std::span<const traits::ErrorRow<DownloaderStreamErrorKind>> error_rows(DownloaderStreamErrorKind) {
  return kDownloaderStreamErrorRows;
}

// Looks for a held HttpsBodyError behind source() and forwards its detail. The pointer form of
// dynamic_cast yields null for a null source or another type, and the result is then an empty
// string.
std::string DownloaderStreamError::detail() const {
  const auto* body = dynamic_cast<const traits::HeldError<HttpsBodyError>*>(source());
  return body != nullptr ? body->get().detail() : std::string();
}

DownloaderError DownloaderError::invalid_url(std::string url) {
  return DownloaderError(Kind::InvalidUrl, {std::move(url)});
}

// Passes the argument in two forms, for example "404 Not Found" and "404", and also keeps the
// number in status_ so that it need not be parsed back out of the text.
DownloaderError DownloaderError::http_status(unsigned status) {
  DownloaderError error(Kind::HttpStatus,
                        {traits::ErrorArg(status_text(status), std::to_string(status))});
  error.status_ = status;
  return error;
}

DownloaderError DownloaderError::http_client(std::string detail) {
  return DownloaderError(Kind::HttpClient, {std::move(detail)});
}

// Accepts decimal digits with at most one leading plus: "+42" gives 42, while "", "+", "++5", "-1"
// and "4 2" give nullopt. Spaces are not trimmed.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes above 0x7f would be negative where char is signed.
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
  if (!visible) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // A digit string can still overflow: 18446744073709551616 is one above the 64-bit maximum, so
  // from_chars reports an error and the result is nullopt rather than a wrapped number.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// The returned views point at string literals, so callers may keep them. Unlisted codes get the
// default text, never an empty view.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

DownloaderStream::DownloaderStream(std::optional<std::uint64_t> content_length, HttpsResponse body)
    : content_length_(content_length), body_(std::move(body)) {}

// The outer optional tells whether there is an item at all, and the inner expected tells data from
// an error; nullopt therefore means the body is over. Once ended_ is set, later calls return
// nullopt without touching body_ again.
boost::asio::awaitable<std::optional<std::expected<std::string, DownloaderStreamError>>>
DownloaderStream::next_chunk() {
  using Item = std::expected<std::string, DownloaderStreamError>;
  if (ended_) co_return std::nullopt;
  auto part = co_await body_.next();
  if (!part) {
    // A body error is final: the caller receives it once, and the next call reports the end.
    ended_ = true;
    co_return Item(std::unexpect, DownloaderStreamError::http_body(std::move(part.error())));
  }
  switch (part->kind) {
    case BodyPart::Kind::Data:
      co_return Item(std::move(part->data));
    case BodyPart::Kind::Trailers:
      // Leaves ended_ unset, so after this error the caller can call again and reading goes on
      // with the next part.
      co_return Item(std::unexpect, DownloaderStreamError::non_data_frame());
    case BodyPart::Kind::End:
      break;
  }
  ended_ = true;
  co_return std::nullopt;
}

DownloaderClient::DownloaderClient(HttpsConnector connector,
                                   std::chrono::nanoseconds inactivity_timeout)
    : client_(std::move(connector), std::nullopt, inactivity_timeout) {}

// Takes the URL by value so that the coroutine frame owns the string across the suspension while
// the request runs.
boost::asio::awaitable<std::expected<DownloaderStream, DownloaderError>> DownloaderClient::download(
    std::string url) const {
  if (auto refused = refuse_url(url)) {
    co_return std::unexpected(DownloaderError::invalid_url(std::move(url)));
  }
  HttpsRequest request{Method::Get, url, {}, {}};
  auto response = co_await client_.request(std::move(request));
  if (!response) {
    const auto& e = response.error();
    // Request errors contribute their detail() text, all other kinds their display() text; either
    // one becomes the argument of the HttpClient message.
    std::string detail = e.kind() == HttpsClientError::Kind::Request ? e.detail() : e.display();
    co_return std::unexpected(DownloaderError::http_client(std::move(detail)));
  }
  unsigned status = response->status();
  // Both bounds are inclusive, so 204 and 206 pass, while a 304 that arrives here becomes an
  // HttpStatus error and its body is not handed out.
  if (status < 200 || status > 299) {
    co_return std::unexpected(DownloaderError::http_status(status));
  }
  std::optional<std::uint64_t> length;
  // A missing or unparsable header leaves the length empty and does not fail the download.
  if (auto announced = response->header("Content-Length"))
    length = parse_content_length(*announced);
  // The header has to be read before this move, which gives the stream ownership of the response.
  co_return DownloaderStream(length, std::move(*response));
}

}  // namespace common::clients

// Makes the build fail here if DownloaderError stops meeting the ErrorText concept.
static_assert(common::traits::ErrorText<common::clients::DownloaderError>);
