/*
 * Runs the one subcommand held in `Args` and turns its outcome into the exit status of the
 * process. `run_main` loads the configuration, builds the daemon client from the resulting sockets
 * and hands both to `exec_command`, which picks the function for the subcommand. A daemon call
 * made here goes through `waiting` for the spinner and `answered` for the status check; `list` and
 * `get` then parse the body, read it into typed objects and print those. Failures travel back as
 * `CommandsError` values and are printed in one place, at the end of `run_main`.
 */
#include "cli/commands/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/commands/identity.hpp"
#include "cli/commands/install.hpp"
#include "cli/commands/trace.hpp"
#include "cli/core/pretty/pretty.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/objects/blob/blob.hpp"
#include "common/objects/config/config.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/timer.hpp"
#include "zelk/build_info.hpp"

namespace cli::commands {
namespace {

namespace asio = boost::asio;
using core::daemon::DaemonClient;
using core::daemon::HttpWrapperError;
using core::daemon::Response;
using core::daemon::Result;
using Outcome = std::expected<void, CommandsError>;

// The client reads the daemon's answers to the letter: a Void or Bool type with keys of its own is
// refused, as it cannot have come from a daemon that speaks the same schema.
constexpr auto kStrictSchema = common::objects::schema::ExtraKeys::Refuse;

void framed(const std::string& line) { std::cout << "\n" << line << "\n\n" << std::flush; }

// Every daemon call shows the spinner while it waits.
asio::awaitable<Result> waiting(asio::awaitable<Result> call) {
  // A local of this coroutine, so it is destroyed before the caller resumes and prints its result.
  // An awaitable coroutine does not start until it is awaited, so the spinner is already there
  // when the call begins.
  core::pretty::Spinner spinner("Waiting for the daemon...");
  co_return co_await std::move(call);
}

// The body parsed the way the client reads every answer: a repeated key keeps its last value.
std::expected<common::json::Value, CommandsError> parse_answer(const Response& response) {
  auto value = common::json::parse_last_wins(response.body);
  if (!value) {
    return std::unexpected(
        CommandsError::daemon_answer_unreadable("not JSON (" + value.error().display() + ")"));
  }
  return std::move(*value);
}

// The body of the answer is not looked at: any 2xx status counts as Ok.
asio::awaitable<Outcome> status(const DaemonClient& client) {
  auto r = answered(co_await waiting(client.status()));
  if (!r) co_return std::unexpected(std::move(r.error()));
  framed("Status: Ok.");
  co_return Outcome{};
}

asio::awaitable<Outcome> add(const DaemonClient& client, const Add& cmd) {
  // A relative path means something only in this process's working directory, so the daemon is
  // sent the absolute one: `pkg` given in `/srv` goes out as `/srv/pkg`, with symbolic links
  // resolved. `canonical` requires the path to exist, so a mistyped one fails here, before any
  // request is made.
  auto resolve = [blob_desc = cmd.blob_desc]() -> std::expected<std::string, std::string> {
    std::error_code ec;
    auto path = std::filesystem::canonical(blob_desc, ec);
    if (ec) return std::unexpected(blob_desc + ": " + ec.message());
    return path.string();
  };
  // The lookup touches the file system, so it is handed to `blocking` and not run directly in the
  // coroutine.
  auto desc = co_await common::sync::blocking(resolve);
  if (!desc) co_return std::unexpected(CommandsError::invalid_argument("blob_desc", desc.error()));
  auto options =
      common::objects::blob::AddBlobOptionsBuilder().cascade_delete(cmd.cascade_delete).build();
  auto r = answered(co_await waiting(client.add(*desc, options)));
  if (!r) {
    // Only a refusal concerns the BLOB itself and gets the extra line naming it. An unreachable
    // daemon or an unreadable answer is passed on unchanged.
    if (r.error().kind() != CommandsError::Kind::DaemonRefused)
      co_return std::unexpected(std::move(r.error()));
    co_return std::unexpected(
        std::move(r.error()).with_context("Failed to add BLOB described by: " + *desc));
  }
  framed("Status: Ok.");
  co_return Outcome{};
}

asio::awaitable<Outcome> list(const DaemonClient& client) {
  auto r = answered(co_await waiting(client.list()));
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto value = parse_answer(*r);
  if (!value) co_return std::unexpected(std::move(value.error()));
  // The body can be valid JSON and still not be a list of BLOBs, so this check has its own
  // message, apart from the one `parse_answer` gives.
  auto blobs = common::objects::blob::read_blobs(*value, kStrictSchema);
  if (!blobs) {
    co_return std::unexpected(CommandsError::daemon_answer_unreadable(
        "not a list of BLOBs (" + blobs.error().display() + ")"));
  }
  std::cout << core::pretty::blobs_table(*blobs, core::pretty::colour_enabled(STDOUT_FILENO))
            << std::flush;
  co_return Outcome{};
}

// Unlike `add`, this puts its context line on every failure of the call, the parsing and the typed
// read. The exception is a `null` body in a successful answer, which means that no BLOB has this
// key and is tested before the typed read.
asio::awaitable<Outcome> get(const DaemonClient& client, const std::string& key) {
  const std::string failed = "Failed to get the BLOB using key: " + key;
  auto r = answered(co_await waiting(client.get(key)));
  if (!r) co_return std::unexpected(std::move(r.error()).with_context(failed));
  auto value = parse_answer(*r);
  if (!value) co_return std::unexpected(std::move(value.error()).with_context(failed));
  // The same framed line as every failure, and like them it ends the client with status 1.
  if (value->is_null()) co_return std::unexpected(CommandsError::blob_not_found(key));
  auto blob = common::objects::blob::read_blob(*value, kStrictSchema);
  if (!blob) {
    co_return std::unexpected(
        CommandsError::daemon_answer_unreadable("not a BLOB (" + blob.error().display() + ")")
            .with_context(failed));
  }
  common::json::Writer w;
  // What is printed is the typed BLOB written out again, not the daemon's own text. Writing can
  // fail even after a good read, so the result is checked before the writer's text is taken.
  if (!write_json(w, *blob)) {
    co_return std::unexpected(
        CommandsError::daemon_answer_unreadable("the BLOB holds a path that is not UTF-8")
            .with_context(failed));
  }
  // Re-read into a value whose members are kept sorted by key.
  std::cout << core::pretty::json_object(nlohmann::json::parse(w.take())) << std::flush;
  co_return Outcome{};
}

// For subcommands whose success has nothing to show: start, stop, restart and remove end with
// status 0 and print no result.
asio::awaitable<Outcome> silent(asio::awaitable<Result> call) {
  auto r = answered(co_await waiting(std::move(call)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Outcome{};
}

// Answers from constants built into the client, so it works with no daemon running and needs no
// awaiting.
Outcome version() {
  std::cout << "\nProfile: " << zelk::build_info::kProfile << "\nID: " << zelk::build_info::kBuildId
            << "\nVersion: v" << zelk::build_info::kVersion
            << "\nRelease: " << zelk::build_info::kRelease << "\n\n"
            << std::flush;
  return {};
}

// Copies the kernel's trace pipe to standard output until it ends or the user interrupts.
asio::awaitable<Outcome> trace() {
  auto opened = co_await common::sync::blocking([] { return open_trace_pipe(kTracePipes); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The descriptor belongs to `opened`, which stays alive in the coroutine's frame for as long as
  // the loop runs.
  const int fd = opened->get();
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // No data at the moment, not an end. Sleeping on the timer for 100 ms lets other work run in
    // the meantime and limits an idle pipe to about ten reads a second.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await common::sync::sleep(std::chrono::milliseconds(100));
      continue;
    }
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return std::unexpected(CommandsError::io_failed(std::strerror(errno)));
    if (n == 0) co_return Outcome{};
    std::size_t done = 0;
    // A write may take less than it was offered, for instance 1000 of 4096 bytes; the next pass
    // then offers the remaining 3096 from offset 1000. The buffer is not read into again until all
    // of it has gone out.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w =
          ::write(STDOUT_FILENO, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) co_return std::unexpected(CommandsError::io_failed(std::strerror(errno)));
      // A write that takes nothing would leave `done` where it is and repeat this loop without
      // end, so it is reported as a failure.
      if (w == 0)
        co_return std::unexpected(CommandsError::io_failed("failed to write whole buffer"));
      done += static_cast<std::size_t>(w);
    }
  }
}

std::string command_name(const Commands& command) {
  // Looked up by the variant's index, so the order must be that of the alternatives in `Commands`:
  // `Login` has index 12 and finds "login". `at` throws on an index outside the table instead of
  // reading past it.
  static constexpr std::array<const char*, 14> kNames = {
      "status",  "add",     "remove", "list",    "get",   "start", "stop",
      "restart", "version", "whoami", "install", "trace", "login", "logout"};
  return kNames.at(command.index());
}

}  // namespace

std::expected<Response, CommandsError> answered(Result result) {
  if (!result) {
    // A failed connection is kept apart from other transport errors because it names the socket
    // that was tried and, as its own kind of error, can carry its own exit status.
    if (result.error().kind() == HttpWrapperError::Kind::Connect)
      return std::unexpected(CommandsError::daemon_unreachable(result.error().socket().string()));
    return std::unexpected(CommandsError::daemon_answer_unreadable(result.error().display()));
  }
  if (result->success()) return std::move(*result);
  auto error = error_answer(*result);
  return std::unexpected(
      CommandsError::daemon_refused(std::move(error.code), std::move(error.message)));
}

ErrorAnswer error_answer(const Response& response) {
  // The status is the starting value and stays unless the body supplies something better, so a 502
  // with an HTML page is reported as "HTTP 502" with no message.
  ErrorAnswer out{.code = "HTTP " + std::to_string(response.status), .message = {}};
  if (auto body = common::json::parse_last_wins(response.body); body && body->is_object()) {
    // Each member is taken on its own and only if it is a string: {"code":"STATE"} gives that code
    // with an empty message, and a numeric code leaves "HTTP ..." in place.
    if (auto c = body->find("code"); c != body->end() && c->is_string())
      out.code = c->get<std::string>();
    if (auto m = body->find("message"); m != body->end() && m->is_string())
      out.message = m->get<std::string>();
  }
  return out;
}

// `args` is held by reference across every suspension, so the caller must keep it alive until this
// finishes; `run_main` does so by awaiting it with `args` in its own frame.
asio::awaitable<Outcome> exec_command(DaemonClient client, const Args& args) {
  // Options without a subcommand are a valid command line and end in success with nothing run.
  if (!args.command) co_return Outcome{};
  const Commands& command = *args.command;
  if (std::holds_alternative<Status>(command)) co_return co_await status(client);
  if (const auto* c = std::get_if<Add>(&command)) co_return co_await add(client, *c);
  if (std::holds_alternative<List>(command)) co_return co_await list(client);
  if (const auto* c = std::get_if<Get>(&command)) co_return co_await get(client, c->blob_id);
  if (const auto* c = std::get_if<Start>(&command))
    co_return co_await silent(client.start(c->blob_id));
  if (const auto* c = std::get_if<Stop>(&command)) {
    co_return co_await silent(
        client.stop(c->blob_id, common::objects::blob::StopBlobOptions{c->idempotent}));
  }
  if (const auto* c = std::get_if<Restart>(&command))
    co_return co_await silent(client.restart(c->blob_id));
  if (const auto* c = std::get_if<Remove>(&command))
    co_return co_await silent(client.remove(c->blob_id));
  if (std::holds_alternative<Version>(command)) co_return version();
  if (std::holds_alternative<Trace>(command)) co_return co_await trace();
  if (std::holds_alternative<Whoami>(command)) co_return co_await whoami(client);
  if (const auto* c = std::get_if<Login>(&command))
    co_return co_await login(client, args.api_url, args.ws_url, args.code_url, c->key);
  if (const auto* c = std::get_if<Install>(&command)) {
    InstallSettings settings;
    // Read after `map_config` has run, so an index named in the configuration file wins over the
    // command line.
    settings.install.index_dir = args.package_index;
    co_return co_await install(client, args.api_url, c->query, std::move(settings));
  }
  if (const auto* c = std::get_if<Logout>(&command))
    co_return co_await logout(client, args.api_url, c->delete_host);
  // Every present alternative has a branch above. This is reached only if one is added to
  // `Commands` without one, and `command_name` then needs its entry too.
  co_return std::unexpected(
      CommandsError::of(CommandsError::Kind::NotAvailable, command_name(command)));
}

asio::awaitable<int> run_main(Args args) {
  // The file is read even with --no-map-config, which only stops its values from being applied; a
  // file that cannot be loaded is still warned about. Such a failure does not end the run, which
  // goes on with the command line's values.
  auto config = co_await common::objects::config::Config::try_from_path(args.config);
  if (!config) {
    // No file at the default path is how a host without one runs: nothing to warn about.
    if (args.config_named || !config.error().file_missing()) {
      std::cerr << "Warning: Failed to load configuration from path: " << args.config << "\n"
                << std::flush;
    }
  } else if (!args.no_map_config) {
    args.map_config(*config);
  }
  // Built only now because the mapping above may have replaced both socket paths.
  DaemonClient client(args.socket, args.user_socket);
  auto outcome = co_await exec_command(std::move(client), args);
  if (outcome) co_return 0;
  std::cout << "\n";
  // Errors go to standard output like the results, so that is the descriptor the colour choice is
  // made for.
  for (const auto& line : outcome.error().lines(core::pretty::colour_enabled(STDOUT_FILENO)))
    std::cout << line << "\n";
  std::cout << "\n" << std::flush;
  co_return outcome.error().exit_status();
}

}  // namespace cli::commands
