// Records per second from a BPF ring buffer through decoding and the bus to the gateway link: the
// web-socket publisher encodes each event and writes it as a frame to a local peer that reads and
// counts frames; beside it the same path ending at a bus subscriber that only counts (the ring
// buffer benchmark's figure), each the best of three rounds over a ring filled with the 320-byte
// records of that benchmark. One worker thread carries the daemon's side in both. Needs root.
// One summary line on stdout.

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clients/api_client.hpp"
#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/blobs/scheduler/bpf/bind/bind.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/message_bus_events.hpp"
#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/transponder/web_socket/publisher.hpp"
#include "daemon/core/whoami/handle.hpp"
#include "daemon/core/whoami/manager.hpp"

namespace {

using boost::asio::awaitable;
using namespace zelkd::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bpfns = zelkd::core::blobs::scheduler::bpf;

constexpr int kRounds = 3;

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

// A plain-ws peer on loopback: answers the upgrade, then reads frames and counts the binary ones.
class CountingPeer {
 public:
  CountingPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  std::uint64_t binary_frames() const { return frames_.load(std::memory_order_acquire); }

 private:
  void serve() {
    conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
    if (conn_fd_ < 0) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(conn_fd_, &c, 1) == 1) head += c;
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    if (::write(conn_fd_, answer.data(), answer.size()) < 0) return;
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(conn_fd_, buf.data() + have, buf.size() - have);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      for (;;) {
        if (have - pos < 2) break;
        const std::uint8_t* p = buf.data() + pos;
        std::uint64_t len = p[1] & 0x7f;
        std::size_t hl = 2;
        if (len == 126) {
          if (have - pos < 4) break;
          len = (p[2] << 8) | p[3];
          hl = 4;
        } else if (len == 127) {
          if (have - pos < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          hl = 10;
        }
        if (p[1] & 0x80) hl += 4;
        if (have - pos < hl + len) break;
        if ((p[0] & 0x0f) == 2) frames_.fetch_add(1, std::memory_order_release);
        pos += hl + len;
      }
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  }

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

struct Ring {
  struct bpf_object* obj = nullptr;
  int map_fd = -1;
  int prog_fd = -1;
  int bss_fd = -1;

  std::uint64_t produced() const {
    std::uint64_t v[2] = {0, 0};
    const std::uint32_t key = 0;
    bpf_map_lookup_elem(bss_fd, &key, v);
    return v[0];
  }
  std::uint64_t fill() const {
    const auto before = produced();
    LIBBPF_OPTS(bpf_test_run_opts, opts);
    if (bpf_prog_test_run_opts(prog_fd, &opts) != 0) {
      std::perror("BPF_PROG_TEST_RUN");
      std::exit(1);
    }
    return produced() - before;
  }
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
      bus.attach_publisher(std::string(whoami::kHandlePublisherId), whoami::kHandlePublisherCapacity),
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
  if (geteuid() != 0) {
    std::fprintf(stderr, "link bench needs root to load BPF programs\n");
    return 1;
  }
  Ring b;
  b.obj = bpf_object__open_file(ZELK_BENCH_RINGBUF_BPF, nullptr);
  if (b.obj == nullptr || bpf_object__load(b.obj) != 0) {
    std::fprintf(stderr, "cannot load %s\n", ZELK_BENCH_RINGBUF_BPF);
    return 1;
  }
  b.map_fd = bpf_map__fd(bpf_object__find_map_by_name(b.obj, "events"));
  b.prog_fd = bpf_program__fd(bpf_object__find_program_by_name(b.obj, "produce"));
  struct bpf_map* m = nullptr;
  bpf_object__for_each_map(m, b.obj) {
    if (std::string(bpf_map__name(m)).ends_with(".bss")) b.bss_fd = bpf_map__fd(m);
  }
  common::objects::blob::Binding binding{"events", common::objects::blob::BindingKind::RingBuf,
                                         toml::parse("btf_struct = 'event'")};
  auto tab = bpfns::bind::ring_buf_sym_tab(bpf_object__btf(b.obj), "events", binding);
  if (!tab) {
    std::fprintf(stderr, "bind: %s\n", tab.error().display().c_str());
    return 1;
  }
  auto sym_tab = std::make_shared<const common::objects::schema::SymTab>(std::move(*tab));

