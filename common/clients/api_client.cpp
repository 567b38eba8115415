/*
 * Sends the HTTP requests for host, token and download-link operations and turns the answers into
 * typed results. An operation fills a Call and hands it to send, which builds the URI, checks the
 * header values, performs the request and returns the status with a body known to be UTF-8. The
 * operation then judges the status: an accepted one leads to typed data, another to an ApiFailure
 * holding the JSON body. Transport, encoding and parse problems arrive as ApiClientError instead,
 * so callers have two levels to check. The builder gathers the connector, base URL and time limits
 * before a client can exist.
 */
#include "common/clients/api_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <utility>

#include "common/clients/user_agent.hpp"
#include "common/json/writer.hpp"
#include "common/text/utf8.hpp"
#include "common/traits/error.hpp"

namespace common::clients {

namespace {

namespace objects = common::objects;
using common::json::Value;

// These sentences travel in Call::invalid_request and surface when send refuses a header value, so
// the caller can tell which operation was rejected.
constexpr std::string_view kCreateHostInvalid = "Invalid HTTP request to create host endpoint.";
constexpr std::string_view kUpdateHostInvalid = "Invalid HTTP request to update host endpoint.";
constexpr std::string_view kDeleteHostInvalid = "Invalid HTTP request to delete host endpoint.";
constexpr std::string_view kRefreshInvalid = "Invalid HTTP request to refresh token endpoint.";
constexpr std::string_view kDeleteRefreshInvalid =
    "Invalid HTTP request to delete refresh token endpoint.";
constexpr std::string_view kDownloadLinksInvalid =
    "Invalid HTTP request to download links endpoint.";

ApiClientError error(ApiClientError::Kind kind, std::string detail) {
  return ApiClientError::of(kind, std::move(detail));
}

// Wrapping in std::unexpected lets the same call serve as the return value of any function here
// whose error type is ApiClientError, whatever its success type.
std::unexpected<ApiClientError> fail(ApiClientError::Kind kind, std::string detail) {
  return std::unexpected(error(kind, std::move(detail)));
}

// The token is not examined here; send checks the finished header value before anything goes out.
std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

std::string token_body(std::string_view refresh_token) {
  common::json::Writer w;
  w.begin_object().field("refresh_token", refresh_token).end_object();
  return w.take();
}

// The text under `key`, or InvalidJsonKey naming it.
std::expected<std::string, ApiClientError> string_key(const Value& v, std::string_view key) {
  // A body such as [] is valid JSON but has no keys, so it is reported in the same way as a
  // missing key.
  if (!v.is_object()) return fail(ApiClientError::Kind::InvalidJsonKey, std::string(key));
  auto it = v.find(key);
  // A key that is present with null or a number fails like an absent one. An empty string passes.
  if (it == v.end() || !it->is_string()) {
    return fail(ApiClientError::Kind::InvalidJsonKey, std::string(key));
  }
  return it->get<std::string>();
}

// A non-negative integer that fits in 64 bits (3600.0 and -1 do not), or InvalidJsonKey.
std::expected<std::uint64_t, ApiClientError> u64_key(const Value& v, std::string_view key) {
  if (!v.is_object()) return fail(ApiClientError::Kind::InvalidJsonKey, std::string(key));
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) {
    return fail(ApiClientError::Kind::InvalidJsonKey, std::string(key));
  }
  return it->get<std::uint64_t>();
}

std::expected<Value, ApiClientError> parse_json(std::string_view body) {
  auto v = common::json::parse(body);
  if (!v) return fail(ApiClientError::Kind::JsonSerde, v.error().display());
  return std::move(*v);
}

// Turns a refused status into a normal result rather than an ApiClientError, provided the body is
// JSON. A 502 with an HTML page therefore yields JsonSerde, and its status does not reach the
// caller.
template <typename T>
std::expected<ApiClientResponse<T>, ApiClientError> failure(unsigned status,
                                                            std::string_view body) {
  auto v = parse_json(body);
  if (!v) return std::unexpected(std::move(v.error()));
  return ApiClientResponse<T>(ApiFailure{status, std::move(*v)});
}

template <typename T>
std::expected<ApiClientResponse<T>, ApiClientError> success(unsigned status, T data) {
  return ApiClientResponse<T>(ApiSuccess<T>{status, std::move(data)});
}

}  // namespace

