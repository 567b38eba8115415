/*
 * Periodically gathers the run statistics held by the BLOBs and publishes them on the message bus
 * as one event, for as long as somebody keeps asking for them. The builder checks the dependencies
 * and fills in defaults, init() attaches the publisher that exec() sends through, and destroy()
 * detaches it. Each exec() first compares the time since the last refresh() with the lifetime plus
 * the leeway, and ends the job once that is exceeded. The refresh time and the publisher are the
 * state these calls share, so init() has to run before an exec() that has something to publish.
 */
#include "daemon/core/stats/exporter.hpp"

#include <utility>

#include "common/log/logger.hpp"
#include "common/objects/wire/wire.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "pb_types/messages_v1.pb.h"

namespace zelkd::core::stats {

using boost::asio::awaitable;
using common::objects::blob::Blob;

namespace {

common::log::Logger exporter_logger() { return common::log::get(kExporterLogTarget); }

// "30s", "1.5s".
std::string seconds_text(common::sync::Duration d) {
  // Split into whole seconds and a nanosecond remainder: 1.05s gives 1 and 50'000'000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::string out = std::to_string(ns / 1'000'000'000);
  if (auto frac = ns % 1'000'000'000; frac != 0) {
    std::string digits = std::to_string(frac);
    // Leading zeros are lost in to_string, so they are put back up to nine digits: "50000000"
    // becomes "050000000", which trims to "05". Without this 1.05s would read "1.5s". The trimming
    // loop ends because a non-zero remainder has a non-zero digit.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace

namespace {
constexpr common::traits::ErrorRow<StatsExporterErrorKind> kExporterErrorRows[] = {
    {StatsExporterErrorKind::MissingPublisher, "MissingPublisher",
     "Stats exporter is missing its message bus publisher."},
    // The bus's only send failure is a closed channel.
    {StatsExporterErrorKind::Publisher, "Publisher",
     "Stats exporter's failed to publish a message to the message bus: channel closed"},
};
static_assert(common::traits::error_table_ok(kExporterErrorRows));

constexpr common::traits::ErrorRow<StatsExporterBuilderErrorKind> kBuilderErrorRows[] = {
    {StatsExporterBuilderErrorKind::MessageBus, "MessageBus",
     "Unable to build stats exporter: message bus missing."},
    {StatsExporterBuilderErrorKind::BlobsManager, "BlobsManager",
     "Unable to build stats exporter: BLOBs manager missing."},
};
static_assert(common::traits::error_table_ok(kBuilderErrorRows));
}  // namespace

// The argument only selects the overload by its type. The span stays valid because the table has
// static storage.
std::span<const common::traits::ErrorRow<StatsExporterErrorKind>> error_rows(
    StatsExporterErrorKind) {
  return kExporterErrorRows;
}

std::span<const common::traits::ErrorRow<StatsExporterBuilderErrorKind>> error_rows(
    StatsExporterBuilderErrorKind) {
  return kBuilderErrorRows;
}

// An empty clock falls back to the steady clock. refreshed_at_ is set by calling clock_, so clock_
// must stay declared before it in the class, as members are initialised in declaration order. The
// lifetime thus starts counting at construction, not at init().
StatsExporter::StatsExporter(std::shared_ptr<message_bus::MessageBus> bus,
                             std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                             common::sync::Duration lifetime, common::sync::Duration leeway,
                             common::sync::Duration period, SteadyClock clock)
    : bus_(std::move(bus)),
      blobs_manager_(std::move(blobs_manager)),
      clock_(clock ? std::move(clock)
                   : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      refreshed_at_(clock_()),
      lifetime_(lifetime),
      leeway_(leeway),
      period_(period) {}

awaitable<cron::JobResult> StatsExporter::init() {
  exporter_logger()->info("Attaching the stats exporter's message bus publisher.");
  publisher_ = bus_->attach_publisher(std::string(kExporterId), kPublisherCapacity);
  co_return cron::JobResult{};
}

awaitable<cron::JobResult> StatsExporter::destroy() {
  exporter_logger()->info("Detaching the stats exporter's message bus publisher.");
  // Cleared before the check, so a second destroy(), or one without an init(), finds null and
  // answers MissingPublisher.
  auto publisher = std::exchange(publisher_, nullptr);
  if (!publisher) {
    exporter_logger()->warn(
        "Failed to destroy the stats exporter. Its message bus publisher is missing.");
    co_return std::unexpected(
        std::make_unique<StatsExporterError>(StatsExporterError::Kind::MissingPublisher));
  }
  bus_->detach_publisher(publisher->id());
  co_return cron::JobResult{};
}

// Restarts the countdown and answers the lifetime without the leeway, so a caller that refreshes
// at the answered interval may be late by up to the leeway.
common::sync::Duration StatsExporter::refresh() {
  exporter_logger()->info("Refereshing stats exporter back to lifetime: {} with a leeway of: {}",
                          seconds_text(lifetime_), seconds_text(leeway_));
  refreshed_at_ = clock_();
  return lifetime_;
}

awaitable<std::vector<types::v1::ZelkStats>> StatsExporter::export_stats() {
  auto blobs = co_await blobs_manager_->list_blobs();
  std::vector<Blob> copies;
  copies.reserve(blobs.size());
  // Snapshots are taken first, so the statistics can be moved out below without emptying those of
  // the live BLOBs.
  for (const auto& blob : blobs) copies.push_back(co_await blob->snapshot());
  std::vector<types::v1::ZelkStats> out;
  for (auto& copy : copies) {
    types::v1::ZelkStats stats;
    for (auto& [id, prog] : copy.progs) {
      if (prog.stats)
        (*stats.mutable_prog_stats())[id] = common::objects::wire::to_wire(std::move(*prog.stats));
    }
    for (auto& [id, map] : copy.maps) {
      if (map.stats)
        (*stats.mutable_map_stats())[id] = common::objects::wire::to_wire(std::move(*map.stats));
    }
    // A BLOB without any statistics gets no entry, so the result can be empty even when BLOBs
    // exist.
    if (stats.prog_stats().empty() && stats.map_stats().empty()) continue;
    stats.set_zelk_id(copy.id);
    out.push_back(std::move(stats));
  }
  co_return out;
}

awaitable<cron::Verdict> StatsExporter::exec() {
  exporter_logger()->debug("Stats exporter is now running.");
  // Strictly greater: with 10s and 1.5s the job still runs at exactly 11.5s and is killed after
  // that.
  if (clock_() - refreshed_at_ > lifetime_ + leeway_) {
    exporter_logger()->info("The stats exporter has expired and will be killed.");
    co_return cron::Verdict::Kill;
  }
  auto stats = co_await export_stats();
  // Nothing to send ends the run before the publisher is looked at, so a missing publisher kills
  // the job only once there are statistics.
  if (stats.empty()) co_return cron::Verdict::Continue;
  std::optional<StatsExporterError> error;
  if (!publisher_) {
    exporter_logger()->warn(
        "Not publishing stats exporter event to the message bus. Publisher is not found.");
    error.emplace(StatsExporterError::Kind::MissingPublisher);
  } else {
    messages::v1::StatsExportEvent event;
    for (auto& s : stats) *event.add_zelk_stats() = std::move(s);
    auto message = message_bus::Message::stats_exporter_event(
        common::protocol::envelope_builder(std::move(event)));
    if (auto sent = co_await publisher_->publish(std::move(message)); !sent)
      error.emplace(StatsExporterError::Kind::Publisher);
  }
  // Either failure ends the job instead of being retried next period.
  if (error) {
    exporter_logger()->error("Failed to export stats. Received error: {}", error->display());
    co_return cron::Verdict::Kill;
  }
  co_return cron::Verdict::Continue;
}

// The setters work on an expiring builder and return it by value, so calls must be chained or
// their result kept; the builder called on is left moved-from.
StatsExporterBuilder StatsExporterBuilder::message_bus(
    std::shared_ptr<message_bus::MessageBus> bus) && {
  bus_ = std::move(bus);
  return std::move(*this);
}

StatsExporterBuilder StatsExporterBuilder::blobs_manager(
    std::shared_ptr<blobs::manager::BlobsManager> manager) && {
  blobs_manager_ = std::move(manager);
  return std::move(*this);
}

StatsExporterBuilder StatsExporterBuilder::lifetime(common::sync::Duration lifetime) && {
  lifetime_ = lifetime;
  return std::move(*this);
}

StatsExporterBuilder StatsExporterBuilder::leeway(common::sync::Duration leeway) && {
  leeway_ = leeway;
  return std::move(*this);
}

StatsExporterBuilder StatsExporterBuilder::period(common::sync::Duration period) && {
  period_ = period;
  return std::move(*this);
}

StatsExporterBuilder StatsExporterBuilder::clock(SteadyClock clock) && {
  clock_ = std::move(clock);
  return std::move(*this);
}

std::expected<std::unique_ptr<StatsExporter>, StatsExporterBuilderError>
StatsExporterBuilder::build() && {
  using K = StatsExporterBuilderError::Kind;
  // With both dependencies missing, the message bus is the one reported.
  if (!bus_) return std::unexpected(StatsExporterBuilderError(K::MessageBus));
  if (!blobs_manager_) return std::unexpected(StatsExporterBuilderError(K::BlobsManager));
  using namespace std::chrono_literals;
  // Unset durations get their defaults here, while an unset clock is passed on empty for the
  // constructor to replace.
  return std::make_unique<StatsExporter>(
      std::move(bus_), std::move(blobs_manager_), lifetime_.value_or(10s), leeway_.value_or(1500ms),
      period_.value_or(StatsExporter::kDefaultPeriod), std::move(clock_));
}

}  // namespace zelkd::core::stats
