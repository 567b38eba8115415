/*
 * Speaks a Docker engine's HTTP API over a Unix socket or over plain HTTP to a loopback host.
 * Connecting only checks the endpoint and builds an immutable Impl, which the client shares with
 * its streams, so a stream can outlive the client that made it. A single JSON answer is read whole
 * and then parsed, while a stream sends its request at the first pull and from then on alternates
 * between a splitter and the body. The splitters do no I/O: the caller pulls from one until it
 * yields nothing, feeds it the next body bytes and pulls again. Failures come back as values, and
 * their texts are built from the row tables.
 */
#include "common/clients/docker_client.hpp"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "common/clients/api_client.hpp"
#include "common/clients/docker_client_internal.hpp"
#include "common/clients/https_client.hpp"
#include "common/json/writer.hpp"
#include "common/text/utf8.hpp"

namespace common::clients {

namespace asio = boost::asio;

namespace {

// The factories further down pass arguments in the order of the {} places: Status takes the code
// and then the message, MalformedEndpoint the endpoint and then the reason. Rows with {source} get
// no arguments, only a cause, so a new factory has to match its row.
constexpr traits::ErrorRow<DockerClientErrorKind> kRows[] = {
    {DockerClientErrorKind::Status, "Status", "Docker responded with status code {}: {}"},
    {DockerClientErrorKind::Json, "Json", "Failed to deserialize JSON: {source}"},
    {DockerClientErrorKind::Decode, "Decode", "{}"},
    {DockerClientErrorKind::Timeout, "Timeout", "Timeout error"},
    {DockerClientErrorKind::Transport, "Transport", "{}"},
    {DockerClientErrorKind::SocketNotFound, "SocketNotFound", "Socket not found: {}"},
    {DockerClientErrorKind::UnsupportedScheme, "UnsupportedScheme",
     "URI scheme is not supported: {}"},
    {DockerClientErrorKind::PlainHttpNotLoopback, "PlainHttpNotLoopback",
     "Plain HTTP to the Docker daemon is only allowed to loopback hosts: {}"},
    {DockerClientErrorKind::InvalidContainerName, "InvalidContainerName",
     "Invalid container name: {}"},
    {DockerClientErrorKind::MalformedEndpoint, "MalformedEndpoint",
     "Malformed Docker endpoint {}: {}"},
    {DockerClientErrorKind::Engine, "Engine", "{source}"},
    {DockerClientErrorKind::NotASocket, "NotASocket", "Not a socket: {}"},
    {DockerClientErrorKind::InvalidOption, "InvalidOption", "Invalid Docker client option: {}"},
    {DockerClientErrorKind::NotSent, "NotSent", "{source}"},
};
static_assert(traits::error_table_ok(kRows));

constexpr traits::ErrorRow<DockerSplitErrorKind> kSplitRows[] = {
    {DockerSplitErrorKind::ValueTooLong, "ValueTooLong",
     "a JSON value in the stream is longer than {} bytes"},
    {DockerSplitErrorKind::InvalidFrameHead, "InvalidFrameHead",
     "invalid log frame header: stream type {}"},
    {DockerSplitErrorKind::EngineError, "EngineError", "{}"},
};
static_assert(traits::error_table_ok(kSplitRows));

// Both types are compared as prefixes of the Content-Type header, so parameters after the type do
// not matter, but letter case does.
constexpr std::string_view kMultiplexed = "application/vnd.docker.multiplexed-stream";
constexpr std::string_view kRaw = "application/vnd.docker.raw-stream";

// Spelled out as ASCII ranges, so the locale has no say, and a byte from 0x80 up is never
// unreserved: UTF-8 text is escaped byte by byte.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The byte has to be unsigned: 0xE9 gives the indexes 14 and 9 and so "%E9", where a negative char
// would index outside the table.
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// A space becomes a plus sign, so a real plus has to be escaped: "a b+c" comes out as "a+b%2Bc".
void append_form(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
}

// A text from outside shown in an error: quoted, with control characters escaped.
std::string shown_text(std::string_view raw) {
  std::string out;
  json::append_quoted(out, text::to_lossy_utf8(raw));
  return out;
}

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_name_char(char c) { return is_name_start(c) || c == '_' || c == '.' || c == '-'; }

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of `bytes` without a last UTF-8 character whose tail is not among them, so that each
// piece of a text decodes on its own (0 when the bytes are only the start of one character).
std::size_t whole_characters(std::string_view bytes) {
  const std::size_t size = bytes.size();
  // Walks back at most four bytes, the longest UTF-8 character, to find the last lead byte. For
  // "a" followed by E2 82, the lead E2 is found at back = 2 but needs 3 bytes, so the result is 1.
  // With AC after them the character is complete and all 4 bytes count.
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    // A byte from F8 up starts no valid character. It counts as one byte long, so it is passed on
    // and not held back for a tail that cannot come.
    const std::size_t length = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  // Reached for empty input, or when the last bytes are all continuation bytes without a lead.
  // Waiting would not complete those, so they are kept.
  return size;
}

// What is wrong with the port of a "tcp://" endpoint, if anything: the URL grammar allows an empty
// one and any number of digits.
const char* port_fault(std::string_view port) {
  // Returns a static text, or null when the port is fine. Leading zeros pass, as "0080" reads as
  // 80.
  if (port.empty()) return "it has an empty port";
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // A number too large for the type is reported through ec, and one that fits but exceeds 65535 is
  // caught by the range test. The end test demands that the whole text was read.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return "its port is not from 1 to 65535";
  }
  return nullptr;
}

}  // namespace

