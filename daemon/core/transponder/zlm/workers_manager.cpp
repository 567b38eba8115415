/*
 * Takes install requests through to running workers and reports on them. A request that passes the
 * ticket check and finds a free place becomes a worker and is filed as Pending. The worker's later
 * statuses come back over the message bus, are filed in the tray and then published as events;
 * clock ticks come the same way and age the tray. A plain mutex guards the live tickets, and two
 * coroutine locks guard the publisher and the tray. Filing works without start, but relaying needs
 * the publisher that start attaches.
 */
#include "daemon/core/transponder/zlm/workers_manager.hpp"

#include <set>
#include <vector>

#include "common/log/logger.hpp"
#include "common/objects/wire/wire.hpp"
#include "common/protocol/value_conversions.hpp"
#include "common/sync/task.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::transponder::zlm {

namespace {

using common::objects::install_zelk::InstallZelkState;
using common::objects::install_zelk::InstallZelkStatus;
using message_bus::Message;
using message_bus::MessageBusAck;
using message_bus::MessageKind;

// The refusal text in spawn_installer spells this number out, so the two change together.
constexpr std::size_t kMaxTicketLength = 64;
constexpr std::string_view kServiceLogTarget = "zelkd::core::transponder::zlm::service";

std::shared_ptr<spdlog::logger> manager_logger() { return common::log::get(kManagerLogTarget); }

}  // namespace

std::expected<messages::v1::InstallZelkStatusEvent, common::protocol::TypeConversionError>
install_zelk_status_event(message_bus::ZlmInstallerWorkerStatusUpdate update) {
  auto status = common::objects::wire::to_wire(std::move(update.status));
  // A status with no wire form ends here, before any event is built.
  if (!status) return std::unexpected(std::move(status.error()));
  messages::v1::InstallZelkStatusEvent event;
  event.set_ticket(std::move(update.ticket));
  *event.mutable_status() = std::move(*status);
  return event;
}