// One request of an operation.
struct ApiClient::Call {
  Method method = Method::Get;
  // Must start with "/" and have its variable segments percent-encoded already, because http_uri
  // takes it as it stands.
  std::string path;
  std::vector<Header> headers;
  std::string body;
  // The text of InvalidRequest for this operation.
  std::string_view invalid_request;
  // The largest answer body read.
  std::size_t body_limit = kMaxApiResponseBody;
};

// The whole answer, read and checked as UTF-8.
struct ApiClient::Answer {
  // Carried as received: send does not judge it, since the accepted codes differ between
  // operations.
  unsigned status = 0;
  std::string body;
};

namespace {
using AK = ApiClientErrorKind;
// The InvalidRequest row is nothing but the placeholder, so the operation's own sentence makes up
// the whole message.
constexpr traits::ErrorRow<AK> kApiErrorRows[] = {
    {AK::InvalidUri, "InvalidUri", "Invalid URI: {}."},
    {AK::ParseError, "ParseError", "Failed to parse URL: {}."},
    {AK::JsonSerde, "JsonSerde", "JSON serde error: {}."},
    {AK::Utf8Error, "Utf8Error", "UTF-8 error: {}"},
    {AK::ApiRequest, "ApiRequest", "API request failed: {source}."},
    {AK::InvalidJsonKey, "InvalidJsonKey", "Invalid JSON Key: {}."},
    {AK::HttpStream, "HttpStream", "Failed to read or write HTTP stream: {}."},
    {AK::InvalidRequest, "InvalidRequest", "{}"},
};
static_assert(traits::error_table_ok(kApiErrorRows));
}  // namespace

// The unnamed argument only selects the overload by its enum type; its value is ignored. The span
// refers to a constant table with static lifetime, so it may be kept.
std::span<const traits::ErrorRow<ApiClientErrorKind>> error_rows(ApiClientErrorKind) {
  return kApiErrorRows;
}

namespace {
constexpr traits::ErrorRow<ApiClientBuilderErrorKind> kApiBuilderErrorRows[] = {
    {ApiClientBuilderErrorKind::MissingRequiredParameter, "MissingRequiredParameter",
     "Failed to build ApiClient: missing required parameter {}"},
};
static_assert(traits::error_table_ok(kApiBuilderErrorRows));
}  // namespace

std::span<const traits::ErrorRow<ApiClientBuilderErrorKind>> error_rows(ApiClientBuilderErrorKind) {
  return kApiBuilderErrorRows;
}

// Escapes each byte outside the unreserved set so that the value stays a single path segment:
// "a/b" becomes "a%2Fb", while "a.b" is unchanged. An empty value gives an empty string.
std::string encode_path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A segment of "." or ".." has a special meaning in a path, so its dots are escaped: ".."
  // becomes "%2E%2E". Dots within longer values are harmless and stay.
  bool dots_only = value == "." || value == "..";
  std::string out;
  for (char c : value) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 0x7F.
    auto u = static_cast<unsigned char>(c);
    bool unreserved =
        std::isalnum(u) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    // isalnum depends on the locale and may accept bytes above 0x7F. The extra bound makes sure
    // they are escaped, so "é" in UTF-8 becomes "%C3%A9".
    if (unreserved && u < 0x80) {
      out += c;
    } else {
      out += '%';
      // The high four bits come first: "/" is 0x2F, giving "2" and then "F".
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

// Returns nothing for valid text, otherwise a description of the fault. A one-byte fault at index
// 3 reads "invalid utf-8 sequence of 1 bytes from index 3"; a truncated sequence gets its own
// wording without a length.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto fault = common::text::find_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->truncated)
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->index);
}