// The parameter's value is ignored; its type alone picks the overload, and with it the table.
std::span<const traits::ErrorRow<DockerClientErrorKind>> error_rows(DockerClientErrorKind) {
  return kRows;
}

std::span<const traits::ErrorRow<DockerSplitErrorKind>> error_rows(DockerSplitErrorKind) {
  return kSplitRows;
}

// The code is stored twice: as an argument for the text and as a number in status_.
DockerClientError DockerClientError::status(unsigned code, std::string message) {
  DockerClientError e(Kind::Status, {traits::ErrorArg(code), std::move(message)});
  e.status_ = code;
  return e;
}
DockerClientError DockerClientError::json(json::Error error) {
  return DockerClientError(Kind::Json, {}, traits::share_error(std::move(error)));
}
DockerClientError DockerClientError::json(const DockerSplitError& error) {
  return DockerClientError(Kind::Json, {}, traits::share_error(error));
}
// The row shows only {source}, so a plain text has to be wrapped as an error to be seen at all.
DockerClientError DockerClientError::json(std::string check_text) {
  return DockerClientError(Kind::Json, {},
                           std::make_shared<const traits::TextError>(std::move(check_text)));
}
DockerClientError DockerClientError::decode(std::string message) {
  return DockerClientError(Kind::Decode, {std::move(message)});
}
// The row shows the reader's own words; the error that said them stays as the source.
DockerClientError DockerClientError::decode(const HttpsBodyError& error) {
  return DockerClientError(Kind::Decode, {error.detail()}, traits::share_error(error));
}
DockerClientError DockerClientError::decode(const DockerSplitError& error) {
  return DockerClientError(Kind::Decode, {error.display()}, traits::share_error(error));
}
DockerClientError DockerClientError::timeout() { return DockerClientError(Kind::Timeout); }
DockerClientError DockerClientError::transport(const HttpsClientError& error) {
  return DockerClientError(Kind::Transport, {text::to_lossy_utf8(error.detail())},
                           traits::share_error(error));
}
DockerClientError DockerClientError::engine(const DockerSplitError& error) {
  return DockerClientError(Kind::Engine, {}, traits::share_error(error));
}
DockerClientError DockerClientError::not_sent(std::shared_ptr<const traits::Error> why) {
  return DockerClientError(Kind::NotSent, {}, std::move(why));
}
// A zero error code means there is no cause from the system, as when connect() is given an empty
// path. A failed stat passes its errno and becomes the source.
DockerClientError DockerClientError::socket_not_found(std::string path, std::error_code error) {
  std::shared_ptr<const traits::Error> cause;
  if (error) cause = std::make_shared<const traits::OsError>(error);
  return DockerClientError(Kind::SocketNotFound, {text::to_lossy_utf8(path)}, std::move(cause));
}
DockerClientError DockerClientError::not_a_socket(std::string path) {
  return DockerClientError(Kind::NotASocket, {text::to_lossy_utf8(path)});
}
DockerClientError DockerClientError::invalid_option(std::string why) {
  return DockerClientError(Kind::InvalidOption, {std::move(why)});
}
DockerClientError DockerClientError::unsupported_scheme(std::string endpoint) {
  return DockerClientError(Kind::UnsupportedScheme, {text::to_lossy_utf8(endpoint)});
}
DockerClientError DockerClientError::plain_http_not_loopback(std::string endpoint) {
  return DockerClientError(Kind::PlainHttpNotLoopback, {text::to_lossy_utf8(endpoint)});
}
DockerClientError DockerClientError::malformed_endpoint(std::string endpoint, std::string why) {
  return DockerClientError(Kind::MalformedEndpoint,
                           {text::to_lossy_utf8(endpoint), std::move(why)});
}
DockerClientError DockerClientError::invalid_container_name(std::string name) {
  std::string shown = shown_text(name);
  return DockerClientError(Kind::InvalidContainerName, {std::move(shown)});
}

// Pairs keep their order and repeated names are all written. Every pair writes at least its equals
// sign, so a non-empty output is a sure sign that a separator is due. The pairs all=1 and
// filters={} give "all=1&filters=%7B%7D".
std::string form_encode(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    append_form(out, name);
    out += '=';
    append_form(out, value);
  }
  return out;
}

std::expected<std::string, DockerClientError> container_path(std::string_view name,
                                                             std::string_view suffix) {
  // One leading slash is accepted and dropped, so "/web" with the suffix "/json" gives
  // "/containers/web/json". "//web" is refused, because a slash cannot start a name.
  std::string_view bare = name;
  if (bare.starts_with('/')) bare.remove_prefix(1);
  // The empty test comes first, since front() on an empty view is undefined. The character test
  // keeps slashes and question marks out, so a name cannot add path segments or a query. The
  // suffix is not checked and is appended as it stands.
  const bool valid = !bare.empty() && is_name_start(bare.front()) &&
                     std::all_of(bare.begin(), bare.end(), is_name_char);
  if (!valid) return std::unexpected(DockerClientError::invalid_container_name(std::string(name)));
  return "/containers/" + encode_path_segment(bare) + std::string(suffix);
}