bool is_valid_ticket(std::string_view ticket) {
  if (ticket.empty() || ticket.size() > kMaxTicketLength) return false;
  for (char c : ticket) {
    // Plain ASCII ranges keep the locale out of it: an embedded NUL or a byte of a multi-byte
    // character is refused like any other.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// stop rebuilds the id from the ticket alone to find the worker to kill, so this must stay the id
// the worker is registered under. Ticket "abc" gives "zlm_installer_worker_abc".
std::string installer_worker_id(std::string_view ticket) {
  return std::string(kPublisherPrefix) + "_" + std::string(ticket);
}

boost::asio::awaitable<bool> ZlmWorkersManagerClock::tick(std::uint64_t value) {
  auto guard = co_await mutex_.lock();
  // Saturates instead of wrapping: with 10 elapsed and a tick of UINT64_MAX, a plain sum would
  // come out as 9 and lose the period.
  elapsed_ms_ = elapsed_ms_ > UINT64_MAX - value ? UINT64_MAX : elapsed_ms_ + value;
  if (elapsed_ms_ < period_ms_) co_return false;
  // Starting from 0 means one long tick counts as one period: 200,000 ms against 60,000 gives a
  // single true, not three.
  elapsed_ms_ = 0;
  co_return true;
}

boost::asio::awaitable<void> ZlmWorkersManagerClock::reset() {
  auto guard = co_await mutex_.lock();
  elapsed_ms_ = 0;
}

constexpr common::traits::ErrorRow<ZlmWorkersManagerErrorKind> kWorkersManagerRows[] = {
    {ZlmWorkersManagerErrorKind::SpawnInstaller, "SpawnInstaller",
     "Failed to spawn ZLM installer worker with ticket: `{}`"},
};
static_assert(common::traits::error_table_ok(kWorkersManagerRows));
// The argument only picks the overload by its enum type; its value is not read.
std::span<const common::traits::ErrorRow<ZlmWorkersManagerErrorKind>> error_rows(
    ZlmWorkersManagerErrorKind) {
  return kWorkersManagerRows;
}

ZlmWorkersManager::ZlmWorkersManager(boost::urls::url api_base_url,
                                     std::shared_ptr<message_bus::MessageBus> bus,
                                     AccessTokenSource access_token,
                                     std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                                     std::shared_ptr<core::workers::WorkersManager> workers_manager,
                                     ZlmInstallerSettings settings, std::size_t max_installers)
    : api_base_url_(std::move(api_base_url)),
      bus_(std::move(bus)),
      access_token_(std::move(access_token)),
      blobs_manager_(std::move(blobs_manager)),
      workers_manager_(std::move(workers_manager)),
      settings_(std::move(settings)),
      max_installers_(max_installers) {
  // Every installer of the daemon takes its turn through the one gate.
  if (!settings_.gate) settings_.gate = std::make_shared<common::zlm::InstallGate>();
}

// Each kind listed here has its branch in handle_message; one added without a branch would end in
// the warning and Drop there.
std::vector<MessageKind> ZlmWorkersManager::message_kinds() const {
  return {MessageKind::ClockTick, MessageKind::ZlmInstallerWorkerStatusUpdate};
}

// Success means the worker was spawned and filed, not that the install worked: that outcome
// arrives later as a status.
boost::asio::awaitable<std::expected<void, ZlmWorkersManagerError>>
ZlmWorkersManager::spawn_installer(std::string query, std::string ticket) {
  using Answer = std::expected<void, ZlmWorkersManagerError>;
  if (!is_valid_ticket(ticket)) {
    manager_logger()->warn(
        "Refused to spawn a ZLM installer worker: the ticket is not 1 to 64 characters "
        "of letters, digits, '_' and '-'.");
    co_return Answer(std::unexpect, ZlmWorkersManagerError(std::move(ticket)));
  }
  // A multiset iterator stays valid while other entries come and go, so the release below erases
  // exactly this entry, even when a repeated request has the same ticket in twice.
  std::multiset<std::string>::iterator entry;
  {
    // Counting and inserting under one lock keeps two requests from both taking the last place.
    // With a bound of 2 and two entries, the third request sees 2 >= 2 and is refused.
    std::lock_guard lock(installers_->mu);
    if (installers_->tickets.size() >= max_installers_) {
      manager_logger()->warn(
          "Refused to spawn a ZLM installer worker: {} installs are already queued or running.",
          max_installers_);
      co_return Answer(std::unexpect, ZlmWorkersManagerError(std::move(ticket)));
    }
    entry = installers_->tickets.insert(ticket);
  }
  // The entry goes when the worker goes, however it ends (or if it is never made or spawned).
  std::shared_ptr<const void> place(nullptr, [installers = installers_, entry](const void*) {
    // A shared_ptr given a deleter runs it even for a null pointer, once the last copy goes. It
    // captures the shared set and not the manager, so a worker may outlive the manager.
    std::lock_guard lock(installers->mu);
    installers->tickets.erase(entry);
  });
  ZlmInstallerWorker worker(std::move(query), ticket, api_base_url_, bus_, blobs_manager_,
                            access_token_, settings_);
  // Must come before the worker is moved into its box: from here the place lives as long as the
  // worker does.
  worker.keep(std::move(place));
  manager_logger()->info("Spawning ZLM installer worker with ticket: {}", ticket);
  // The tray is held across the spawn, so the worker's first status cannot be filed before its
  // Pending, and a refused spawn files nothing over a running install of the same ticket.
  auto tray = co_await tray_lock_.write();
  auto spawned =
      co_await workers_manager_->spawn_worker(core::workers::box_worker(std::move(worker)));
  if (!spawned) {
    manager_logger()->error(
        "Failed to spawn ZLM installer worker with ticket: {}. Received error: {}.", ticket,
        spawned.error().display());
    co_return Answer(std::unexpect, ZlmWorkersManagerError(std::move(ticket)));
  }
  // Replaces what an earlier, finished install left under the same ticket, so a reused ticket
  // starts again from Pending.
  ice_tray_.insert(ticket, std::make_shared<const InstallZelkStatus>(InstallZelkState::Pending{}));
  manager_logger()->info("Placed spawned ZLM installer worker inside the ice tray with ticket: {}.",
                         ticket);
  co_return Answer{};
}

boost::asio::awaitable<std::optional<SharedStatus>> ZlmWorkersManager::get_installer_status(
    std::string ticket) {
  // A write lock although this only asks: a lookup also pushes the entry back from melting, for
  // example from -3 to -5.
  auto tray = co_await tray_lock_.write();
  co_return ice_tray_.lookup(ticket);
}

boost::asio::awaitable<void> ZlmWorkersManager::start() {
  manager_logger()->info("Starting the ZLM workers manager.");
  {
    // The publisher is in place before the subscriber is attached, so the first status delivered
    // can already be relayed.
    auto slot = co_await publisher_lock_.write();
    publisher_ = bus_->attach_publisher(std::string(kSubscriberId), kQueueSize);
  }
  // shared_from_this requires that a shared_ptr already owns the manager.
  co_await bus_->attach_subscriber(shared_from_this());
}

boost::asio::awaitable<void> ZlmWorkersManager::stop() {
  manager_logger()->info("Stopping the ZLM workers manager.");
  {
    // Lock order is publisher, then tray. Code that holds the tray lock must not ask for the
    // publisher's, or it could deadlock with this.
    auto slot = co_await publisher_lock_.write();
    publisher_.reset();
    bus_->detach_publisher(kSubscriberId);
    auto tray = co_await tray_lock_.write();
    // Every install in the tray, finished or not, and every one still queued or running, whose
    // ticket may have melted out of the tray.
    std::set<std::string> tickets;
    // The set merges both sources, so a ticket found in the tray and among the live ones is killed
    // once.
    for (auto& ticket : ice_tray_.keys()) tickets.insert(std::move(ticket));
    {
      // Released before the first kill is awaited: a dying worker takes this mutex to give its
      // place back, and a std::mutex must not be held while a coroutine may resume on another
      // thread.
      std::lock_guard lock(installers_->mu);
      tickets.insert(installers_->tickets.begin(), installers_->tickets.end());
    }
    std::vector<common::sync::JoinHandle<void>> kills;
    auto executor = co_await boost::asio::this_coro::executor;
    for (const auto& ticket : tickets) {
      // Captures nothing and takes its arguments by value, so they live in the coroutine's frame;
      // captures would die with the lambda at the end of each pass, while the kill still runs.
      auto kill = [](std::shared_ptr<core::workers::WorkersManager> workers,
                     std::string ticket) -> boost::asio::awaitable<void> {
        auto killed = co_await workers->kill_worker(installer_worker_id(ticket));
        if (!killed) {
          manager_logger()->warn("Failed to gracefully kill ZLM worker: {}. Received error: {}",
                                 ticket, killed.error().display());
        }
      };
      kills.push_back(common::sync::spawn(executor, kill(workers_manager_, ticket)));
    }
    // All kills are spawned before the first join, so they overlap. Failures were logged inside
    // the kill, so the result is dropped.
    for (auto& k : kills) (void)co_await k.join();
    co_await melt_clock_.reset();
    ice_tray_.clear();
  }
  // Done with both locks released, so a handler waiting for either can go on.
  co_await bus_->detach_subscriber(kSubscriberId);
}

boost::asio::awaitable<MessageBusAck> ZlmWorkersManager::handle_message(Message message) {
  if (auto millis = message.clock_tick_millis()) {
    if (co_await melt_clock_.tick(*millis)) {
      auto tray = co_await tray_lock_.write();
      // A fresh entry starts at -15 and each melt adds one, so it goes on the fifteenth, after
      // about fifteen minutes of ticks with no update or lookup.
      for (const auto& ticket : ice_tray_.melt(1))
        manager_logger()->info(
            "ZLM worker with ticket: {} has melted and was removed from the ice tray.", ticket);
    }
    co_return MessageBusAck::Ok;
  }
  if (const auto* update = message.status_update()) {
    // The ack stays Ok even when the relay fails; that failure is only logged.
    co_await handle_status_update(*update);
    co_return MessageBusAck::Ok;
  }
  manager_logger()->warn(
      "The ZLM workers manager received a message with no associated handler: {}",
      message.debug_string());
  co_return MessageBusAck::Drop;
}

boost::asio::awaitable<void> ZlmWorkersManager::handle_status_update(
    message_bus::ZlmInstallerWorkerStatusUpdate update) {
  // Copied because the update is moved into the event below, while later log lines still name the
  // ticket.
  const std::string ticket = update.ticket;
  {
    // Filed before relaying, so status requests see the new state even if the relay fails. The
    // scope drops the tray lock before the publisher lock is taken, as stop's order demands.
    auto tray = co_await tray_lock_.write();
    ice_tray_.insert(ticket, std::make_shared<const InstallZelkStatus>(update.status));
  }
  // Held through the publish, so stop cannot reset the publisher in the middle of it.
  auto slot = co_await publisher_lock_.read();
  if (!publisher_) {
    manager_logger()->warn(
        "ZLM worker with ticket: {} sent a status update that will not be relayed "
        "because the ZLM workers manager's message bus publisher is not attached.",
        ticket);
    co_return;
  }
  auto event = install_zelk_status_event(std::move(update));
  if (!event) {
    manager_logger()->warn(
        "ZLM worker with ticket: {} sent a status update that will not be relayed "
        "because it cannot be converted to a protocol type. Received error: {}",
        ticket, event.error().display());
    co_return;
  }
  auto sent = co_await publisher_->publish(
      Message::install_zelk_status_event(common::protocol::envelope_builder(std::move(*event))));
  if (!sent) {
    manager_logger()->warn(
        "ZLM worker with ticket: {} sent a status update that failed to be relayed. The "
        "ZLM workers manager failed to publish to the message bus. Received error: "
        "channel closed",
        ticket);
  }
}

boost::asio::awaitable<void> ZlmService::start() {
  common::log::get(kServiceLogTarget)->info("Starting the ZLM service.");
  co_await manager_->start();
}

boost::asio::awaitable<void> ZlmService::stop() {
  common::log::get(kServiceLogTarget)->info("Stopping the ZLM service.");
  co_await manager_->stop();
}

boost::asio::awaitable<std::expected<void, ZlmWorkersManagerError>> ZlmService::install(
    std::string query, std::string ticket) {
  // The query is copied, not moved, because the error line below still prints it.
  auto spawned = co_await manager_->spawn_installer(query, std::move(ticket));
  if (spawned) co_return spawned;
  // The query and a refused ticket come from the gateway: shown escaped.
  common::log::get(kServiceLogTarget)
      ->error("Failed to spawn a ZLM installer worker for query: {}. Received error: {}",
              common::text::escape_control_characters(query),
              common::text::escape_control_characters(spawned.error().display()));
  co_return spawned;
}

boost::asio::awaitable<std::optional<SharedStatus>> ZlmService::install_status(std::string ticket) {
  // Empty for a ticket that was never filed or has left the tray.
  co_return co_await manager_->get_installer_status(std::move(ticket));
}

}  // namespace zelkd::core::transponder::zlm