// ---- ApiClient ----

ApiClient::ApiClient(HttpsConnector connector, boost::urls::url api_base_url,
                     std::chrono::nanoseconds timeout, std::chrono::nanoseconds inactivity_timeout)
    : https_client_(connector, timeout, inactivity_timeout),
      api_base_url_(std::move(api_base_url)),
      https_connector_(std::move(connector)) {}

std::expected<std::string, ApiClientError> ApiClient::http_uri(std::string_view path) const {
  // Every path starts with "/", so it replaces the base URL's path, query and fragment. The path is
  // set as it stands rather than resolved, because resolving here would decode an encoded "/" or
  // ".." in a segment and change where the request goes.
  auto reference = boost::urls::parse_relative_ref(path);
  // An unescaped character that is not allowed in a URL ends here, before any connection is made.
  if (!reference) return fail(ApiClientError::Kind::ParseError, reference.error().message());
  // The parser also accepts references without a leading slash or with a query or fragment. Those
  // are refused because only the path is copied below, and a query would otherwise vanish
  // silently.
  if (!path.starts_with('/') || reference->has_query() || reference->has_fragment()) {
    return fail(ApiClientError::Kind::ParseError,
                "\"" + std::string(path) + "\" is not an absolute path");
  }
  // The builder accepts any parsed URL, so an unusable base URL is first noticed here, on a
  // request.
  if (!api_base_url_.has_scheme() || !api_base_url_.has_authority()) {
    return fail(ApiClientError::Kind::ParseError,
                "the base URL is not an absolute URL with a host");
  }
  // Works on a copy, so the stored base URL stays intact for later calls. With a base path of /v1
  // and a path of /hosts the result has /hosts, not /v1/hosts.
  boost::urls::url resolved = api_base_url_;
  resolved.remove_query();
  resolved.remove_fragment();
  resolved.set_encoded_path(reference->encoded_path());
  std::string uri(resolved.buffer());
  // Runs on the finished string, so it covers the parts taken from the base URL as well as the
  // path.
  if (auto refused = refuse_url(uri)) return fail(ApiClientError::Kind::InvalidUri, *refused);
  return uri;
}

// Takes the Call by value so the coroutine owns its data while suspended. The URI and headers are
// checked first, so a request that fails either check causes no network traffic.
boost::asio::awaitable<std::expected<ApiClient::Answer, ApiClientError>> ApiClient::send(
    Call call) const {
  auto uri = http_uri(call.path);
  if (!uri) co_return std::unexpected(std::move(uri.error()));
  // Tokens from the caller end up in these values. The names are literals in this code and are not
  // checked.
  for (const auto& [name, value] : call.headers) {
    if (!is_valid_header_value(value)) {
      co_return fail(ApiClientError::Kind::InvalidRequest, std::string(call.invalid_request));
    }
  }
  // The headers and body are moved out here, so the header check must come before this line.
  // body_limit is untouched and still used below.
  HttpsRequest request{call.method, std::move(*uri), std::move(call.headers), std::move(call.body)};
  auto response = co_await https_client_.request(std::move(request));
  if (!response) {
    co_return std::unexpected(ApiClientError::api_request(response.error()));
  }
  // The body is read after the response has begun, so a failure at this stage is HttpStream,
  // whereas a failed request is ApiRequest.
  auto text = co_await response->read_to_end(call.body_limit);
  if (!text) co_return fail(ApiClientError::Kind::HttpStream, text.error().detail());
  // Checking before any parsing means both the success and failure paths work on valid UTF-8.
  if (auto bad = utf8_error(*text))
    co_return fail(ApiClientError::Kind::Utf8Error, std::move(*bad));
  co_return Answer{response->status(), std::move(*text)};
}