// ---- splitters ----

std::expected<std::optional<std::string>, DockerSplitError> JsonValueSplitter::next() {
  // start_ marks the first byte of the current value and scan_ the next byte to look at. Both stay
  // in place between calls, together with the depth and string flags, so a value may arrive over
  // many feeds without being scanned again from its start.
  while (scan_ < buffer_.size()) {
    const char c = buffer_[scan_];
    if (!started_) {
      if (is_whitespace(c)) {
        // White space between values is dropped by moving both marks past it, so it does not count
        // towards the next value's length.
        start_ = ++scan_;
        continue;
      }
      // The first byte only picks the kind here and is not consumed. It then runs through the code
      // below, where an opening bracket raises the depth from 0 to 1 and an opening quote sets
      // in_string_.
      started_ = true;
      depth_ = 0;
      in_string_ = false;
      escaped_ = false;
      kind_ = c == '{' || c == '[' ? Kind::Container : c == '"' ? Kind::String : Kind::Scalar;
    }
    bool complete = false;
    // The byte that ends a scalar is left for the next value: 1{"a":2} gives 1 and then the
    // object. A scalar takes its first byte whatever it is, so a stray closing bracket still moves
    // the scan on and cannot yield an empty value.
    if (kind_ == Kind::Scalar) {
      // A number, a word, or garbage (a stray bracket too) runs to white space or a bracket; the
      // parser then judges it.
      if (scan_ > start_ &&
          (is_whitespace(c) || c == '{' || c == '[' || c == '"' || c == '}' || c == ']')) {
        complete = true;
      } else {
        ++scan_;
      }
    } else {
      ++scan_;
      // Inside a string, brackets do not count and a quote after a backslash does not close it. A
      // closing quote completes the value only when the value itself is a string; within a
      // container it just ends that string.
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          complete = kind_ == Kind::String;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        // Both sorts of bracket share one count, so [1} also ends a value here, and judging the
        // mismatch is left to the parser. For {"a":[1]} the depth goes 1, 2, 1, 0, and the value
        // ends at 0.
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        complete = true;
      }
    }
    // Tested before completion, so a finished value over the limit is refused too, while one of
    // exactly limit_ bytes passes. The marks are not reset, so the splitter cannot go on after
    // this error.
    if (scan_ - start_ > limit_) return std::unexpected(DockerSplitError::value_too_long(limit_));
    if (complete) {
      // Copied out before the marks move on. The bytes themselves stay in the buffer until the
      // scan runs dry, so a feed holding many values does not shift the buffer for each of them.
      std::string value = buffer_.substr(start_, scan_ - start_);
      start_ = scan_;
      started_ = false;
      return std::optional<std::string>(std::move(value));
    }
  }
  // Keep only the value being scanned.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  // Nothing means that more bytes are needed, not that the input is over.
  return std::optional<std::string>();
}

// A scalar is closed only by the byte after it, so a bare 12 at the very end of the buffer still
// counts as partial.
bool JsonValueSplitter::has_partial() const { return started_; }

void LogFrameSplitter::feed(std::string_view bytes) {
  // Drops what next() has consumed before adding to the buffer. Frames already handed out are
  // copies, so they are not affected.
  buffer_.erase(0, pos_);
  pos_ = 0;
  buffer_.append(bytes);
}

