// Records per second from a BPF ring buffer through decoding and the bus to the gateway link: the
// web-socket publisher encodes each event and writes it as a frame to a local peer that reads and
// counts frames; beside it the same path ending at a bus subscriber that only counts (the ring
// buffer benchmark's figure), each the best of five rounds over a ring filled with the 320-byte
// records of that benchmark, the rounds of the two paths taken in turn. One worker thread carries
// the daemon's side in both. The figure counts every event: the publisher's queue holds a whole
// ring, and a round in which the peer misses one fails the benchmark. Then the same rounds with
// the daemon's queue, where a ring drained faster than the link writes loses its oldest events;
// their share goes to standard error. Standard error also gets each round's rate with the worker
// thread's CPU time per event, its wait for a CPU, its sleeps and its preemptions, which tell a
// busy machine's disturbance from the paths' own cost. Then the cost of joining a fragmented
// message: one message of 250 and one of 500 fragments (of 264 KiB each, as a gateway might cut
// them) sent by a local peer and read by a web-socket connection as the subscriber's is, each
// beside the same bytes in one frame; the figure is the worker thread's CPU time, the least of
// three rounds, and the time per byte of 500 fragments over that of 250. Needs root. One summary
// line on stdout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ring.hpp"
#include "bench/support/ws_peer.hpp"
#include "common/clients/api_client.hpp"
#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/transponder/web_socket/connection.hpp"
#include "daemon/core/transponder/web_socket/publisher.hpp"
#include "daemon/core/whoami/handle.hpp"
#include "daemon/core/whoami/manager.hpp"

namespace {

using boost::asio::awaitable;
using namespace zelkd::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

class Counter : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return std::size_t{1} << 24; }
  std::string subscriber_id() const override { return "bench_counter"; }
  std::vector<message_bus::MessageKind> message_kinds() const override {
    return {message_bus::MessageKind::BpfReceiverEndpointEvent};
  }
  awaitable<message_bus::MessageBusAck> handle_message(message_bus::Message message) override {
    (void)message.take_envelope();
    if (++count_ == expected_) done_.notify_one();
    co_return message_bus::MessageBusAck::Ok;
  }
  void expect(std::uint64_t n) {
    count_ = 0;
    expected_ = n;
  }
  awaitable<void> wait_done() { co_await done_.notified(); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::uint64_t expected_ = 0;
  common::sync::Notify done_;
};

// The gateway's end: counts the binary frames of all connections together.
class CountingPeer {
 public:
  int port() const { return peer_.port(); }
  std::uint64_t binary_frames() const { return frames_.load(); }

  // Waits until `target` binary frames have come in all told, or none has come for `stall`;
  // answers the count and sets `last` to when the last of them came (left as it was if none
  // came while waiting).
  std::uint64_t wait_for(std::uint64_t target, std::chrono::nanoseconds stall,
                         Clock::time_point& last) {
    std::unique_lock lock(wait_mutex_);
    target_ = target;
    std::uint64_t seen = binary_frames();
    while (seen < target) {
      arrived_.wait_for(lock, stall, [&] { return binary_frames() >= target; });
      const std::uint64_t now = binary_frames();
      if (now == seen) break;
      seen = now;
    }
    target_ = kNoTarget;
    if (last_ns_.load() != 0) {
      const auto at = Clock::time_point(Clock::duration(last_ns_.load()));
      if (at > last) last = at;
    }
    return binary_frames();
  }

 private:
  void count(std::span<const zelk_bench::WsFrame> frames) {
    std::uint64_t counted = 0;
    for (const auto& frame : frames) counted += frame.binary() ? 1 : 0;
    if (counted == 0) return;
    last_ns_.store(Clock::now().time_since_epoch().count());
    const std::uint64_t total = frames_.fetch_add(counted) + counted;
    if (total >= target_.load()) {
      std::lock_guard lock(wait_mutex_);
      arrived_.notify_all();
    }
  }