  common::sync::Runtime rt(
      common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  common::sync::TaskManager manager(rt.executor(), 5s);
  auto bus = std::make_shared<message_bus::MessageBus>(rt.executor(), manager.handle(), 4096);
  common::sync::spawn(rt.executor(), message_bus::spawn_message_bus(manager.handle(), bus));
  const auto home = std::filesystem::temp_directory_path() /
                    ("zelk-link-bench-" + std::to_string(::getpid()));
  auto identity = make_identity(rt, manager, *bus, home);

  auto blob = std::make_shared<bpfns::LockedBlob>(common::objects::blob::Blob{});
  blob->blob.id = "bench";
  bpfns::receiver::BpfReceiver receiver(blob,
                                        std::make_shared<bpfns::receiver::MessageBusEvents>(bus));
  receiver.start();
  auto endpoint = receiver.new_endpoint("bench", "events", 1, 1 << 20);
  auto handle = bpfns::BpfRingBufTaskHandle::try_new(b.map_fd, sym_tab, endpoint, {});
  if (!handle) {
    std::fprintf(stderr, "ring buffer: %s\n", handle.error().display().c_str());
    return 1;
  }
  auto& h = **handle;

  // One round: fill the ring, drain it, and wait until `done` says every record arrived.
  auto bus_round = [&](auto&& arm, auto&& wait) {
    const std::uint64_t n = b.fill();
    arm(n);
    const auto t0 = Clock::now();
    auto drain = common::sync::spawn(rt.executor(), h.run());
    wait(n);
    const double rate =
        static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
    drain.abort();
    rt.block_on([](auto& d) -> awaitable<void> { (void)co_await d.join(); }(drain));
    return rate;
  };

  // Bus only.
  auto counter = std::make_shared<Counter>();
  rt.block_on(bus->attach_subscriber(counter));
  double bus_best = 0;
  for (int i = 0; i < kRounds; ++i) {
    bus_best = std::max(bus_best, bus_round([&](std::uint64_t n) { counter->expect(n); },
                                        [&](std::uint64_t) { rt.block_on(counter->wait_done()); }));
  }
  rt.block_on(bus->detach_subscriber(*counter));

  // Through the link.
  CountingPeer peer;
  auto publisher = std::make_shared<transponder::web_socket::WebSocketPublisher>(
      rt.executor(),
      boost::urls::url("ws://127.0.0.1:" + std::to_string(peer.port()) + "/messages/hosts/publish"),
      identity, nullptr);
  if (auto connected = rt.block_on(publisher->connect());
      !connected || *connected != transponder::web_socket::LinkConnect::Connected) {
    std::fprintf(stderr, "cannot connect to the counting peer\n");
    return 1;
  }
  rt.block_on(bus->attach_subscriber(publisher));
  // The publisher's queue drops the oldest events when the link falls behind the ring, as the
  // daemon does; the rate counts the frames that arrived, up to the last of them.
  double link_best = 0;
  std::uint64_t dropped = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::uint64_t before = peer.binary_frames();
    const std::uint64_t n = b.fill();
    const auto t0 = Clock::now();
    auto drain = common::sync::spawn(rt.executor(), h.run());
    auto last = t0;
    std::uint64_t got = 0;
    while (got < n && Clock::now() - last < 500ms) {
      std::this_thread::sleep_for(50us);
      const std::uint64_t now_got = peer.binary_frames() - before;
      if (now_got != got) {
        got = now_got;
        last = Clock::now();
      }
    }
    drain.abort();
    rt.block_on([](auto& d) -> awaitable<void> { (void)co_await d.join(); }(drain));
    dropped += n - got;
    std::fprintf(stderr, "link round %d: %llu of %llu records arrived in %.3f s\n", i,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(n),
                 std::chrono::duration<double>(last - t0).count());
    link_best = std::max(link_best, static_cast<double>(got) /
                                        std::chrono::duration<double>(last - t0).count());
  }
  if (dropped != 0) {
    std::fprintf(stderr, "%llu records were dropped by the publisher's queue\n",
                 static_cast<unsigned long long>(dropped));
  }
  rt.block_on(bus->detach_subscriber(*publisher));
  publisher.reset();
  receiver.stop();
  identity.reset();
  bus.reset();
  (void)rt.block_on(manager.wait());
  bpf_object__close(b.obj);
  std::filesystem::remove_all(home);
  std::printf("link: %.0f events/s from the ring buffer to a local gateway; bus-only %.0f events/s; "
              "ratio %.2f\n",
              link_best, bus_best, link_best / bus_best);
  return 0;
}