std::expected<std::optional<LogFrame>, DockerSplitError> LogFrameSplitter::next() {
  while (true) {
    // remaining_ counts the bytes of the current frame not yet taken, so 0 means that the next
    // bytes are a frame head. A frame over the bound leaves it above 0 between calls, and the next
    // call goes on within the same frame.
    if (remaining_ == 0) {
      // An incomplete head is left unread, so the next call looks at it again from its first byte.
      if (buffer_.size() - pos_ < 8) return std::optional<LogFrame>();
      const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
      if (head[0] > kEngineError || head[1] != 0 || head[2] != 0 || head[3] != 0) {
        return std::unexpected(DockerSplitError::invalid_frame_head(head[0]));
      }
      stream_type_ = head[0];
      // The length is big-endian: bytes 0, 0, 1, 2 give 258. Widening before the shift matters,
      // because a first byte from 0x80 up shifted by 24 would not fit an int.
      remaining_ = (std::size_t{head[4]} << 24) | (std::size_t{head[5]} << 16) |
                   (std::size_t{head[6]} << 8) | std::size_t{head[7]};
      pos_ += 8;
      frame_start_ = true;
      // An empty frame has no payload to wait for, so it is answered at once: as an empty engine
      // error, or as an empty frame of its stream.
      if (remaining_ == 0) {
        if (stream_type_ == kEngineError) {
          return std::unexpected(DockerSplitError::engine_error({}));
        }
        return std::optional<LogFrame>(LogFrame{static_cast<LogSource>(stream_type_), {}});
      }
    }
    const std::size_t available = buffer_.size() - pos_;
    if (stream_type_ == kEngineError) {
      // The engine's text is kept up to the bound, the rest of the frame read past.
      const std::size_t take = std::min(available, remaining_);
      // The inner min keeps the unsigned subtraction from wrapping. With a bound of 100, 90 bytes
      // kept and 30 arriving, 10 are appended but all 30 are consumed, so the next head is still
      // found at the right place.
      const std::size_t room = frame_limit_ - std::min(frame_limit_, engine_text_.size());
      engine_text_.append(buffer_, pos_, std::min(take, room));
      pos_ += take;
      remaining_ -= take;
      // The text gathered so far stays in engine_text_ until the frame's last byte has arrived.
      if (remaining_ > 0) return std::optional<LogFrame>();
      std::string text = std::exchange(engine_text_, {});
      // A text that was cut at the bound may end inside a character; this drops that last fragment
      // before the conversion.
      text.resize(log_piece_length(text, frame_limit_, true));
      return std::unexpected(DockerSplitError::engine_error(text::to_lossy_utf8(text)));
    }
    // Held per stream, since frames of different streams can alternate: the tail of a character
    // belongs to the next frame of the same stream. Engine errors have already returned above, so
    // they never use this array.
    std::string& carried = carried_[stream_type_];
    // A frame that begins with its time stamp takes the carried bytes after it, so that the
    // message still starts with its time and the character is whole again.
    std::size_t stamp = 0;
    if (frame_start_ && timestamped_ && !carried.empty()) {
      const auto length = stamp_length();
      // Too few bytes to tell where the stamp ends. Nothing of the payload is consumed, so the
      // next call asks again.
      if (!length) return std::optional<LogFrame>();
      stamp = *length;
      // Under a bound too short for the stamp beside them, they go out alone.
      if (stamp >= frame_limit_ - carried.size()) {
        // No byte of the frame has been taken yet. The next call finds carried empty, skips this
        // block and delivers the frame itself.
        return std::optional<LogFrame>(
            LogFrame{static_cast<LogSource>(stream_type_), std::exchange(carried, {})});
      }
    }
    // The carried bytes count towards the piece they start. They are fewer than the bound, so at
    // least one more byte fits.
    const std::size_t room = frame_limit_ - carried.size();
    std::size_t take = 0;
    if (remaining_ <= room) {
      // A frame within the bound is delivered whole.
      if (available < remaining_) return std::optional<LogFrame>();
      take = remaining_;
    } else {
      if (available < room) return std::optional<LogFrame>();
      // The frame goes out in pieces. With a bound of 10, 2 bytes carried and 20 remaining, 8 are
      // taken now and 12 are left for later calls.
      take = room;
    }
    std::string payload(buffer_, pos_, take);
    // The position is 0 unless a stamp was measured, so normally the carried bytes go in front.
    // The exchange also empties the carried store before it is refilled below.
    payload.insert(stamp, std::exchange(carried, {}));
    pos_ += take;
    remaining_ -= take;
    frame_start_ = false;
    // With a bound of 8, a payload of "ab" and E2 sends out "ab" and carries E2. When a payload
    // fills the bound, at least one byte goes out, so what is carried stays shorter than the
    // bound, as the room computation above requires.
    const std::size_t whole = log_piece_length(payload, frame_limit_, false);
    carried.assign(payload, whole);
    payload.resize(whole);
    // All of it starts a character: it goes out with the next frame of its stream.
    if (payload.empty()) continue;
    return std::optional<LogFrame>(
        LogFrame{static_cast<LogSource>(stream_type_), std::move(payload)});
  }
}

// Gives the stamp's length with its blank, 0 when no blank turns up within the searched part, or
// nothing while more bytes could still show one. The search stops at the frame's end, so a blank
// in the following frame is never taken for this one's.
std::optional<std::size_t> LogFrameSplitter::stamp_length() const {
  const std::size_t look = std::min(remaining_, kStampLimit);
  const std::string_view head =
      std::string_view(buffer_).substr(pos_, std::min(look, buffer_.size() - pos_));
  if (const auto blank = head.find(' '); blank != std::string_view::npos) return blank + 1;
  if (head.size() < look) return std::nullopt;
  return 0;
}

// Hands out one stream's leftover per call, lowest stream type first, so it has to be called until
// it gives nothing. It is meant for the end of the input, as the characters are released
// incomplete.
std::optional<LogFrame> LogFrameSplitter::take_carried() {
  for (std::size_t type = 0; type < carried_.size(); ++type) {
    if (carried_[type].empty()) continue;
    return LogFrame{static_cast<LogSource>(type), std::exchange(carried_[type], {})};
  }
  return std::nullopt;
}

std::string docker_host_endpoint(const char* docker_host, std::string_view default_socket) {
  if (docker_host) return docker_host;
  return "unix://" + std::string(default_socket);
}

std::size_t log_piece_length(std::string_view bytes, std::size_t limit, bool ended) {
  // Below the limit more bytes may still come, so an unfinished last character is held back unless
  // the input has ended.
  if (bytes.size() < limit) return ended ? bytes.size() : whole_characters(bytes);
  const std::size_t whole = whole_characters(bytes.substr(0, limit));
  // A limit shorter than the first character would give 0 and stall the caller, so the character
  // is cut instead: three bytes of one character under a limit of 2 yield 2. With a limit of at
  // least 1, a full piece always makes progress.
  return whole > 0 ? whole : limit;
}