ApiResult<objects::whoami::WhoAmI> ApiClient::create_host(std::string auth_key,
                                                          objects::host_info::HostInfo info) const {
  using T = objects::whoami::WhoAmI;
  Call call{Method::Post,
            "/hosts",
            {{"User-Agent", user_agent()}, {"Authorization", bearer(auth_key)}},
            info.to_json(),
            kCreateHostInvalid};
  auto answer = co_await send(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The body must be JSON whatever the status.
  auto v = parse_json(answer->body);
  if (!v) co_return std::unexpected(std::move(v.error()));
  // Only 201 counts as success, so even a 200 becomes an ApiFailure.
  if (answer->status != 201)
    co_return ApiClientResponse<T>(ApiFailure{answer->status, std::move(*v)});

  T whoami;
  // Pairs each JSON key with the member it fills. The first missing or non-string key ends the
  // call with its name, and the partly filled object is dropped.
  for (auto [key, field] : {std::pair{"owner_id", &T::owner_id}, std::pair{"host_id", &T::host_id},
                            std::pair{"access_token", &T::access_token},
                            std::pair{"refresh_token", &T::refresh_token}}) {
    auto text = string_key(*v, key);
    if (!text) co_return std::unexpected(std::move(text.error()));
    whoami.*field = std::move(*text);
  }
  auto expires_in = u64_key(*v, "expires_in");
  if (!expires_in) co_return std::unexpected(std::move(expires_in.error()));
  whoami.expires_in = *expires_in;
  // Taken from the local clock after the answer has been parsed, not from the body.
  whoami.timestamp = T::Clock::now();
  co_return success<T>(answer->status, std::move(whoami));
}

ApiResult<std::optional<objects::host_info::HostInfo>> ApiClient::update_host(
    std::string access_token, objects::host_info::HostInfo info) const {
  using T = std::optional<objects::host_info::HostInfo>;
  Call call{Method::Put,
            "/hosts",
            {{"User-Agent", user_agent()}, {"Authorization", bearer(access_token)}},
            info.to_json(),
            kUpdateHostInvalid};
  auto answer = co_await send(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status != 200) co_return failure<T>(answer->status, answer->body);
  T data;
  // An unreadable body is not an error here: data stays empty and the call still succeeds. An
  // empty optional thus means the server answered 200 but gave no usable host info.
  if (auto read = objects::host_info::read_host_info_json(answer->body)) data = std::move(*read);
  co_return success<T>(answer->status, std::move(data));
}

ApiResult<std::monostate> ApiClient::delete_host(std::string host_id, std::string token) const {
  // The id is encoded so that a "/" inside it cannot add a path segment. On 200 the body is not
  // parsed.
  Call call{Method::Delete,
            "/hosts/" + encode_path_segment(host_id),
            {{"User-Agent", user_agent()}, {"Authorization", bearer(token)}},
            {},
            kDeleteHostInvalid};
  auto answer = co_await send(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status != 200) co_return failure<std::monostate>(answer->status, answer->body);
  co_return success<std::monostate>(answer->status, {});
}

ApiResult<RefreshedTokens> ApiClient::refresh_token(std::string refresh_token) const {
  // The refresh token goes in the JSON body, and no Authorization header is sent.
  Call call{Method::Post,
            "/auth/token/refresh",
            {{"User-Agent", user_agent()}, {"Content-Type", "application/json"}},
            token_body(refresh_token),
            kRefreshInvalid};
  auto answer = co_await send(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Accepts the whole 2xx range, unlike the host operations, which want one exact code.
  if (answer->status < 200 || answer->status > 299) {
    co_return failure<RefreshedTokens>(answer->status, answer->body);
  }
  auto v = parse_json(answer->body);
  if (!v) co_return std::unexpected(std::move(v.error()));
  RefreshedTokens tokens;
  // All three values must be present before a result is built, so the caller never gets a partial
  // set. The new tokens are only returned, not stored in the client.
  auto access = string_key(*v, "access_token");
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto refresh = string_key(*v, "refresh_token");
  if (!refresh) co_return std::unexpected(std::move(refresh.error()));
  auto expires_in = u64_key(*v, "expires_in");
  if (!expires_in) co_return std::unexpected(std::move(expires_in.error()));
  co_return success<RefreshedTokens>(
      answer->status, RefreshedTokens{std::move(*access), std::move(*refresh), *expires_in});
}

ApiResult<std::monostate> ApiClient::delete_refresh_token(std::string refresh_token) const {
  Call call{Method::Delete,
            "/auth/token",
            {{"User-Agent", user_agent()}, {"Content-Type", "application/json"}},
            token_body(refresh_token),
            kDeleteRefreshInvalid};
  auto answer = co_await send(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A 404 is taken to mean the token is already gone, so deleting it twice succeeds both times.
  // The status is passed on unchanged, which lets a caller tell 404 from 200.
  bool gone = answer->status == 404;
  if (!gone && (answer->status < 200 || answer->status > 299)) {
    co_return failure<std::monostate>(answer->status, answer->body);
  }
  co_return success<std::monostate>(answer->status, {});
}

ApiResult<objects::registry::DownloadInfo> ApiClient::get_download_links(std::string access_token,
                                                                         std::string query) const {
  using T = objects::registry::DownloadInfo;
  common::json::Writer body;
  body.begin_object().field("query", query).end_object();
  // The last field replaces the default body limit with one specific to download info.
  Call call{Method::Post,
            "/zelks/download",
            {{"User-Agent", user_agent()}, {"Authorization", bearer(access_token)}},
            body.take(),
            kDownloadLinksInvalid,
            kMaxDownloadInfoBody};
  auto answer = co_await send(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status != 201) co_return failure<T>(answer->status, answer->body);
  // Unlike in update_host, an unreadable body fails the call, because the links are its whole
  // purpose.
  auto info = objects::registry::read_download_info_json(answer->body);
  if (!info) co_return fail(ApiClientError::Kind::JsonSerde, info.error().display());
  co_return success<T>(answer->status, std::move(*info));
}

// Passes on the connector alone; the base URL and this client's time limits are not handed over.
DownloaderClient ApiClient::downloader() const { return DownloaderClient(https_connector_); }

// ---- ApiClientBuilder ----

ApiClientBuilder ApiClientBuilder::https_connector(HttpsConnector connector) && {
  // The setters are &&-qualified and move the builder's state into the returned object. Calls
  // chain on a temporary; a named builder needs std::move, and its result must be kept.
  https_connector_ = std::move(connector);
  return std::move(*this);
}

ApiClientBuilder ApiClientBuilder::api_base_url(boost::urls::url url) && {
  api_base_url_ = std::move(url);
  return std::move(*this);
}

ApiClientBuilder ApiClientBuilder::timeout(std::chrono::nanoseconds timeout) && {
  timeout_ = timeout;
  return std::move(*this);
}

ApiClientBuilder ApiClientBuilder::inactivity_timeout(std::chrono::nanoseconds bound) && {
  inactivity_timeout_ = bound;
  return std::move(*this);
}

// Reports one missing parameter at a time, the connector first. Time limits are optional, and a
// default applies only when none was set, so an explicit zero is passed through. The stored values
// are moved out, which leaves the builder spent.
std::expected<ApiClient, ApiClientBuilderError> ApiClientBuilder::build() && {
  if (!https_connector_)
    return std::unexpected(ApiClientBuilderError::missing_required_parameter("https_connector"));
  if (!api_base_url_)
    return std::unexpected(ApiClientBuilderError::missing_required_parameter("api_base_url"));
  return ApiClient(std::move(*https_connector_), std::move(*api_base_url_),
                   timeout_.value_or(kDefaultApiTimeout),
                   inactivity_timeout_.value_or(kDefaultApiInactivity));
}

}  // namespace common::clients

// Stops the build if ApiClientError no longer meets the ErrorText requirements, rather than
// failing later where the error is used.
static_assert(common::traits::ErrorText<common::clients::ApiClientError>);
