/*
 * Runs the daemon from parsed arguments to shutdown. launch first settles the arguments (root
 * check, configuration file, URLs), then makes, checks and enters the home directory, and only
 * then starts the service task, so a refusal up to that point leaves no service running.
 * Afterwards it sleeps in SignalListener until a terminating signal arrives, drains the task
 * manager and removes the socket file. Failures are logged with their details where they occur and
 * returned as a bare LaunchError kind. File system work goes through common::sync::blocking.
 */
#include "daemon/init/launch.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/log/logger.hpp"
#include "common/objects/config/config.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/text/file.hpp"
#include "common/text/utf8.hpp"
#include "daemon/init/home_dir.hpp"
#include "daemon/init/service_task.hpp"
#include "daemon/init/splash.hpp"

namespace zelkd::init {
namespace {

namespace asio = boost::asio;

// launch's shutdown message states this time as a literal of its own, 15000 ms, so the two change
// together.
constexpr std::chrono::seconds kDrainTime{15};

common::log::Logger logger() { return common::log::get("zelkd::init::launch"); }

// Covers the same six signals that SignalListener registers; a signal added there needs a case
// here to be logged by name. The views point at string literals, so they stay valid.
std::string_view signal_name(int number) {
  switch (number) {
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "an unknown signal";
  }
}

// "ENOENT: No such file or directory".
std::string system_error_text(int error) {
  // Gives null for a number it does not know, hence the fallback name.
  const char* name = ::strerrorname_np(error);
  return std::string(name != nullptr ? name : "EUNKNOWN") + ": " + std::strerror(error);
}

// The six signals stay registered for launch's whole wait: were the listeners made anew for each
// wait, a signal arriving between two waits would meet its default action and end the process
// without a drain.
class SignalListener {
 public:
  explicit SignalListener(const asio::any_io_executor& executor) : signals_(executor) {}

  // Stops at the first signal that cannot be registered and answers false; launch then gives up.
  bool listen() {
    for (int number : {SIGUSR1, SIGUSR2, SIGQUIT, SIGTERM, SIGINT, SIGHUP}) {
      boost::system::error_code ec;
      // From here on the signal no longer has its default action: asio queues one that arrives
      // while no wait is pending, and the next wait gets it.
      signals_.add(number, ec);
      if (ec) return false;
    }
    return true;
  }

  // True for a terminating signal, false for SIGUSR1 or SIGUSR2.
  asio::awaitable<std::expected<bool, LaunchError>> wait() {
    // as_tuple delivers a failed wait as a value instead of an exception, so it can become a
    // LaunchError.
    auto [ec, number] = co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(LaunchError::Kind::FailedToCreateSignalHandler);
    logger()->info("The Process Received {}.", signal_name(number));
    co_return number != SIGUSR1&& number != SIGUSR2;
  }