// Whether the first bytes of a log answer without a content type say which framing it uses: a
// multiplexed head starts with a stream type from 0 to 3 and three zero bytes, so a first byte or
// zero byte that breaks that pattern says raw at once. Nothing while the bytes known fit a head and
// the answer goes on.
std::optional<bool> looks_multiplexed(std::string_view first_bytes, bool ended) {
  const auto* b = reinterpret_cast<const unsigned char*>(first_bytes.data());
  for (std::size_t i = 0; i < first_bytes.size() && i < 4; ++i) {
    if (i == 0 ? b[0] > LogFrameSplitter::kEngineError : b[i] != 0) return false;
  }
  if (first_bytes.size() >= 8) return true;
  // Fewer than eight bytes cannot hold a head, so an answer that ends here counts as raw.
  if (ended) return false;
  return std::nullopt;
}

// ---- the client ----

struct DockerClient::Impl {
  HttpsClient http;
  DockerClientOptions options;
  // Kept as the caller wrote it, before any rewriting into base_url.
  std::string endpoint;
  std::string base_url;  // "http://host:port" (for a socket, only the Host header's name)
  // Empty for an endpoint reached over TCP.
  std::string unix_socket;

  // The parts are joined without adding a slash, so the path has to begin with one. The query is
  // appended after a question mark, so a path used with params should not bring a query of its
  // own.
  std::string url(const std::string& path, const std::optional<QueryParams>& params) const {
    std::string out = base_url + options.version_prefix + path;
    if (params) {
      out += '?';
      out += form_encode(*params);
    }
    return out;
  }

  // GET `url` and its whole answer decoded as JSON.
  asio::awaitable<std::expected<json::Value, DockerClientError>> get_json(std::string url) const {
    // The URL is taken by value because the coroutine outlives the call expression: a reference
    // could dangle once it suspends.
    auto response = co_await send(std::move(url));
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto body = co_await response->read_to_end(options.body_limit);
    if (!body) co_return std::unexpected(DockerClientError::decode(body.error()));
    auto value = json::parse_record(*body, 512);
    if (!value) co_return std::unexpected(DockerClientError::json(std::move(value.error())));
    co_return std::move(*value);
  }

  // The request's head, or the client's error; a status other than success is read into its
  // error here.
  asio::awaitable<std::expected<HttpsResponse, DockerClientError>> send(std::string url) const {
    HttpsRequest request;
    request.url = std::move(url);
    request.unix_socket = unix_socket;
    auto response = co_await http.request(std::move(request));
    if (!response) {
      // A timeout gets its own kind so that callers can tell it apart; the other request failures
      // become Transport with the error as their source.
      if (response.error().kind() == HttpsClientErrorKind::Timeout) {
        co_return std::unexpected(DockerClientError::timeout());
      }
      co_return std::unexpected(DockerClientError::transport(response.error()));
    }
    const unsigned status = response->status();
    // On success the body is left unread, so the caller chooses between reading it whole and
    // streaming it.
    if (status >= 200 && status < 300) co_return std::move(*response);
    auto body = co_await response->read_to_end(options.body_limit);
    std::string message;
    // The status matters more than its text: if the body cannot be read, the error still goes out
    // with an empty message.
    if (body) {
      auto parsed = json::parse_last_wins(*body, 64);
      // The engine's errors are objects such as {"message":"No such container: web"}, of which
      // only the inner text is kept. A body of another shape is shown as it is.
      if (parsed && parsed->is_object() && parsed->contains("message") &&
          (*parsed)["message"].is_string()) {
        message = (*parsed)["message"].get<std::string>();
      } else {
        message = text::to_lossy_utf8(*body);
      }
    }
    co_return std::unexpected(DockerClientError::status(status, std::move(message)));
  }
};

namespace {

std::expected<DockerClient::Impl, DockerClientError> make_impl(std::string endpoint,
                                                               DockerClientOptions options) {
  auto connector = HttpsConnector::without_roots();
  if (!connector) return std::unexpected(DockerClientError::transport(connector.error()));
  // The braces guarantee evaluation from left to right, so options.timeout is read before options
  // is moved away. With parentheses that order would not be assured. The two empty members are
  // filled in by connect().
  DockerClient::Impl impl{
      HttpsClient(*connector, options.timeout), std::move(options), std::move(endpoint), {}, {}};
  return impl;
}

}  // namespace