  static constexpr std::uint64_t kNoTarget = ~std::uint64_t{0};
  // A few of the publisher's writes: the peer, woken far less often, seldom takes the worker's
  // CPU from it (see LoopbackWsPeer).
  static constexpr std::size_t kReadChunk = 512 * 1024;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<Clock::rep> last_ns_{0};            // when the last binary frames came
  std::atomic<std::uint64_t> target_{kNoTarget};  // the count a waiter wants
  std::mutex wait_mutex_;
  std::condition_variable arrived_;
  // Last: its threads end before the counts they update.
  zelk_bench::LoopbackWsPeer peer_{"link",
                                   [this](const std::string&) {
                                     return [this](std::span<const zelk_bench::WsFrame> frames) {
                                       count(frames);
                                     };
                                   },
                                   kReadChunk};
};

// The gateway's end for the join: answers each connection's upgrade, then sends it one binary
// message of `fragments` fragments of kJoinFragment zero bytes (or the same bytes in one frame)
// once told to go, and reads nothing.
constexpr std::size_t kJoinFragment = 264 * 1024;

class MessageSender {
 public:
  MessageSender() {
    listen_fd_ = zelk_bench::listen_on_loopback("link", 4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~MessageSender() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // What the next connection gets.
  void next(std::size_t fragments, bool in_one_frame) {
    fragments_ = fragments;
    one_frame_ = in_one_frame;
  }
  // Lets the connection upgraded last have its message.
  void go() { go_.release(); }

 private:
  static void put_head(std::vector<std::uint8_t>& out, int first, std::uint64_t length) {
    out.push_back(static_cast<std::uint8_t>(first));
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  static bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  void serve() {
    const std::vector<std::uint8_t> zeros(kJoinFragment);
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
      const std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      bool ok = send_all(fd, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
      go_.acquire();
      const std::size_t n = fragments_.load();
      const bool one = one_frame_.load();
      for (std::size_t i = 0; ok && i < n; ++i) {
        std::vector<std::uint8_t> frame_head;
        if (one && i == 0) put_head(frame_head, 0x82, std::uint64_t{kJoinFragment} * n);
        if (!one)
          put_head(frame_head, (i == 0 ? 0x02 : 0x00) | (i + 1 == n ? 0x80 : 0x00), kJoinFragment);
        ok = send_all(fd, frame_head.data(), frame_head.size()) &&
             send_all(fd, zeros.data(), zeros.size());
      }
      // The client drops the connection once it has the message.
      while (ok && ::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> fragments_{1};
  std::atomic<bool> one_frame_{true};
  std::binary_semaphore go_{0};
  std::thread thread_;
};

std::shared_ptr<whoami::WhoAmIManager> make_identity(common::sync::Runtime& rt,
                                                     common::sync::TaskManager& manager,
                                                     message_bus::MessageBus& bus,
                                                     const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "whoami");
  std::filesystem::permissions(home / "whoami", std::filesystem::perms::owner_all);
  auto config = std::make_shared<whoami::WhoAmIManagerConfig>();
  config->api_base_url = boost::urls::url("http://127.0.0.1:9/");
  config->directory = home / "whoami";
  auto connector = common::clients::HttpsConnector::create();
  auto api = common::clients::ApiClientBuilder()
                 .https_connector(std::move(*connector))
                 .api_base_url(config->api_base_url)
                 .build();
  auto handle = std::make_shared<whoami::WhoAmIHandle>(
      home / "whoami" / "whoami",
      bus.attach_publisher(std::string(whoami::kHandlePublisherId),
                           whoami::kHandlePublisherCapacity),
      std::move(*api));
  auto manager_ = std::make_shared<whoami::WhoAmIManager>(rt.executor(), manager.handle(),
                                                          std::move(config), std::move(handle));
  common::objects::whoami::WhoAmI w;
  w.owner_id = "bench-owner";
  w.host_id = "bench-host";
  w.access_token = "bench-token";
  w.refresh_token = "bench-refresh";
  w.expires_in = 86400;
  w.timestamp = common::objects::whoami::WhoAmI::Clock::now();
  if (!rt.block_on(manager_->set_whoami(w))) {
    std::fprintf(stderr, "cannot set the bench identity\n");
    std::exit(1);
  }
  return manager_;
}

}  // namespace

int main() {
  common::log::init(spdlog::level::warn);
  const auto b = zelk_bench::BenchRing::open("link");

  common::sync::Runtime rt(
      common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  common::sync::TaskManager manager(rt.executor(), 5s);
  auto bus = std::make_shared<message_bus::MessageBus>(rt.executor(), manager.handle(), 4096);
  common::sync::spawn(rt.executor(), message_bus::spawn_message_bus(manager.handle(), bus));
  const auto home =
      std::filesystem::temp_directory_path() / ("zelk-link-bench-" + std::to_string(::getpid()));
  auto identity = make_identity(rt, manager, *bus, home);
  auto path = std::make_unique<zelk_bench::RingToBus>(b, bus, "link");
  auto& h = path->handle();

  // What the runtime's one worker thread has used so far, read on that thread: its CPU time, the
  // times it slept and was preempted, and how long it waited, runnable, for a CPU
  // (/proc/thread-self/schedstat).
  struct WorkerUse {
    double ns = 0;
    double slept = 0;
    double preempted = 0;
    double waited_ns = 0;
  };
  auto worker_use = [&] {
    return rt.block_on([]() -> awaitable<WorkerUse> {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      rusage ru{};
      ::getrusage(RUSAGE_THREAD, &ru);
      unsigned long long ran = 0, waited = 0;
      if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
        if (std::fscanf(f, "%llu %llu", &ran, &waited) != 2) waited = 0;
        std::fclose(f);
      }
      co_return WorkerUse{static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec),
                          static_cast<double>(ru.ru_nvcsw), static_cast<double>(ru.ru_nivcsw),
                          static_cast<double>(waited)};
    }());
  };
  // A path's rounds: the best rate, and the worker's CPU time per record of its cheapest round
  // with that round's sleeps and preemptions per 1,000 records.
  struct PathFigures {
    double best = 0;
    double cpu = 0;
    double slept = 0;
    double preempted = 0;
    void add(double rate, const WorkerUse& used, std::uint64_t records) {
      best = std::max(best, rate);
      const double per = used.ns / static_cast<double>(records);
      if (cpu == 0 || per < cpu) {
        cpu = per;
        slept = 1000 * used.slept / static_cast<double>(records);
        preempted = 1000 * used.preempted / static_cast<double>(records);
      }
    }
  };

  // One round: fill the ring, drain it, and wait until `wait` says the records are through; adds
  // the rate `wait` measured and the worker's use to `figures`, and reports the round on standard
  // error.
  auto round = [&](const char* what, int i, auto&& arm, auto&& wait, PathFigures& figures) {
    const std::uint64_t n = b.fill();
    arm(n);
    const WorkerUse use0 = worker_use();
    const auto t0 = Clock::now();
    auto drain = common::sync::spawn(rt.executor(), h.run());
    const double rate = wait(n, t0);
    drain.abort();
    rt.block_on([](auto& d) -> awaitable<void> { (void)co_await d.join(); }(drain));
    const WorkerUse use1 = worker_use();
    const WorkerUse used{use1.ns - use0.ns, use1.slept - use0.slept,
                         use1.preempted - use0.preempted, use1.waited_ns - use0.waited_ns};
    std::fprintf(stderr,
                 "%s round %d: %.0f events/s; worker %.0f ns of CPU per event, %.1f ms waiting "
                 "for a CPU, %.0f sleeps, %.0f preemptions\n",
                 what, i, rate, used.ns / static_cast<double>(n), used.waited_ns / 1e6, used.slept,
                 used.preempted);
    figures.add(rate, used, n);
  };

  // The gateway's end, and the rounds through the link: a publisher with a queue of `queue`
  // events, connected once, attached to the bus for each round. A round's rate counts the frames
  // that arrived, up to the last of them.
  CountingPeer peer;
  std::uint64_t link_records = 0, link_arrived = 0;
  auto connected_publisher = [&](std::size_t queue) {
    auto publisher = std::make_shared<transponder::web_socket::WebSocketPublisher>(
        rt.executor(),
        boost::urls::url("ws://127.0.0.1:" + std::to_string(peer.port()) +
                         "/messages/hosts/publish"),
        identity, nullptr, transponder::web_socket::ConnectionOptions{},
        transponder::web_socket::LinkTimings{}, queue);
    if (auto connected = rt.block_on(publisher->connect());
        !connected || *connected != transponder::web_socket::LinkConnect::Connected) {
      zelk_bench::BenchRing::die("link", "cannot connect to the counting peer");
    }
    return publisher;
  };
  auto link_round =
      [&](const char* what, int i,
          const std::shared_ptr<transponder::web_socket::WebSocketPublisher>& publisher,
          PathFigures& figures) {
        rt.block_on(bus->attach_subscriber(publisher));
        const std::uint64_t before = peer.binary_frames();
        round(
            what, i, [](std::uint64_t) {},
            [&](std::uint64_t n, Clock::time_point t0) {
              // The last frame is the end of the round; a stall this long means the rest are lost.
              // The peer says when the last one came, so nothing here competes with the round for a
              // CPU.
              Clock::time_point last = t0;
              const std::uint64_t got = peer.wait_for(before + n, 2s, last) - before;
              link_records += n;
              link_arrived += got;
              if (got != n) {
                std::fprintf(stderr, "%s round %d: %llu of %llu records arrived\n", what, i,
                             static_cast<unsigned long long>(got),
                             static_cast<unsigned long long>(n));
              }
              return static_cast<double>(got) / std::chrono::duration<double>(last - t0).count();
            },
            figures);
        rt.block_on(bus->detach_subscriber(*publisher));
      };

  // Bus only and through the link with a queue for the whole ring, one round of each in turn, so
  // that what disturbs the machine for a while falls on both alike.
  auto counter = std::make_shared<Counter>();
  auto whole_ring = connected_publisher(std::size_t{1} << 24);
  PathFigures bus_only, all;
  for (int i = 0; i < kRounds; ++i) {
    rt.block_on(bus->attach_subscriber(counter));
    round(
        "bus-only", i, [&](std::uint64_t n) { counter->expect(n); },
        [&](std::uint64_t n, Clock::time_point t0) {
          rt.block_on(counter->wait_done());
          return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
        },
        bus_only);
    rt.block_on(bus->detach_subscriber(*counter));
    link_round("link (queue for the whole ring)", i, whole_ring, all);
  }
  if (link_arrived != link_records) {
    std::fprintf(stderr, "link bench: the peer got %llu of %llu events\n",
                 static_cast<unsigned long long>(link_arrived),
                 static_cast<unsigned long long>(link_records));
    return 1;
  }
  whole_ring.reset();

  // The daemon's queue drops the oldest events of a ring drained faster than the link writes.
  link_records = link_arrived = 0;
  auto daemons = connected_publisher(transponder::web_socket::WebSocketPublisher::kQueueSize);
  PathFigures daemon;
  for (int i = 0; i < kRounds; ++i) link_round("link (the daemon's queue)", i, daemons, daemon);
  daemons.reset();
  std::fprintf(
      stderr,
      "with the daemon's queue (%zu events): %.1f %% of the ring's records dropped, best "
      "%.0f events/s arrived\n",
      transponder::web_socket::WebSocketPublisher::kQueueSize,
      100.0 * static_cast<double>(link_records - link_arrived) / static_cast<double>(link_records),
      daemon.best);

  std::fprintf(
      stderr,
      "worker CPU per event, least of %d rounds: bus-only %.0f ns; link %.0f ns (queue for "
      "the whole ring), %.0f ns (the daemon's queue)\n",
      kRounds, bus_only.cpu, all.cpu, daemon.cpu);
  std::fprintf(stderr,
               "worker sleeps and preemptions per 1,000 events in those rounds: bus-only %.1f and "
               "%.1f; link %.1f and %.1f (queue for the whole ring), %.1f and %.1f (the daemon's "
               "queue)\n",
               bus_only.slept, bus_only.preempted, all.slept, all.preempted, daemon.slept,
               daemon.preempted);

  // The join: the worker's CPU time to read one message of n fragments, and the same bytes in one
  // frame, the least of three rounds each, taken in turn.
  MessageSender sender;
  auto read_message = [&](std::size_t fragments, bool one_frame) {
    sender.next(fragments, one_frame);
    // Messages far past the link's own limit, so that the join's cost per byte shows.
    transponder::web_socket::WebSocketConnection connection(
        rt.executor(),
        boost::urls::url("ws://127.0.0.1:" + std::to_string(sender.port()) +
                         "/messages/hosts/subscribe"),
        transponder::web_socket::ConnectionOptions{.max_frame_payload = std::uint64_t{1} << 30,
                                                   .held_bytes = std::size_t{1} << 30});
    if (!rt.block_on(connection.connect("bench-token"))) {
      zelk_bench::BenchRing::die("link", "cannot connect to the message sender");
    }
    const WorkerUse before = worker_use();
    sender.go();
    auto payload = rt.block_on(connection.read_payload());
    const WorkerUse after = worker_use();
    if (!payload || payload->size() != fragments * kJoinFragment) {
      zelk_bench::BenchRing::die("link", "the fragmented message did not arrive whole");
    }
    connection.drop();
    return after.ns - before.ns;
  };
  struct JoinFigures {
    std::size_t fragments;
    double joined = 0;
    double one_frame = 0;
  };
  JoinFigures joins[] = {{250}, {500}};
  for (int i = 0; i < 3; ++i) {
    for (auto& j : joins) {
      const double joined = read_message(j.fragments, false);
      const double one_frame = read_message(j.fragments, true);
      j.joined = i == 0 ? joined : std::min(j.joined, joined);
      j.one_frame = i == 0 ? one_frame : std::min(j.one_frame, one_frame);
      std::fprintf(stderr, "join round %d: %zu fragments %.1f ms, in one frame %.1f ms\n", i,
                   j.fragments, joined / 1e6, one_frame / 1e6);
    }
  }
  const double per_byte_ratio = (joins[1].joined / static_cast<double>(joins[1].fragments)) /
                                (joins[0].joined / static_cast<double>(joins[0].fragments));

  path.reset();
  identity.reset();
  bus.reset();
  (void)rt.block_on(manager.wait());
  std::filesystem::remove_all(home);
  auto mib = [](std::size_t fragments) {
    return static_cast<double>(fragments * kJoinFragment) / (1024.0 * 1024.0);
  };
  std::printf(
      "link: %.0f events/s from the ring buffer to a local gateway; bus-only %.0f events/s; "
      "ratio %.2f; a message read in %zu fragments (%.1f MiB) %.1f ms of CPU, in one frame %.1f "
      "ms; in %zu fragments (%.1f MiB) %.1f ms, in one frame %.1f ms; %.2f times the time per "
      "byte at twice the fragments\n",
      all.best, bus_only.best, all.best / bus_only.best, joins[0].fragments,
      mib(joins[0].fragments), joins[0].joined / 1e6, joins[0].one_frame / 1e6, joins[1].fragments,
      mib(joins[1].fragments), joins[1].joined / 1e6, joins[1].one_frame / 1e6, per_byte_ratio);
  return 0;
}
