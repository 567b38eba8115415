/*
 * Logs a user in from the command line by tying a visit to a URL to a web socket message through a
 * random code. login_with_code drives the steps in a fixed order: check both URLs, connect, send
 * the request, show the link, wait for one answer, store the identity. The other functions each
 * build or read one piece of that exchange and keep no state. The first failure ends the login and
 * comes back as a CommandsError.
 */
#include "cli/commands/login_code.hpp"

#include <qrencode.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/commands/commands.hpp"
#include "cli/core/pretty/pretty.hpp"
#include "cli/core/web_socket/web_socket.hpp"
#include "common/json/writer.hpp"
#include "common/random/random.hpp"
#include "common/sync/blocking.hpp"

namespace cli::commands {
namespace {

namespace asio = boost::asio;
using common::objects::whoami::WhoAmI;
using Outcome = std::expected<void, CommandsError>;

CommandsError bad_key(const char* key) {
  return CommandsError::of(CommandsError::Kind::InvalidJsonKey, key);
}

}  // namespace

std::string generate_code() {
  return common::random::random_string(kLoginCodeLength, common::random::kAlphabet62);
}

std::optional<std::string> login_url(const std::string& code_url, const std::string& code) {
  auto parsed = boost::urls::parse_uri(code_url);
  if (!parsed) return std::nullopt;
  // The parse result only points into code_url, so an owning copy is made before it is edited.
  boost::urls::url url(*parsed);
  url.remove_query();
  url.remove_fragment();
  // Scheme, host and port stay: with the code abc, a code URL ending in :8443/some/path?q=1#frag
  // becomes one ending in :8443/x/abc.
  url.set_path("/x/" + code);
  return std::string(url.buffer());
}

std::string login_request(const common::objects::host_info::HostInfo& info,
                          const std::string& code) {
  // An absent value is written as null rather than left out, so the object has the same keys on
  // hosts without a distro.
  auto optional = [](common::json::Writer& w, const char* key,
                     const std::optional<std::string>& v) {
    if (v)
      w.field(key, *v);
    else
      w.key(key).null();
  };
  common::json::Writer w;
  w.begin_object().field("arch", info.arch).field("code", code);
  // Keys appear in the order of these calls, so the two optional ones must be written here,
  // between code and hostname.
  optional(w, "distro", info.distro);
  optional(w, "distro_version", info.distro_version);
  w.field("hostname", info.hostname)
      .field("kernel_release", info.kernel_release)
      .field("kernel_version", info.kernel_version)
      .field("os", info.os)
      .field("package_build_id", info.package_build_id)
      .field("package_release", info.package_release)
      .field("package_version", info.package_version)
      .end_object();
  return w.take();
}

std::expected<WhoAmI, CommandsError> read_login_answer(const common::json::Value& answer) {
  WhoAmI whoami;
  if (!answer.is_object()) return std::unexpected(bad_key("owner_id"));
  // The order here decides which key an answer with several faults is blamed on; expires_in is
  // checked after all four.
  const std::pair<const char*, std::string*> texts[] = {{"owner_id", &whoami.owner_id},
                                                        {"host_id", &whoami.host_id},
                                                        {"access_token", &whoami.access_token},
                                                        {"refresh_token", &whoami.refresh_token}};
  for (const auto& [key, field] : texts) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::unexpected(bad_key(key));
    *field = it->get<std::string>();
  }
  auto it = answer.find("expires_in");
  // The sign is tested only on a number not held as unsigned, because 18446744073709551615 would
  // turn negative if read as a signed one. -1 and 3600.0 are refused, 0 is accepted.
  if (it == answer.end() || !(it->is_number_unsigned() || it->is_number_integer()) ||
      (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    return std::unexpected(bad_key("expires_in"));
  whoami.expires_in = it->get<std::uint64_t>();
  whoami.timestamp = WhoAmI::Clock::now();
  return whoami;
}

std::optional<std::vector<std::vector<bool>>> qr_matrix(const std::string& text) {
  // Version 0 lets the library pick the smallest size that fits. It returns null when the text is
  // too long, and the deleter frees the code on every way out.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return std::nullopt;
  const int n = code->width;
  std::vector<std::vector<bool>> rows(n, std::vector<bool>(n));
  // data holds one byte per module, row after row; only the lowest bit is the colour, so the
  // others are masked off.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) rows[y][x] = (code->data[y * n + x] & 1) != 0;
  return rows;
}

std::string login_url_text(const std::string& url) {
  const char* no_color = std::getenv("NO_COLOR");
  return login_url_text(url, no_color == nullptr || *no_color == '\0');
}

std::string login_url_text(const std::string& url, bool colours) {
  std::string out = "\n";
  if (auto rows = qr_matrix(url)) {
    // A quiet zone of two light modules on every side. Two module rows share one text line: the
    // cell's background is the upper module and a lower half block in the foreground draws the
    // lower one, so modules come out square and both colours are set explicitly (a terminal's own
    // light or dark theme cannot invert the code).
    constexpr int kQuiet = 2;
    constexpr int kDark = 0;
    constexpr int kLight = 15;
    const int n = static_cast<int>(rows->size());
    const int side = n + 2 * kQuiet;
    // Takes coordinates that include the quiet zone; whatever falls outside the code is light, so
    // the zone needs no drawing of its own.
    auto dark = [&](int y, int x) {
      const int my = y - kQuiet;
      const int mx = x - kQuiet;
      return my >= 0 && my < n && mx >= 0 && mx < n && (*rows)[my][mx];
    };
    // QR sides are odd, so the last line has an upper row only and its lower half is light: 25
    // modules give side 29 and 15 lines, the last at y = 28.
    for (int y = 0; y < side; y += 2) {
      for (int x = 0; x < side; ++x) {
        const bool upper = dark(y, x);
        const bool lower = y + 1 < side && dark(y + 1, x);
        const char* glyph = upper != lower ? "\u2584" : " ";
        if (colours) {
          out += "\x1b[48;5;" + std::to_string(upper ? kDark : kLight) + "m\x1b[38;5;" +
                 std::to_string(lower ? kDark : kLight) + "m" + glyph + "\x1b[0m";
        } else {
          out += glyph;
        }
      }
      out += "\n";
    }
  }
  out += "\nPlease login at: " + url + "\n\n";
  return out;
}

// The parameters are references held across suspensions, so the caller must keep them alive until
// the coroutine has finished.
asio::awaitable<Outcome> login_with_code(const core::daemon::DaemonClient& client,
                                         const std::string& ws_url, const std::string& code_url) {
  if (!boost::urls::parse_uri(ws_url))
    co_return std::unexpected(CommandsError::invalid_argument("ws_url"));
  const std::string code = generate_code();
  // Built before connecting, so that a bad code URL fails without a connection.
  auto url = login_url(code_url, code);
  if (!url) co_return std::unexpected(CommandsError::invalid_argument("code_url"));
  auto connection = co_await core::web_socket::WebSocketClient::connect(ws_url, "/whoami");
  if (!connection)
    co_return std::unexpected(CommandsError::of(CommandsError::Kind::GatewayConnectFailed, ws_url));
  auto info = co_await common::sync::blocking(
      [] { return common::objects::host_info::HostInfo::try_new(); });
  if (!info) co_return std::unexpected(CommandsError::of(CommandsError::Kind::HostInfoUnavailable));
  if (!co_await connection->send_text(login_request(*info, code)))
    co_return std::unexpected(CommandsError::of(CommandsError::Kind::GatewaySendFailed));
  // The link appears only after the request was sent, so a failed send never asks the user to log
  // in.
  std::cout << login_url_text(*url) << std::flush;

  std::expected<WhoAmI, CommandsError> whoami =
      std::unexpected(CommandsError::of(CommandsError::Kind::GatewayReceiveFailed));
  // Lives outside the block so that it outlasts the spinner, which is gone before the result is
  // judged and printed.
  core::daemon::Result stored;
  {
    core::pretty::Spinner spinner("Waiting for you to log in...");
    auto message = co_await connection->read();
    if (!message || !message->text)
      co_return std::unexpected(CommandsError::of(CommandsError::Kind::GatewayReceiveFailed));
    auto value = common::json::parse_last_wins(message->data);
    if (!value)
      co_return std::unexpected(CommandsError::of(CommandsError::Kind::GatewayReceiveFailed));
    whoami = read_login_answer(*value);
    if (!whoami) co_return std::unexpected(std::move(whoami.error()));
    auto body = whoami->to_json();
    if (!body)
      co_return std::unexpected(CommandsError::io_failed("the identity's time is invalid"));
    stored = co_await client.set_whoami(std::move(*body));
  }
  // The daemon must have taken the identity before the login counts.
  auto r = answered(std::move(stored));
  if (!r) {
    // Only a refusal by the daemon gets the added context; other failures pass through as they
    // are.
    if (r.error().kind() != CommandsError::Kind::DaemonRefused)
      co_return std::unexpected(std::move(r.error()));
    co_return std::unexpected(
        std::move(r.error()).with_context("The daemon did not take the new identity."));
  }
  std::cout << "\n\nSuccessfully logged in.\n\n" << std::flush;
  co_return Outcome{};
}

}  // namespace cli::commands