std::expected<DockerClient, DockerClientError> DockerClient::connect(std::string_view endpoint,
                                                                     DockerClientOptions options) {
  // Pieces of no bytes would never end a frame.
  if (options.frame_limit == 0) {
    return std::unexpected(DockerClientError::invalid_option("frame_limit must be at least 1"));
  }
  const std::string shown(endpoint);
  if (endpoint.starts_with("unix://")) {
    std::string path(endpoint.substr(7));
    struct stat st{};
    if (path.empty()) return std::unexpected(DockerClientError::socket_not_found(path));
    // stat follows symbolic links, so a link to a socket is accepted. This only checks the path at
    // this moment; no connection is opened here.
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(DockerClientError::socket_not_found(
          path, std::error_code(errno, std::generic_category())));
    }
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(DockerClientError::not_a_socket(path));
    auto impl = make_impl(shown, std::move(options));
    if (!impl) return std::unexpected(impl.error());
    impl->base_url = "http://localhost";
    impl->unix_socket = std::move(path);
    return DockerClient(std::make_shared<const Impl>(std::move(*impl)));
  }
  for (const std::string_view scheme : {"tcp://", "http://"}) {
    if (!endpoint.starts_with(scheme)) continue;
    std::string_view rest = endpoint.substr(scheme.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    std::string base = "http://" + std::string(rest);
    // The result is a view into base, so base may change only after the last use of parsed, which
    // is the test for a port further down.
    auto parsed = boost::urls::parse_uri(base);
    // The order matters: parsed may be dereferenced only once the second test has passed. The
    // first fault found is the one reported, and the port is judged last.
    const char* fault = rest.empty()                      ? "it names no host"
                        : !parsed                         ? "it is not a host and a port"
                        : parsed->host().empty()          ? "it names no host"
                        : parsed->has_userinfo()          ? "it has user information"
                        : !parsed->encoded_path().empty() ? "it has a path"
                        : parsed->has_query()             ? "it has a query"
                        : parsed->has_fragment()          ? "it has a fragment"
                        : parsed->has_port()              ? port_fault(parsed->port())
                                                          : nullptr;
    if (fault) return std::unexpected(DockerClientError::malformed_endpoint(shown, fault));
    if (!is_loopback_host(*parsed)) {
      return std::unexpected(DockerClientError::plain_http_not_loopback(shown));
    }
    // The engine's customary port when none is given.
    if (!parsed->has_port()) base += ":2375";
    auto impl = make_impl(shown, std::move(options));
    if (!impl) return std::unexpected(impl.error());
    impl->base_url = std::move(base);
    return DockerClient(std::make_shared<const Impl>(std::move(*impl)));
  }
  // An empty endpoint also lands here, since it begins with none of the schemes.
  return std::unexpected(DockerClientError::unsupported_scheme(shown));
}

std::expected<DockerClient, DockerClientError> DockerClient::from_env(
    std::string_view default_socket, DockerClientOptions options) {
  // Set is set, even to nothing: an empty value is an endpoint, and it is refused as one.
  return connect(docker_host_endpoint(std::getenv("DOCKER_HOST"), default_socket),
                 std::move(options));
}

DockerClient::DockerClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
DockerClient::DockerClient(DockerClient&&) noexcept = default;
DockerClient& DockerClient::operator=(DockerClient&&) noexcept = default;
DockerClient::~DockerClient() = default;

// This reference and the next point into the shared Impl. A moved-from client holds no Impl, so
// neither method may be called on it.
const DockerClientOptions& DockerClient::options() const { return impl_->options; }
const std::string& DockerClient::endpoint() const { return impl_->endpoint; }

asio::awaitable<std::expected<json::Value, DockerClientError>> DockerClient::get_json(
    std::string path, std::optional<QueryParams> params) const {
  // Keeps the Impl alive in the coroutine's frame, so the client may go away while the request
  // waits. An asio awaitable starts only when it is awaited, so the client has to live until then.
  auto impl = impl_;
  co_return co_await impl->get_json(impl->url(path, params));
}

// ---- streams ----

template <typename Item>
struct DockerStream<Item>::Impl {
  virtual ~Impl() = default;
  // An empty optional means the stream is over. An error is an item and does not by itself say
  // that nothing follows.
  virtual asio::awaitable<std::optional<Result>> next() = 0;
};

template <typename Item>
DockerStream<Item>::DockerStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
template <typename Item>
DockerStream<Item>::DockerStream(DockerStream&&) noexcept = default;
template <typename Item>
DockerStream<Item>& DockerStream<Item>::operator=(DockerStream&&) noexcept = default;
template <typename Item>
DockerStream<Item>::~DockerStream() = default;

template <typename Item>
asio::awaitable<std::optional<typename DockerStream<Item>::Result>> DockerStream<Item>::next() {
  // The awaitable works on the Impl's own state, so the stream has to outlive it, and a second
  // pull must wait until the first has finished.
  return impl_->next();
}

// The member templates are defined in this source file, so each item type used elsewhere has to be
// instantiated here, after those definitions.
template class DockerStream<json::Value>;
template class DockerStream<LogFrame>;

namespace {

// What both streams share: the request sent at the first pull, then the body piece by piece.
template <typename Item>
class StreamBase : public DockerStream<Item>::Impl {
 public:
  using Result = typename DockerStream<Item>::Result;

  StreamBase(std::shared_ptr<const DockerClient::Impl> client, std::string url)
      : client_(std::move(client)), url_(std::move(url)) {}

 protected:
  // A response is held only while Streaming. Finished is final: nothing sets the state back, so an
  // ended stream does not send its request again.
  enum class State { Idle, Streaming, Finished };

  // Sends the request when it has not been sent; an error ends the stream.
  asio::awaitable<std::optional<DockerClientError>> start() {
    // Also returns at once when Finished. The caller then skips its loop and reports the end of
    // the stream.
    if (state_ != State::Idle) co_return std::nullopt;
    auto response = co_await client_->send(std::move(url_));
    if (!response) {
      // Set before the error goes out, so that the next pull gives the end and not a second
      // attempt with a URL that has been moved away.
      state_ = State::Finished;
      co_return std::move(response.error());
    }
    response_.emplace(std::move(*response));
    state_ = State::Streaming;
    co_return std::nullopt;
  }

