#pragma once
// The one way both programs talk to the API server: provision, update and delete the host, refresh
// and revoke the refresh token, ask the registry for a package's download information, and make
// download clients. Each call answers the status with the operation's data or the server's JSON
// body; what a status means is the caller's business. Nothing here logs, so no secret can leak.
//
//   auto api = ApiClientBuilder().https_connector(*HttpsConnector::create())
//                  .api_base_url(url).build();
//   auto answer = co_await api->create_host(key, host_info);

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clients/downloader_client.hpp"
#include "common/clients/https_client.hpp"
#include "common/json/reader.hpp"
#include "common/objects/host_info/host_info.hpp"
#include "common/objects/registry/download_info.hpp"
#include "common/objects/whoami/whoami.hpp"

namespace common::clients {

inline constexpr std::chrono::seconds kDefaultApiTimeout{15};
// The time-out covers only the wait for an answer's head; a body that stops arriving after the head
// ends once nothing has been received for this long, so a token refresh cannot hang for ever.
inline constexpr std::chrono::seconds kDefaultApiInactivity{15};
// Answers of the API server are small; anything past this is refused rather than buffered.
inline constexpr std::size_t kMaxApiResponseBody = 16 * 1024 * 1024;
// A package's download information is a small record; a larger answer is refused.
inline constexpr std::size_t kMaxDownloadInfoBody = 1024 * 1024;

enum class ApiClientErrorKind : std::uint8_t {
  InvalidUri,
  ParseError,
  JsonSerde,
  Utf8Error,
  ApiRequest,
  InvalidJsonKey,
  HttpStream,
  // A header value (an auth key or token) that may not stand in a request.
  InvalidRequest,
};
std::span<const traits::ErrorRow<ApiClientErrorKind>> error_rows(ApiClientErrorKind);

class ApiClientError final : public traits::TableError<ApiClientErrorKind> {
 public:
  // `detail` is the wrapped error's text, the key's name for InvalidJsonKey, the whole text for
  // InvalidRequest.
  static ApiClientError of(Kind kind, std::string detail) {
    return ApiClientError(kind, {std::move(detail)});
  }
  static ApiClientError api_request(HttpsClientError error) {
    return ApiClientError(Kind::ApiRequest, {}, traits::share_error(std::move(error)));
  }

  // The text the variant carries; empty for ApiRequest, whose cause is its source.
  std::string detail() const { return args().empty() ? std::string() : args().front().display(); }

 private:
  using TableError::TableError;
};

template <typename T>
struct ApiSuccess {
  unsigned status = 0;
  T data;
};

struct ApiFailure {
  unsigned status = 0;
  common::json::Value body;
};

template <typename T>
using ApiClientResponse = std::variant<ApiSuccess<T>, ApiFailure>;

// The answer of a token refresh.
struct RefreshedTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;

  bool operator==(const RefreshedTokens&) const = default;
};

template <typename T>
using ApiResult = boost::asio::awaitable<std::expected<ApiClientResponse<T>, ApiClientError>>;

class ApiClient {
 public:
  ApiClient(HttpsConnector connector, boost::urls::url api_base_url,
            std::chrono::nanoseconds timeout,
            std::chrono::nanoseconds inactivity_timeout = kDefaultApiInactivity);

  // The absolute request URL for `path` resolved against the base URL (whose own path, query and
  // fragment give way); plain http is accepted only for loopback hosts.
  std::expected<std::string, ApiClientError> http_uri(std::string_view path) const;

  // POST /hosts with the auth key; success is 201 only.
  ApiResult<objects::whoami::WhoAmI> create_host(std::string auth_key,
                                                 objects::host_info::HostInfo info) const;
  // PUT /hosts with the access token; success is 200 only, with the answer read as a HostInfo
  // when it is one.
  ApiResult<std::optional<objects::host_info::HostInfo>> update_host(
      std::string access_token, objects::host_info::HostInfo info) const;
  // DELETE /hosts/<host id>; success is 200 only.
  ApiResult<std::monostate> delete_host(std::string host_id, std::string token) const;
  // POST /auth/token/refresh; success is any 2xx.
  ApiResult<RefreshedTokens> refresh_token(std::string refresh_token) const;
  // DELETE /auth/token; success is any 2xx and 404 (the token was already gone).
  ApiResult<std::monostate> delete_refresh_token(std::string refresh_token) const;
  // POST /zelks/download with the access token; success is 201 only.
  ApiResult<objects::registry::DownloadInfo> get_download_links(std::string access_token,
                                                                std::string query) const;

  // A new download client over the same TLS configuration, sharing no connections.
  DownloaderClient downloader() const;

  struct Call;
  struct Answer;

 private:
  // Sends one request and reads the whole answer.
  boost::asio::awaitable<std::expected<Answer, ApiClientError>> send(Call call) const;

  HttpsClient https_client_;
  boost::urls::url api_base_url_;
  HttpsConnector https_connector_;
};

enum class ApiClientBuilderErrorKind : std::uint8_t { MissingRequiredParameter };
std::span<const traits::ErrorRow<ApiClientBuilderErrorKind>> error_rows(ApiClientBuilderErrorKind);

// A builder used without one of its parameters, a programming fault: every caller sets both.
// debug() is "MissingRequiredParameter(\"https_connector\")".
class ApiClientBuilderError final : public traits::TableError<ApiClientBuilderErrorKind> {
 public:
  static ApiClientBuilderError missing_required_parameter(std::string parameter) {
    return ApiClientBuilderError(Kind::MissingRequiredParameter, {std::move(parameter)});
  }
  // The missing parameter: "https_connector" or "api_base_url".
  const std::string& parameter() const { return args().front().display(); }

 private:
  using TableError::TableError;
};

class ApiClientBuilder {
 public:
  ApiClientBuilder https_connector(HttpsConnector connector) &&;
  ApiClientBuilder api_base_url(boost::urls::url url) &&;
  // 15 s unless set.
  ApiClientBuilder timeout(std::chrono::nanoseconds timeout) &&;
  // The bound on a silent connection, the body's reads included; 15 s unless set.
  ApiClientBuilder inactivity_timeout(std::chrono::nanoseconds bound) &&;

  // Fails naming the connector first, then the base URL, when one is missing.
  std::expected<ApiClient, ApiClientBuilderError> build() &&;

 private:
  std::optional<boost::urls::url> api_base_url_;
  std::optional<HttpsConnector> https_connector_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::optional<std::chrono::nanoseconds> inactivity_timeout_;
};

// Percent-encodes `value` as one path segment: only unreserved characters stay, so "/", "?", "#"
// and a "." or ".." segment cannot change where the request goes.
std::string encode_path_segment(std::string_view value);

// Nothing when `bytes` is valid UTF-8, else the position of the fault in words like
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace common::clients
