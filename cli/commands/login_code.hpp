#pragma once
// Login with a one-time code: the code goes to the gateway's login web socket with the host's
// description, the user opens the login URL (shown as text and as a QR code) carrying the same
// code, and the gateway answers with the host's new identity, which is handed to the daemon.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/error.hpp"
#include "cli/core/daemon/daemon_client.hpp"
#include "common/json/reader.hpp"
#include "common/objects/host_info/host_info.hpp"
#include "common/objects/whoami/whoami.hpp"

namespace cli::commands {

inline constexpr std::size_t kLoginCodeLength = 10;

// Ten characters drawn uniformly from the system's random source over the 62-character alphabet.
std::string generate_code();

// The code URL with its path replaced by "/x/<code>" and no query or fragment; none when the code
// URL is not an absolute URL.
std::optional<std::string> login_url(const std::string& code_url, const std::string& code);

// The one message sent to the gateway: the host description and the code, keys in byte order.
std::string login_request(const common::objects::host_info::HostInfo& info,
                          const std::string& code);

// The identity from the gateway's answer; fails naming the first missing or mistyped key.
std::expected<common::objects::whoami::WhoAmI, CommandsError> read_login_answer(
    const common::json::Value& answer);

// The QR code of `text` (error correction M) as rows of dark (true) and light modules, without a
// quiet zone; none when the text does not fit in a QR code.
std::optional<std::vector<std::vector<bool>>> qr_matrix(const std::string& text);

// A line feed, the QR code drawn with coloured half blocks, two module rows per line (left out
// when none can be made), a line feed, "Please login at: <url>", and one more empty line. Colours
// are left out when NO_COLOR is set to a text that is not empty.
std::string login_url_text(const std::string& url);
std::string login_url_text(const std::string& url, bool colours);

boost::asio::awaitable<std::expected<void, CommandsError>> login_with_code(
    const core::daemon::DaemonClient& client, const std::string& ws_url,
    const std::string& code_url);

}  // namespace cli::commands