  // The next body bytes; nothing at the end of the body; an error ends the stream.
  asio::awaitable<std::expected<std::optional<std::string>, DockerClientError>> more() {
    // Loops to read past parts that are neither data nor the end.
    while (true) {
      auto part = co_await response_->next();
      if (!part) {
        finish();
        co_return std::unexpected(DockerClientError::decode(part.error()));
      }
      if (part->kind == BodyPart::Kind::Data) co_return std::optional<std::string>(part->data);
      // The state stays Streaming here: the caller still has to look at what its splitter holds
      // before it finishes.
      if (part->kind == BodyPart::Kind::End) co_return std::optional<std::string>();
    }
  }

  // Dropping the response leaves nothing to read from, so response() and more() must not be used
  // afterwards.
  void finish() {
    state_ = State::Finished;
    response_.reset();
  }

  const DockerClient::Impl& client() const { return *client_; }
  const HttpsResponse& response() const { return *response_; }

  State state_ = State::Idle;

 private:
  // Shared, so the options and the HTTP client last as long as the stream, even when the
  // DockerClient is gone.
  std::shared_ptr<const DockerClient::Impl> client_;
  std::string url_;
  std::optional<HttpsResponse> response_;
};

class JsonStreamImpl final : public StreamBase<json::Value> {
 public:
  // The pointer is copied into the base and not moved, because the base is built first and the
  // splitter's initializer still reads client afterwards.
  JsonStreamImpl(std::shared_ptr<const DockerClient::Impl> client, std::string url)
      : StreamBase(client, std::move(url)), splitter_(client->options.record_limit) {}

  asio::awaitable<std::optional<Result>> next() override {
    if (auto failed = co_await start()) co_return Result(std::unexpected(std::move(*failed)));
    while (state_ == State::Streaming) {
      // Values already buffered go out before more of the body is read, so one chunk with three
      // values serves three pulls.
      auto value = splitter_.next();
      if (!value) {
        // After an oversized value the splitter has no known boundary to resume from, so the
        // stream ends with this error.
        finish();
        co_return Result(std::unexpected(DockerClientError::json(value.error())));
      }
      if (*value) {
        auto parsed = json::parse_record(**value, 512);
        if (!parsed) {
          // The stream is not finished here: the value's bounds were found even though its content
          // is bad, so the next pull continues with the value after it.
          co_return Result(std::unexpected(DockerClientError::json(std::move(parsed.error()))));
        }
        co_return Result(std::move(*parsed));
      }
      auto bytes = co_await more();
      if (!bytes) co_return Result(std::unexpected(std::move(bytes.error())));
      if (!*bytes) {
        // An unfinished value becomes one last error; the pull after it reports the end.
        const bool partial = splitter_.has_partial();
        finish();
        if (partial) {
          co_return Result(
              std::unexpected(DockerClientError::decode("the answer ended inside a JSON value")));
        }
        break;
      }
      splitter_.feed(**bytes);
    }
    co_return std::nullopt;
  }

