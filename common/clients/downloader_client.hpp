#pragma once
// Artifact downloads: a plain GET of the URL the registry gave (no user agent, no token), handed to
// the caller chunk by chunk with the announced length, so it can write, hash and report progress
// without holding the artifact in memory. A transfer that receives nothing for the inactivity
// bound ends with an error instead of waiting for ever.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/clients/https_client.hpp"

namespace common::clients {

inline constexpr std::chrono::seconds kDefaultDownloadInactivity{60};

enum class DownloaderErrorKind : std::uint8_t { InvalidUrl, HttpStatus, HttpClient };
std::span<const traits::ErrorRow<DownloaderErrorKind>> error_rows(DownloaderErrorKind);

// "Downloader failed due to an invalid URL: <url>",
// "Downloader received unexpected HTTP status from the server: 404 Not Found",
// "Downloader failed due to an HTTP client error: <detail>";
// debug(): "InvalidUrl(\"<url>\")", "HttpStatus(404)", "HttpClient(\"<detail>\")".
class DownloaderError final : public traits::TableError<DownloaderErrorKind> {
 public:
  static DownloaderError invalid_url(std::string url);
  static DownloaderError http_status(unsigned status);
  // `detail` is the transport's text.
  static DownloaderError http_client(std::string detail);

  // The answered status of HttpStatus; 0 for the other variants.
  unsigned status() const { return status_; }

 private:
  using TableError::TableError;
  unsigned status_ = 0;
};

enum class DownloaderStreamErrorKind : std::uint8_t { NonDataFrame, HttpBody };
std::span<const traits::ErrorRow<DownloaderStreamErrorKind>> error_rows(DownloaderStreamErrorKind);

// The failure of one chunk; callers report it in their own words and stop reading. NonDataFrame:
// the body delivered trailers, which hold no data; HttpBody: the body could not be read, its
// source the connection's error.
class DownloaderStreamError final : public traits::TableError<DownloaderStreamErrorKind> {
 public:
  static DownloaderStreamError non_data_frame() {
    return DownloaderStreamError(Kind::NonDataFrame);
  }
  static DownloaderStreamError http_body(HttpsBodyError error) {
    return DownloaderStreamError(Kind::HttpBody, {}, traits::share_error(std::move(error)));
  }

  // HttpBody: what went wrong on the connection; empty for NonDataFrame.
  std::string detail() const;

 private:
  using TableError::TableError;
};

// One download in progress; read by one task. Dropping it abandons the download.
class DownloaderStream {
 public:
  DownloaderStream(std::optional<std::uint64_t> content_length, HttpsResponse body);

  // The length the server announced, when its Content-Length was present and valid.
  std::optional<std::uint64_t> content_length() const { return content_length_; }

  // The next chunk of the body as it arrives (possibly empty), an error, or nothing at the end.
  boost::asio::awaitable<std::optional<std::expected<std::string, DownloaderStreamError>>>
  next_chunk();

 private:
  std::optional<std::uint64_t> content_length_;
  HttpsResponse body_;
  bool ended_ = false;
};

class DownloaderClient {
 public:
  explicit DownloaderClient(HttpsConnector connector, std::chrono::nanoseconds inactivity_timeout =
                                                          kDefaultDownloadInactivity);

  // GET `url` and wait for the response head; any status outside 200 to 299 is an error and
  // redirects are not followed.
  boost::asio::awaitable<std::expected<DownloaderStream, DownloaderError>> download(
      std::string url) const;

 private:
  HttpsClient client_;
};

// A Content-Length value: visible ASCII and tabs only, an optional "+", then decimal digits that
// fit in 64 bits; anything else gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

}  // namespace common::clients