 private:
  asio::signal_set signals_;
};

// Accepts only a full URI with a scheme and no fragment; "example/path" gives nothing. The parser
// answers a view into `text`, so the copy into a url is what lets the result outlive the argument
// string.
std::optional<boost::urls::url> parse_url(const std::string& text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

// Never ends the launch: whatever goes wrong with the file, the daemon goes on with the arguments
// it has. `args` is held by reference across the suspension, so the caller must keep it alive
// until this finishes, as launch does by awaiting it directly.
asio::awaitable<void> load_configuration(Args& args) {
  auto loaded = co_await common::objects::config::Config::try_from_path(args.config);
  if (!loaded) {
    // Only a file missing at the default path is normal. A path the user named, or a default file
    // that exists but does not load, gets a warning.
    if (!args.config_named && loaded.error().file_missing()) {
      logger()->debug("No configuration file at the default path: {}. Running on the options.",
                      args.config);
      co_return;
    }
    logger()->warn("Failed to load configuration from path: {}. Received error: {}", args.config,
                   loaded.error().display());
    co_return;
  }
  logger()->info("Successfully loaded configuration from path: {}", args.config);
  if (!args.no_map_config) {
    logger()->info("Mapping the configuration onto the launch arguments.");
    // Changes `args` in place, which is why launch parses URLs and reads the home path only after
    // this. With no_map_config the file is still loaded and reported, but has no effect on the
    // arguments.
    args.map_config(*loaded);
  }
}

// A service manager that waits for the daemon to be ready names its socket here.
std::string notify_socket_address() {
  // Unset and empty both come out as an empty string, which notify_ready treats as nobody to tell.
  const char* address = std::getenv("NOTIFY_SOCKET");
  return address != nullptr ? address : "";
}

// Moves several strings out of `args`, so fields such as home and key must not be read after the
// call; launch logs the home path before it. The socket path is copied instead.
ServiceStart start_record(Args& args, boost::urls::url api, boost::urls::url ws) {
  return ServiceStart{
      .home = std::move(args.home),
      .socket = args.socket,
      .user_socket = std::move(args.user_socket),
      .package_index = std::move(args.package_index),
      .package_read_deadline = std::chrono::milliseconds(args.package_read_deadline_ms),
      .key = std::move(args.key),
      .enable_stats = args.enable_stats,
      .disable_transponder = args.disable_transponder,
      .bpf_loader =
          {
              .bpf_fs = std::move(args.bpf_fs),
              .btf_custom_path = args.btf_custom_path
                                     ? std::optional<std::filesystem::path>(*args.btf_custom_path)
                                     : std::nullopt,
              .dump_sym_tab = args.dump_sym_tab,
              .dump_sym_tab_tree = args.dump_sym_tab_tree,
              .dump_hex = args.dump_hex,
              .dump_dyn_obj = args.dump_dyn_obj,
              .dump_dyn_obj_json = args.dump_dyn_obj_json,
              .dump_btf = args.dump_btf,
              .dump_bpf_obj = args.dump_bpf_obj,
              .debug = args.debug,
              .relaxed_maps = args.relaxed_maps,
          },
      .api_base_url = std::move(api),
      .ws_base_url = std::move(ws),
      .notify_socket = notify_socket_address(),
  };
}

}  // namespace

namespace {
using LK = LaunchErrorKind;
// Each row holds the kind, its variant name and the message for people. A new LaunchErrorKind
// needs a row here.
constexpr common::traits::ErrorRow<LK> kErrorRows[] = {
    {LK::NonRootUid, "NonRootUid", "Detected non-root UID."},
    {LK::InvalidApiBaseUrl, "InvalidApiBaseUrl", "Invalid API Base URL."},
    {LK::InvalidWebSocketBaseUrl, "InvalidWebSocketBaseUrl", "Invalid Web Socket Base URL."},
    {LK::UnableToCreateHomeDirectory, "UnableToCreateHomeDirectory",
     "Unable To Create Home Directory."},
    {LK::UnableToChangeWorkingDirectory, "UnableToChangeWorkingDirectory",
     "Unable To Change Working Directory."},
    {LK::UnsafeHomeDirectory, "UnsafeHomeDirectory", "Unsafe Home Directory."},
    {LK::UngracefulShutdown, "UngracefulShutdown", "Ungraceful Shutdown."},
    {LK::FailedToCreateSignalHandler, "FailedToCreateSignalHandler",
     "Failed To Create A Signal Handler."},
};
static_assert(common::traits::error_table_ok(kErrorRows));
}  // namespace

// The parameter's type only selects this overload and its value is ignored. The span refers to a
// static array, so it never dangles.
std::span<const common::traits::ErrorRow<LaunchErrorKind>> error_rows(LaunchErrorKind) {
  return kErrorRows;
}

// `args` is taken by value because the coroutine changes it and moves parts out of it. `pid` is
// only logged.
asio::awaitable<std::expected<void, LaunchError>> launch(Args args, pid_t pid) {
  auto log = logger();
  if (::getuid() != 0) {
    log->error("Terminating. Detected non-root UID.");
    co_return std::unexpected(LaunchError::Kind::NonRootUid);
  }

  if (!args.no_splash) {
    if (auto drawn = splash(); !drawn)
      log->warn("Failed to draw splash. Received error: {}",
                common::text::os_error_text(drawn.error()));
  }

  // The splash option was read before this, so the file comes too late to change it; the values
  // used below may come from it.
  co_await load_configuration(args);
  if (args.debug) log->debug("Debug mode enabled.");

  auto api = parse_url(args.api_base_url);
  if (!api) {
    log->error("Terminating. Invalid API Base URL: {}", args.api_base_url);
    co_return std::unexpected(LaunchError::Kind::InvalidApiBaseUrl);
  }
  auto ws = parse_url(args.ws_base_url);
  if (!ws) {
    log->error("Terminating. Invalid Web Socket Base URL: {}", args.ws_base_url);
    co_return std::unexpected(LaunchError::Kind::InvalidWebSocketBaseUrl);
  }

  // create_directories answers true only when it made the directory. For an existing one it
  // answers false without an error, so permissions is skipped and the old mode stays for open_home
  // to judge.
  auto make_home = [home = args.home] {
    std::error_code ec;
    // A home made now is root's alone whatever the umask; one that exists is checked below.
    if (std::filesystem::create_directories(home, ec) && !ec)
      std::filesystem::permissions(home, std::filesystem::perms::owner_all, ec);
    return ec;
  };
  if (const std::error_code ec = co_await common::sync::blocking(make_home)) {
    log->error("Terminating. Unable to create home directory. Received error: {}",
               common::text::os_error_text(ec));
    co_return std::unexpected(LaunchError::Kind::UnableToCreateHomeDirectory);
  }
  auto home = co_await common::sync::blocking([home = args.home] { return open_home(home); });
  if (!home) {
    log->error("Terminating. Refusing home directory {}: {}.", args.home, home.error());
    co_return std::unexpected(LaunchError::Kind::UnsafeHomeDirectory);
  }
  // Entered through the descriptor that was checked, not by its path again.
  if (::fchdir(home->get()) != 0) {
    log->error("Terminating. Unable to change working directory. Received error: {}",
               system_error_text(errno));
    co_return std::unexpected(LaunchError::Kind::UnableToChangeWorkingDirectory);
  }
  log->info("Process launched with assigned PID: {}", pid);
  log->info("Process working directory is now set to: {}", args.home);

  // Kept for the removal at the end, since the service task takes the start record.
  const std::string socket = args.socket;
  ServiceStart start = start_record(args, std::move(*api), std::move(*ws));

  const auto executor = co_await asio::this_coro::executor;
  // The service task gets a handle to this manager, while launch keeps the manager itself to wait
  // on during the drain.
  auto tasks = std::make_unique<common::sync::TaskManager>(executor, kDrainTime);
  common::sync::spawn(executor, service_task(std::move(start), tasks->handle()));

  SignalListener signals(executor);
  if (!signals.listen()) co_return std::unexpected(LaunchError::Kind::FailedToCreateSignalHandler);
  // SIGUSR1 followed by SIGTERM goes round twice: the first wait answers false and is only logged,
  // the second answers true and leaves the loop.
  for (;;) {
    auto terminating = co_await signals.wait();
    if (!terminating) co_return std::unexpected(terminating.error());
    if (*terminating) break;
  }

  log->info("The Process Caught A Terminating Signal: Shutting Down.");
  log->info("Shutting down: Please allow up to {} ms for all currently spawn tasks to drain.",
            15000);
  // The answer is kept rather than acted on at once, so that the socket file is removed even when
  // the drain ran out of time.
  const bool drained = co_await tasks->wait();

  auto remove_socket = [socket] { return remove_socket_file(socket); };
  // A failed removal makes the shutdown ungraceful even if every task drained. If both went wrong,
  // only this warning is logged.
  if (const std::error_code ec = co_await common::sync::blocking(remove_socket)) {
    log->warn("Failed to remove socket: {}. Received error: {}", socket,
              common::text::os_error_text(ec));
    co_return std::unexpected(LaunchError::Kind::UngracefulShutdown);
  }
  if (!drained) {
    log->warn("Some spawned tasks did not shutdown gracefully.");
    co_return std::unexpected(LaunchError::Kind::UngracefulShutdown);
  }
  log->info("All spawned tasks shutdown gracefully.");
  co_return std::expected<void, LaunchError>{};
}

}  // namespace zelkd::init