 private:
  JsonValueSplitter splitter_;
};

// Whether the engine reads the query's "timestamps" as true: its first value, blanks around it
// aside, unless that is empty, "0", "no", "false" or "none" in any case.
bool asks_timestamps(const QueryParams& params) {
  for (const auto& [key, value] : params) {
    if (key != "timestamps") continue;
    std::string_view word = value;
    while (!word.empty() && is_whitespace(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_whitespace(word.back())) word.remove_suffix(1);
    std::string lower;
    // The cast to unsigned char is needed, since tolower is undefined for negative values other
    // than EOF.
    for (char c : word)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return !(lower.empty() || lower == "0" || lower == "no" || lower == "false" || lower == "none");
  }
  return false;
}

class LogStreamImpl final : public StreamBase<LogFrame> {
 public:
  LogStreamImpl(std::shared_ptr<const DockerClient::Impl> client, std::string url,
                std::string tty_url, bool timestamped)
      : StreamBase(client, std::move(url)),
        tty_url_(std::move(tty_url)),
        splitter_(client->options.frame_limit, timestamped) {}

  asio::awaitable<std::optional<Result>> next() override {
    if (auto failed = co_await start()) co_return Result(std::unexpected(std::move(*failed)));
    if (state_ == State::Streaming && !typed_) {
      // The header is looked at once, on the first pull that has a response. With neither known
      // type, framing_ stays empty and the first bytes decide later.
      typed_ = true;
      if (auto type = response().header("Content-Type")) {
        if (type->starts_with(kMultiplexed)) framing_ = Framing::Multiplexed;
        if (type->starts_with(kRaw)) framing_ = Framing::Raw;
      }
    }
    // Each round first delivers what is already held, then handles the end of the body, and only
    // then reads on. Changing that order could lose buffered output or wait for bytes without
    // need.
    while (state_ == State::Streaming) {
      if (framing_ == Framing::Raw) {
        // Raw output goes out as it arrives, in pieces within the frame bound, less the start of
        // a character whose tail is still to come.
        const std::string_view pending = std::string_view(head_).substr(raw_at_);
        const std::size_t piece = log_piece_length(pending, client().options.frame_limit, ended_);
        if (piece > 0) {
          LogFrame frame{LogSource::Console, std::string(pending.substr(0, piece))};
          // Delivered bytes are only counted here and erased when the next chunk arrives, so a
          // large chunk cut into many pieces is not shifted for each one.
          raw_at_ += piece;
          co_return Result(std::move(frame));
        }
      }
      if (framing_ == Framing::Multiplexed) {
        // Bytes gathered while the framing was unknown go to the splitter before any later chunk,
        // which keeps the stream in order. After that head_ stays empty in this mode.
        if (!head_.empty()) splitter_.feed(std::exchange(head_, {}));
        auto frame = splitter_.next();
        if (!frame) {
          // The engine's own error is one item of the stream, which goes on after it.
          if (frame.error().kind() == DockerSplitErrorKind::EngineError) {
            co_return Result(std::unexpected(DockerClientError::engine(frame.error())));
          }
          // A broken head leaves no way to find the next one, so unlike an engine error this ends
          // the stream.
          finish();
          co_return Result(std::unexpected(DockerClientError::decode(frame.error())));
        }
        if (*frame) co_return Result(std::move(**frame));
      }
      if (ended_) {
        if (!framing_ && !head_.empty()) {
          // A short answer of unknown framing: raw text, unless it is a whole empty frame head.
          framing_ =
              looks_multiplexed(head_, true).value_or(false) ? Framing::Multiplexed : Framing::Raw;
          // Goes round again so that the branches above deliver head_ under the framing just
          // chosen.
          continue;
        }
        if (framing_ == Framing::Multiplexed) {
          // The state stays Streaming, so each further pull comes back here for the next stream's
          // leftover until none is left.
          if (auto carried = splitter_.take_carried()) co_return Result(std::move(*carried));
        }
        const bool partial = framing_ == Framing::Multiplexed && splitter_.has_partial();
        finish();
        if (partial) {
          co_return Result(
              std::unexpected(DockerClientError::decode("the answer ended inside a log frame")));
        }
        break;
      }
      auto bytes = co_await more();
      if (!bytes) co_return Result(std::unexpected(std::move(bytes.error())));
      if (!*bytes) {
        // Runs the loop once more with the flag set: bytes held back for the rest of a character
        // are now released.
        ended_ = true;
        continue;
      }
      if (framing_ == Framing::Multiplexed) {
        splitter_.feed(**bytes);
        continue;
      }
      // Removes the raw bytes already delivered and resets the mark in one step. While the framing
      // is unknown the mark is 0, so nothing is lost.
      head_.erase(0, std::exchange(raw_at_, 0));
      head_ += **bytes;
      if (!framing_) co_await decide_framing();
    }
    co_return std::nullopt;
  }

 private:
  enum class Framing { Multiplexed, Raw };

  // No content type said which framing: the first bytes tell, and while they fit a frame head,
  // whether the container has a terminal does (asked once; unknown, the bytes still decide).
  asio::awaitable<void> decide_framing() {
    // The bytes are asked first, so the extra request is made only when they leave the question
    // open.
    auto mux = looks_multiplexed(head_, false);
    if (!mux && !tty_asked_ && !tty_url_.empty()) {
      tty_asked_ = true;
      auto inspected = co_await client().get_json(std::move(tty_url_));
      if (inspected && inspected->is_object()) {
        const auto config = inspected->find("Config");
        if (config != inspected->end() && config->is_object()) {
          const auto tty = config->find("Tty");
          // A terminal means raw output, so Tty true gives false here. If the request fails or the
          // field is missing, mux stays empty and a later chunk decides.
          if (tty != config->end() && tty->is_boolean()) mux = !tty->get<bool>();
        }
      }
    }
    if (mux) framing_ = *mux ? Framing::Multiplexed : Framing::Raw;
  }

  std::string tty_url_;
  // Empty until known; once set, it is not changed again.
  std::optional<Framing> framing_;
  bool typed_ = false;
  bool tty_asked_ = false;
  // The body is over, though held bytes may still have to be delivered.
  bool ended_ = false;
  // Bytes read before the framing was known, then raw bytes, delivered up to `raw_at_`.
  std::string head_;
  std::size_t raw_at_ = 0;
  LogFrameSplitter splitter_;
};

}  // namespace

DockerJsonStream DockerClient::json_stream(std::string path,
                                           std::optional<QueryParams> params) const {
  // Nothing is sent yet. The URL is built now, so a failed request shows up at the first pull and
  // not here.
  return DockerJsonStream(std::make_unique<JsonStreamImpl>(impl_, impl_->url(path, params)));
}

DockerLogStream DockerClient::log_stream(std::string path, std::optional<QueryParams> params,
                                         std::string container_path) const {
  // An empty path switches the terminal question off, and the framing then rests on the header and
  // the bytes alone. Otherwise the path has to lead to a JSON object with the container's Config.
  std::string tty_url = container_path.empty() ? std::string() : impl_->url(container_path, {});
  // Taken from the same params as the request, so the splitter looks for stamps only when the
  // query asks for them.
  const bool timestamped = params && asks_timestamps(*params);
  return DockerLogStream(std::make_unique<LogStreamImpl>(impl_, impl_->url(path, params),
                                                         std::move(tty_url), timestamped));
}

}  // namespace common::clients
