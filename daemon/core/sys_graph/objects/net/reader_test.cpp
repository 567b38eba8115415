// The interface enumeration and the /proc/net/dev reader: address texts, the kernel tables as
// fixture texts, and whole enumerations inside a network namespace made for the test, compared
// with what the test configured there.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/objects/net/addr.hpp"
#include "daemon/core/sys_graph/objects/net/enumerator.hpp"
#include "daemon/core/sys_graph/objects/net/net_dev.hpp"
#include "daemon/core/sys_graph/objects/net/test_netns.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "tests/support/held_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::net {
namespace {

// How long a test waits for an answer or an event before it gives up: only a test that would
// otherwise hang ends there, never one that a loaded machine holds up for seconds.
constexpr auto kNetTestPatience = std::chrono::minutes(2);

// A text that does not parse is reported with its spelling but does not stop the test; the caller
// then goes on with whatever address was left, zeros by default.
Ipv6 v6(const char* text) {
  Ipv6 a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// The longest run of zero groups is shortened, and the first one when two are equally long:
// 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1, and 1:0:2:0:0:3:0:0 becomes 1:0:2::3:0:0. In
// 2001:db8:0:0:1:: the last three groups win over the earlier two. A single zero group stays "0".
// Only a mapped address shows a dotted tail, so ::c000:201 stays in hexadecimal.
TEST(AddressText, Ipv6Canonical) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff", "::ffff"},
      {"::c000:201", "::c000:201"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8::", "2001:db8::"},
      {"2001:0DB8:00AB::", "2001:db8:ab::"},
      {"2001:db8:0:0:1::", "2001:db8:0:0:1::"},
      {"fe80::1", "fe80::1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:255.255.255.255", "::ffff:255.255.255.255"},
      {"1:0:2:0:0:3:0:0", "1:0:2::3:0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6_text(v6(c.in)), c.want) << c.in;
}

// IPv4 octets carry no leading zeros, while MAC octets always take two lowercase digits: 2 becomes
// "02", 94 becomes "5e" and 171 becomes "ab".
TEST(AddressText, Ipv4AndMac) {
  EXPECT_EQ(ipv4_text({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(ipv4_text({192, 0, 2, 1}), "192.0.2.1");
  EXPECT_EQ(ipv4_text({255, 255, 255, 255}), "255.255.255.255");
  EXPECT_EQ(mac_text({2, 0, 94, 16, 0, 1}), "02:00:5e:10:00:01");
  EXPECT_EQ(mac_text({171, 0, 0, 0, 0, 0}), "ab:00:00:00:00:00");
}

TEST(PrefixOf, Cases) {
  const struct {
    std::array<std::uint8_t, 4> mask;
    std::optional<std::uint8_t> want;
  } cases[] = {
      {{255, 255, 255, 0}, 24},         {{0, 0, 0, 0}, 0},
      {{255, 255, 255, 255}, 32},       {{255, 255, 255, 192}, 26},
      {{255, 0, 255, 0}, std::nullopt}, {{128, 0, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix_of(c.mask.data(), 4), c.want);
}

// The ARP text holds a repeated address, an octet that is not hexadecimal, a hardware address that
// is a word, and a line with too few columns, beside ordinary rows.
TEST(GatewayTable, FromKernelTables) {
  const std::string arp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         52:54:00:ab:cd:ef     *        eth0\n"
      "10.0.0.1         0x1         0x2         52:54:00:00:00:01     *        eth1\n"
      "10.0.0.1         0x1         0x2         52:54:00:00:00:02     *        eth1\n"
      "10.9.9.9         0x1         0x0         00:zz:00:00:00:01     *        eth1\n"
      "10.9.9.8         0x1         0x0         incomplete            *        eth1\n"
      "short line\n";
  const auto macs = parse_arp(arp);
  EXPECT_EQ(macs.size(), 4u);
  EXPECT_EQ(macs.at({192, 168, 1, 1}), (Mac{0x52, 0x54, 0, 0xab, 0xcd, 0xef}));
  // The later row of the same address wins. In the rows after it, an octet that cannot be read
  // counts as 0 and leaves the others as they are, and "incomplete" gives an address of zeros
  // instead of dropping the row.
  EXPECT_EQ(macs.at({10, 0, 0, 1}), (Mac{0x52, 0x54, 0, 0, 0, 2}));
  EXPECT_EQ(macs.at({10, 9, 9, 9}), (Mac{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(macs.at({10, 9, 9, 8}), (Mac{}));

  // The kernel prints these addresses in hexadecimal with the bytes of a little-endian word, so
  // they read backwards: 0101A8C0 is C0.A8.01.01, which is 192.168.1.1.
  const std::string route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth1\t0000000A\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
      "eth1\t0000000B\t0200000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
      "eth2\t0000000B\tZZ00000A\t0003\n"
      "eth3\t0000000B\t123\t0003\n"
      "eth4\n";
  const auto gws = parse_route(route);
  // The interfaces eth0 to eth3 remain, as eth4 has no gateway column. The second row of eth0 has
  // a gateway of eight zeros and does not replace the first, while the second row of eth1 does and
  // gives 10.0.0.2.
  EXPECT_EQ(gws.size(), 4u);
  EXPECT_EQ(gws.at("eth0"), (Ipv4{192, 168, 1, 1}));
  EXPECT_EQ(gws.at("eth1"), (Ipv4{10, 0, 0, 2}));
  // Read backwards, ZZ00000A is 0A, 00, 00, ZZ, and the unreadable last byte counts as 0. The
  // three digits of eth3 are too few for an address and give 0.0.0.0.
  EXPECT_EQ(gws.at("eth2"), (Ipv4{10, 0, 0, 0}));
  EXPECT_EQ(gws.at("eth3"), (Ipv4{0, 0, 0, 0}));

  // The fifth column is the next hop and the last is the interface. The second row has a next hop
  // of zeros and must add no gateway to eth0; eth5 occurs in this table alone.
  const std::string route6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
      "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "20010db8000000000000000000000099 00000400 00000001 00000000 00000003     eth5\n";
  const auto table = gateway_table(arp, route, route6);
  // Four interfaces come from the IPv4 routes and eth5 from the IPv6 ones; eth0 is in both and
  // gets one record with both addresses.
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(
      table.at("eth0"),
      (GatewayRecord{{0x52, 0x54, 0, 0xab, 0xcd, 0xef}, {{192, 168, 1, 1}}, {v6("fe80::1")}}));
  EXPECT_EQ(table.at("eth1"), (GatewayRecord{{}, {{10, 0, 0, 2}}, {}}));
  EXPECT_EQ(table.at("eth5"), (GatewayRecord{{}, {}, {v6("2001:db8::99")}}));
  EXPECT_TRUE(gateway_table("", "", "").empty());
}

// A server counts when the keyword starts the line, leading blanks allowed, and an address follows
// it; words after the address are ignored. The comment line and the bare keyword give nothing. The
// server listed twice is kept twice, in file order.
TEST(ResolvConf, LiteralServers) {
  const auto servers = parse_resolv_conf(
      "# comment nameserver 1.1.1.1\nnameserver 192.0.2.53\noptions ndots:2\n"
      "nameserver   2001:db8::53  extra\nnameserver\n nameserver 192.0.2.53\n");
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(ip_text(servers[0]), "192.0.2.53");
  EXPECT_EQ(ip_text(servers[1]), "2001:db8::53");
  EXPECT_EQ(ip_text(servers[2]), "192.0.2.53");
}

TEST(Sysfs, TypeAndSpeed) {
  zelk::test::TempDir sys("sysfs");
  // Blanks around the number and a leading plus are accepted; a letter or a minus makes the type
  // Unknown. 4294967296 is 2^32, one more than 32 bits can hold, and must not wrap to 0. Type 1
  // alone is Ethernet, but either of the two marker directories turns it into a wireless device.
  const struct {
    const char* name;
    const char* type;
    const char* extra;  // a directory that marks a wireless device
    const char* want;
  } cases[] = {
      {"eth0", "1\n", nullptr, "Ethernet"},
      {"wlan0", "1\n", "wireless", "Wireless IEEE 802.11"},
      {"wlan1", "+1", "phy80211", "Wireless IEEE 802.11"},
      {"lo", " 772 \n", nullptr, "Loopback"},
      {"tun0", "65534\n", nullptr, "Unknown"},
      {"ppp0", "512", nullptr, "PPP"},
      {"gre0", "778", nullptr, "Unknown"},
      {"sit0", "768", nullptr, "Tunnel"},
      {"bad", "x1", nullptr, "Unknown"},
      {"neg", "-1", nullptr, "Unknown"},
      {"huge", "4294967296", nullptr, "Unknown"},
  };
  for (const auto& c : cases) {
    sys.write(std::string(c.name) + "/type", c.type);
    // The marker has to exist before the type is asked for, since the number in the file is the
    // same as for a wired device.
    if (c.extra) std::filesystem::create_directories(sys / c.name / c.extra);
    EXPECT_EQ(if_type_of(sys.path(), c.name), c.want) << c.name;
  }
  // An interface without a directory is answered like one whose type is not known, not as an
  // error.
  EXPECT_EQ(if_type_of(sys.path(), "missing"), "Unknown");

  // The file counts in millions of bits per second. 18446744073709 times 1,000,000 is
  // 18446744073709000000, which still fits in 64 bits; one million-unit more would not, so
  // 18446744073710 has no answer. The -1 in the table is likewise no speed.
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } speeds[] = {{"1000\n", 1'000'000'000},
                {"10000", 10'000'000'000},
                {"+100", 100'000'000},
                {"-1\n", std::nullopt},
                {"", std::nullopt},
                {"fast", std::nullopt},
                {"18446744073710", std::nullopt},
                {"18446744073709", 18446744073709000000ULL}};
  for (const auto& s : speeds) EXPECT_EQ(parse_speed(s.text), s.want) << s.text;
  sys.write("eth0/speed", "1000\n");
  EXPECT_EQ(speed_of(sys.path(), "eth0"), 1'000'000'000u);
  // The loop above wrote only a type for lo, so there is no speed file and the speed is absent.
  EXPECT_EQ(speed_of(sys.path(), "lo"), std::nullopt);
}

// The graph over a fixture of /sys/class/net that has the loopback interface, whose speed file
// is watched for opens; the interfaces come from the host's own list, of which only lo is asked.
class LoopbackSpeed : public ::testing::Test {
 protected:
  // The held-up read test calls this again for each of its cases, so it must be able to write over
  // files that are already there.
  void SetUp() override {
    sys_.write("lo/type", "772\n");
    speed_ = sys_.write("lo/speed", "1000\n");
  }

  // Only the interface directory is redirected to the fixture; the other paths keep their
  // defaults. A caller that wants a short deadline passes its own reader threads.
  std::unique_ptr<SysGraph> graph(std::shared_ptr<const ReaderThreads> readers = nullptr) {
    SysGraphPaths paths;
    paths.net = sys_.path();
    return std::make_unique<SysGraph>(paths, nullptr, std::move(readers));
  }

  zelk::test::TempDir sys_{"net-speed"};
  std::filesystem::path speed_;
};

// An interface's speed comes from its driver, under the kernel's network lock, and is read only
// when a query asks for it: the file is never opened for the other fields, and read for either
// speed field.
TEST_F(LoopbackSpeed, IsReadOnlyWhenAskedFor) {
  struct Case {
    const char* fields;
    bool read;
  };
  // The second case asks for `is_physical` too, which may look at sysfs but must leave the speed
  // file alone. The last one asks for both speeds, which share a single read.
  const Case cases[] = {
      {"name", false},
      {"name if_type flags is_up is_physical default", false},
      {"name transmit_speed", true},
      {"name receive_speed", true},
      {"name transmit_speed receive_speed", true},
  };
  common::sync::Runtime rt;
  // One graph serves each case in turn, so a speed remembered from one query to the next would
  // leave the file unopened in a later case and fail it.
  const auto g = graph();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // A new watch for each case keeps opens seen in an earlier one from counting again. It does
    // not block, so that reading it after a query that opened nothing returns at once.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Placed before the query runs, because inotify reports only what happens once the watch
    // exists.
    ASSERT_GE(::inotify_add_watch(watch, speed_.c_str(), IN_OPEN), 0);
    auto r = rt.block_on(
        g->execute(std::string(R"({ network_interfaces(names: ["lo"]) { )") + c.fields + " } }"));
    // The kernel writes whole `inotify_event` structures into this buffer, hence the alignment.
    // Their contents are not looked at: one byte or more means that the file was opened.
    alignas(inotify_event) char events[4096];
    const bool opened = ::read(watch, events, sizeof events) > 0;
    ::close(watch);
    ASSERT_TRUE(r) << r.error().display();
    const auto& lo = (*r)["data"]["network_interfaces"];
    ASSERT_EQ(lo.size(), 1u) << r->dump();
    EXPECT_EQ(opened, c.read);
    for (const char* speed : {"transmit_speed", "receive_speed"}) {
      // A field that was not asked for is missing from the answer, so only the requested ones are
      // compared: 1000 in the file is 1,000,000,000 bits per second.
      if (std::string(c.fields).find(speed) != std::string::npos) {
        EXPECT_EQ(lo[0][speed], 1'000'000'000ULL) << speed;
      }
    }
  }
}

// A read of the interface list or of a speed that does not end (its driver waits) is no answer
// about the interfaces: at the request's deadline it fails its field with its error, never an
// empty list nor an absent speed. The read holds a device reader thread, never one of the
// blocking pool, which still runs jobs meanwhile.
TEST_F(LoopbackSpeed, AHeldUpReadFailsItsFieldAndHoldsNoBlockingThread) {
  struct Case {
    const char* held;  // the fixture file whose read waits
    const char* query;
    std::vector<std::string> errors;  // the errors' texts, the file's path after "Read held up("
  };
  // The first query yields two errors from one held read, because the error stored for the
  // interface answers both speed fields. The second fails the whole list with a single error.
  const Case cases[] = {
      {"lo/speed",
       R"({ network_interfaces(names: ["lo"]) { name transmit_speed receive_speed } })",
       {"lo/speed", "lo/speed"}},
      // The list reads each interface's type as it enumerates them.
      {"lo/type", R"({ network_interfaces { name } })", {"the interface list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    // Writes both fixture files anew for this case, so that the file held in the case before does
    // not affect it.
    SetUp();
    zelk::test::HeldFile held(sys_ / c.held);
    // With a single blocking thread, a held read that had taken it would keep the small job below
    // from running, and the test would see that.
    common::sync::Runtime rt(common::sync::RuntimeOptions{.blocking_threads = 1});
    // The 200 milliseconds are the deadline that the expected error text names; they end the wait
    // long before the test's own patience does.
    const auto g = graph(std::make_shared<const ReaderThreads>(2, std::chrono::milliseconds(200)));
    // Guards against a hang: when the patience runs out, `r` is empty and the assertion below
    // fails, instead of the test never ending.
    const auto r = rt.block_on(common::sync::timeout(kNetTestPatience, g->execute(c.query)));
    const auto job = rt.block_on(
        common::sync::timeout(kNetTestPatience, common::sync::blocking([] { return 7; })));
    // Asked before the release, it shows that the read had really reached the file. Releasing
    // before the assertions matters too, since a failed ASSERT returns from the test and would
    // otherwise leave the reader waiting.
    const bool read = held.opened();
    held.release();
    ASSERT_TRUE(r) << "no answer while the read waits";
    // The outer optional says that an answer came in time and the inner value that it succeeded;
    // here the first must hold and the second must not.
    ASSERT_FALSE(*r) << (*r)->dump();
    std::vector<std::string> errors;
    for (const auto& e : r->error().errors()) errors.push_back(e.message);
    std::vector<std::string> want;
    for (const auto& file : c.errors) {
      // A speed read is named by its full path in the fixture, while the list is named by a fixed
      // phrase, so only the entries that begin with "lo/" get the directory in front.
      const std::string shown = file.starts_with("lo/") ? (sys_ / file).string() : file;
      want.push_back("Read held up(" + shown + "): no answer within 200 ms");
    }
    EXPECT_EQ(errors, want);
    EXPECT_TRUE(read);
    ASSERT_TRUE(job) << "no blocking-pool job while the read waits";
    EXPECT_EQ(*job, 7);
    // The read returns once let go, before the file under it goes.
    const auto& devices = *g->data().devices;
    (void)rt.block_on(common::sync::testing::eventually(
        [&] { return devices.counts().returned == devices.counts().reads; }, kNetTestPatience));
  }
}

TEST(NetDev, Rows) {
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  // Four rows cover the edges: lo comes twice with different numbers, eth0 has three colons and
  // seventeen counters, and one name has a colon inside. The first counter of eth0 is 2^64 - 1,
  // the largest that fits.
  auto t = parse_net_dev(header +
                             "    lo: 500 7 0 0 0 0 0 0 500 7 0 0 0 0 0 0\n"
                             "eth0::: 18446744073709551615 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 "
                             "17\n"
                             "a:b: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"
                             "    lo: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n",
                         "/proc/net/dev");
  ASSERT_TRUE(t) << t.error().display();
  // Four rows give three keys, because the second lo replaces the first; the check below finds
  // ones where the first row had 500 and 7.
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ(t->at("lo").counters,
            (std::array<std::uint64_t, 16>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(t->at("eth0").counters[0], 18446744073709551615ULL);
  // The sixteenth counter is 16, so the extra 17 at the end of the row was ignored and moved
  // nothing.
  EXPECT_EQ(t->at("eth0").counters[15], 16u);
  EXPECT_TRUE(t->contains("a:b"));

  auto first = parse_net_dev_row("    lo: 500 7 0 0 0 0 0 0 500 7 0 0 0 0 0 0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "lo");
  // Ten values are written out and the array fills the other six with zeros. The ninth, at index
  // 8, is the first one on the sending side.
  EXPECT_EQ(first->counters, (std::array<std::uint64_t, 16>{500, 7, 0, 0, 0, 0, 0, 0, 500, 7}));

  // Each row breaks the form in one way. Glued to its name, the first counter leaves sixteen
  // tokens where seventeen are needed; 18446744073709551616 is 2^64, one more than a counter can
  // hold. An empty line between rows is not skipped but counts as a broken row.
  const struct {
    const char* what;
    std::string row;
  } bad[] = {
      {"fifteen counters", "lo: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"},
      {"name glued to the first counter", "lo:1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"},
      {"negative counter", "lo: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 -1"},
      {"overflow", "lo: 18446744073709551616 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"},
      {"empty line", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto r = parse_net_dev(header + b.row + "\n", "/proc/net/dev");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Data incomplete: /proc/net/dev");
  }
  // The byte 0xff occurs nowhere in valid UTF-8. The row is well formed otherwise, so the encoding
  // alone fails it, and with an error other than that of a broken row.
  auto not_text = parse_net_dev(header + "l\xff: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n", "/x/dev");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().display(),
            "Unexpected IO error(/x/dev): stream did not contain valid UTF-8");
  auto missing = read_net_dev("/nonexistent-proc-net");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "File not found: /nonexistent-proc-net/dev");
  // Two heading lines without rows are a valid table with no interfaces, not an incomplete one.
  EXPECT_TRUE(parse_net_dev(header, "/proc/net/dev")->empty());
}

// A record as the tests compare it, with the interface's speed as the graph reads it apart.
nlohmann::json record_json(const InterfaceRecord& r, const std::string& sys_class_net) {
  // Absent values are written as null and not left out, so that a test can tell an interface
  // without a MAC address from one whose address is all zeros.
  nlohmann::json j;
  j["index"] = r.index;
  j["name"] = r.name;
  j["if_type"] = r.if_type;
  j["mac"] = r.mac ? nlohmann::json(mac_text(*r.mac)) : nlohmann::json(nullptr);
  j["ipv4"] = nlohmann::json::array();
  for (const auto& n : r.ipv4)
    j["ipv4"].push_back(ipv4_text(n.addr) + "/" + std::to_string(n.prefix));
  j["ipv6"] = nlohmann::json::array();
  for (const auto& n : r.ipv6)
    j["ipv6"].push_back(ipv6_text(n.addr) + "/" + std::to_string(n.prefix));
  j["flags"] = r.flags;
  // The speed is not part of the record, so it is read here, while the code still runs where this
  // sysfs directory shows the interface.
  const auto speed = speed_of(sys_class_net, r.name);
  j["speed"] = speed ? nlohmann::json(*speed) : nlohmann::json(nullptr);
  if (r.gateway) {
    nlohmann::json g;
    g["mac"] = mac_text(r.gateway->mac);
    g["ipv4"] = nlohmann::json::array();
    for (const auto& a : r.gateway->ipv4) g["ipv4"].push_back(ipv4_text(a));
    g["ipv6"] = nlohmann::json::array();
    for (const auto& a : r.gateway->ipv6) g["ipv6"].push_back(ipv6_text(a));
    j["gateway"] = g;
  } else {
    j["gateway"] = nullptr;
  }
  j["dns"] = nlohmann::json::array();
  for (const auto& a : r.dns_servers) j["dns"].push_back(ip_text(a));
  j["default"] = r.is_default;
  return j;
}

// Meant to be called inside the namespace and to carry everything out as one string, which is what
// `run_inside` returns. Records are keyed by name, so the tests do not depend on the order of the
// enumeration.
std::string enumerate_json(const NetRoots& roots) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& r : enumerate_interfaces(roots)) {
    all[r.name] = record_json(r, roots.sys_class_net);
  }
  nlohmann::json out;
  out["records"] = all;
  // Answered here and not by the test itself, because the sysfs tree of the namespace is there
  // only for the code that runs inside.
  out["virtual_br0"] = is_virtual_device(roots.sys_class_net, "br0");
  out["virtual_lo"] = is_virtual_device(roots.sys_class_net, "lo");
  return out.dump();
}

// Two namespaces joined by a veth pair: the first has a default-route candidate (10.0.0.0/8 on
// br0), a gateway route through veth0 with a permanent neighbour, an IPv6 route with a next
// hop and an alias label; the second has no route that covers the probe's address.
class NetnsEnumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.ok() && b_.ok()) << "ip netns add failed";
    const std::vector<std::string> steps = {
        "link set lo up",
        "link add br0 address 02:00:5e:10:00:01 mtu 1400 type bridge",
        "addr add 10.1.2.3/8 dev br0",
        "addr add 192.0.2.77/26 dev br0",
        "addr add 192.0.2.100/32 dev br0 label br0:1",
        "addr add 2001:db8::1/64 dev br0 nodad",
        "addr add fe80::1c2a:3bff:fe4d:5e6f/64 dev br0 nodad",
        "link set br0 up",
        "-6 route add 2001:db8:5::/64 via 2001:db8::2 dev br0",
        "link add veth0 address 08:00:27:00:00:01 type veth peer name veth1 address "
        "02:00:00:00:00:02 netns " +
            b_.name(),
        "addr add 198.51.100.1/24 dev veth0",
        "link set veth0 up",
        "route add 203.0.113.0/24 via 198.51.100.2 dev veth0",
        "neigh add 198.51.100.2 lladdr 02:00:00:00:00:02 dev veth0 nud permanent",
    };
    // Stops at the first command that fails and shows it; gtest then does not run the test body on
    // a half-built network.
    for (const auto& s : steps) ASSERT_TRUE(a_.ip(s)) << s;
    // No IPv6 chatter on the pair, so its counters move only with the test's own datagrams.
    (void)a_.exec("echo 1 > /proc/sys/net/ipv6/conf/veth0/disable_ipv6");
    (void)b_.exec("echo 1 > /proc/sys/net/ipv6/conf/veth1/disable_ipv6");
    // veth1 exists only after the steps above have run in the first namespace. Both ends have to
    // be up before the pair has a carrier.
    ASSERT_TRUE(b_.ip("addr add 198.51.100.2/24 dev veth1"));
    ASSERT_TRUE(b_.ip("link set veth1 up"));
    resolv_ = dir_.write("resolv.conf",
                         "nameserver 192.0.2.53\noptions ndots:1\nnameserver 2001:db8::53\n"
                         "nameserver\n");
    // A second list for the graph tests, with an ordinary address, an IPv4-mapped loopback, the
    // IPv6 loopback and a multicast address, so that each IpAddr predicate has something to answer
    // true for except `is_unspecified`.
    graph_resolv_ = dir_.write("graph-resolv.conf",
                               "nameserver 192.0.2.53\nnameserver ::ffff:127.0.0.1\n"
                               "nameserver ::1\nnameserver 224.0.0.1\n");
  }

  // Returns a value, so it cannot use the ASSERT macros, which return nothing. On failure it
  // records the fault and gives an empty object, which the callers catch by asking for "records".
  nlohmann::json run(const test::TestNetns& ns) {
    NetRoots roots;
    // Lies below the directory that is handed to `run_inside`, so the enumeration looks at the
    // tree set up for the child and not at the host's.
    roots.sys_class_net = (dir_ / "sys/class/net").string();
    roots.resolv_conf = resolv_.string();
    const std::string out = ns.run_inside(dir_ / "sys", [&] { return enumerate_json(roots); });
    EXPECT_FALSE(out.empty()) << "the child could not enter " << ns.name();
    return out.empty() ? nlohmann::json::object() : nlohmann::json::parse(out);
  }

  test::TestNetns a_{"neta"};
  test::TestNetns b_{"netb"};
  zelk::test::TempDir dir_{"netns"};
  std::filesystem::path resolv_;
  std::filesystem::path graph_resolv_;
};

TEST_F(NetnsEnumeration, RecordsMatchTheConfiguration) {
  const auto out = run(a_);
  ASSERT_TRUE(out.contains("records"));
  const auto& r = out["records"];
  // The alias label br0:1 counts as a record of its own beside lo, br0 and veth0.
  ASSERT_EQ(r.size(), 4u) << r.dump();

  const auto& lo = r["lo"];
  EXPECT_EQ(lo["index"], 1);
  EXPECT_EQ(lo["if_type"], "Loopback");
  // The loopback interface does have an address, one of zeros, so it is not null as for the alias
  // below.
  EXPECT_EQ(lo["mac"], "00:00:00:00:00:00");
  EXPECT_EQ(lo["ipv4"], nlohmann::json({"127.0.0.1/8"}));
  EXPECT_EQ(lo["ipv6"], nlohmann::json({"::1/128"}));
  // 0x10049 is 0x10000 + 0x40 + 0x8 + 0x1: running, loopback and up, with the bit that
  // `is_physical` tests first.
  EXPECT_EQ(lo["flags"], 0x10049);
  EXPECT_EQ(lo["speed"], nullptr);
  EXPECT_EQ(lo["gateway"], nullptr);
  EXPECT_EQ(lo["default"], false);
  EXPECT_EQ(lo["dns"], nlohmann::json::array());

  const auto& d = r["br0"];
  EXPECT_EQ(d["if_type"], "Ethernet");
  EXPECT_EQ(d["mac"], "02:00:5e:10:00:01");
  // The third IPv4 address given to the bridge carries the label br0:1 and belongs to that record,
  // so it must not show up here.
  EXPECT_EQ(d["ipv4"], nlohmann::json({"10.1.2.3/8", "192.0.2.77/26"}));
  // Only the first address is compared; the bridge was also given a link-local one after it.
  EXPECT_EQ(d["ipv6"][0], "2001:db8::1/64");
  EXPECT_EQ(d["default"], true);
  // The DNS servers are attached to the default interface alone: the alias is not the default and
  // veth0 gets an empty list. The bare keyword in the file adds no server.
  EXPECT_EQ(d["dns"], nlohmann::json({"192.0.2.53", "2001:db8::53"}));
  // The bridge has a next hop for IPv6 only. The MAC address is found through an IPv4 gateway, so
  // it stays at zeros here.
  EXPECT_EQ(d["gateway"], nlohmann::json::parse(
                              R"({"mac":"00:00:00:00:00:00","ipv4":[],"ipv6":["2001:db8::2"]})"));
  EXPECT_EQ(d["flags"].get<std::uint32_t>() & 0x1, 0x1u);

  const auto& alias = r["br0:1"];
  // A label exists only on an address and is not a link, so there is no hardware address to
  // report.
  EXPECT_EQ(alias["mac"], nullptr);
  EXPECT_EQ(alias["ipv4"], nlohmann::json({"192.0.2.100/32"}));
  // The kernel resolves an alias label to the index of its device.
  EXPECT_EQ(alias["index"], r["br0"]["index"]);
  EXPECT_EQ(alias["default"], false);

  const auto& v = r["veth0"];
  EXPECT_EQ(v["if_type"], "Ethernet");
  EXPECT_EQ(v["mac"], "08:00:27:00:00:01");
  EXPECT_EQ(v["ipv4"], nlohmann::json({"198.51.100.1/24"}));
  // The veth driver reports 10000, which times 1,000,000 gives ten thousand million bits per
  // second.
  EXPECT_EQ(v["speed"], 10'000'000'000ULL);
  EXPECT_EQ(v["gateway"], nlohmann::json::parse(
                              R"({"mac":"02:00:00:00:00:02","ipv4":["198.51.100.2"],"ipv6":[]})"));
  EXPECT_EQ(v["default"], false);
  EXPECT_EQ(v["dns"], nlohmann::json::array());

  // Indexes against the kernel's own numbering in the namespace.
  for (const char* name : {"br0", "veth0"}) {
    // The command's output may end in a newline; `std::stoul` stops at the first character that is
    // not a digit.
    const std::string shown = a_.exec(std::string("cat /sys/class/net/") + name + "/ifindex");
    EXPECT_EQ(r[name]["index"].get<std::uint32_t>(), std::stoul(shown)) << name;
  }
  EXPECT_EQ(out["virtual_br0"], true);
  EXPECT_EQ(out["virtual_lo"], true);
}

TEST_F(NetnsEnumeration, FailedProbeKeepsTypeAndSpeed) {
  const auto out = run(b_);
  ASSERT_TRUE(out.contains("records"));
  const auto& v = out["records"]["veth1"];
  EXPECT_EQ(v["mac"], "02:00:00:00:00:02");
  EXPECT_EQ(v["ipv4"], nlohmann::json({"198.51.100.2/24"}));
  EXPECT_EQ(v["if_type"], "Ethernet");
  EXPECT_EQ(v["speed"], 10'000'000'000ULL);
  // The only route of veth1 leads to the connected network and has no next hop, hence no gateway
  // record at all.
  EXPECT_EQ(v["gateway"], nullptr);
  EXPECT_EQ(v["default"], false);
  EXPECT_EQ(v["dns"], nlohmann::json::array());
}

TEST_F(NetnsEnumeration, CountersMatchTheKernelAfterTraffic) {
  // The work runs inside the namespace and can report back only through its string, so each
  // failure returns a text that begins with "error" for the test to recognise.
  const std::string out = a_.run_inside(dir_ / "sys", [] {
    // Three datagrams to a closed port of the peer; each is answered by an ICMP error, which the
    // connected socket reports, so all traffic has arrived before the table is read.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    ::inet_pton(AF_INET, "198.51.100.2", &peer.sin_addr);
    // A lost reply ends the receive after five seconds with another error code, which is reported,
    // instead of blocking the child for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Connecting a datagram socket sends nothing, but only a connected one is told of the ICMP
    // error that its datagram caused.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
      return std::string("error connect");
    // One datagram at a time: waiting for its error before the next send keeps the three replies
    // apart and leaves none on the way when the loop ends.
    for (int i = 0; i < 3; ++i) {
      char byte = 'x';
      if (::send(fd, &byte, 1, 0) != 1) return std::string("error send");
      // Here success is a failed receive with ECONNREFUSED. Data would mean that something listens
      // on the port, and any other error that no reply came.
      if (::recv(fd, &byte, 1, 0) >= 0 || errno != ECONNREFUSED) return std::string("error recv");
    }
    ::close(fd);
    auto t = read_net_dev("/proc/net");
    if (!t) return std::string("error ") + t.error().display();
    nlohmann::json j;
    // The counters become plain arrays, so the test below finds them by column number.
    for (const auto& [name, row] : *t) j[name] = row.counters;
    return j.dump();
  });
  ASSERT_FALSE(out.empty());
  // `rfind` with a start of 0 looks only at the beginning of the text, so the word elsewhere in
  // the table would do no harm.
  ASSERT_NE(out.rfind("error", 0), 0u) << out;
  const auto table = nlohmann::json::parse(out);
  // A second reading by another tool, taken after the child has finished. The two can be equal
  // because nothing else sends on the pair in between.
  const auto ip = nlohmann::json::parse(a_.exec("ip -s -j link show veth0"));
  const auto& st = ip[0]["stats64"];
  const auto& v = table["veth0"];
  // Columns 0 and 1 are the received bytes and packets, and 8 and 9 the sent ones. A shift by one
  // column in the parser would show up here.
  EXPECT_EQ(v[0], st["rx"]["bytes"]);
  EXPECT_EQ(v[1], st["rx"]["packets"]);
  EXPECT_EQ(v[8], st["tx"]["bytes"]);
  EXPECT_EQ(v[9], st["tx"]["packets"]);
  // At least three and not exactly three, since address resolution between the two ends may add
  // frames of its own.
  EXPECT_GE(v[1].get<std::uint64_t>(), 3u);
  EXPECT_GE(v[9].get<std::uint64_t>(), 3u);
  EXPECT_TRUE(table.contains("lo"));
  EXPECT_TRUE(table.contains("br0"));
}

// The answers of `queries` from a system graph built inside the namespace.
nlohmann::json graph_answers(const test::TestNetns& ns, const std::filesystem::path& dir,
                             const std::filesystem::path& resolv,
                             const std::vector<std::string>& queries) {
  // The runtime and the graph are built inside the child, so the threads they start begin life in
  // the namespace and see its interfaces.
  const std::string out = ns.run_inside(dir / "gsys", [&] {
    common::sync::Runtime rt;
    SysGraphPaths paths;
    paths.net = dir / "gsys/class/net";
    paths.resolv_conf = resolv;
    SysGraph graph(paths);
    nlohmann::json answers = nlohmann::json::array();
    for (const auto& q : queries) {
      auto r = rt.block_on(graph.execute(q));
      // A failed query becomes an entry with its error texts, so that the position of the later
      // answers does not change and the test can show what went wrong.
      if (r) {
        answers.push_back((*r)["data"]);
      } else {
        nlohmann::json errors = nlohmann::json::array();
        for (const auto& e : r.error().errors()) errors.push_back(e.message);
        answers.push_back({{"errors", errors}});
      }
    }
    auto stream = graph.execute_stream(
        R"(subscription { network_interface_stats(names: ["lo"], interval_ms: 10) { name index } })");
    // Two items are taken to show that the stream goes on after its first answer. They are
    // appended behind the queries, so the result holds two entries more than `queries`.
    for (int i = 0; i < 2; ++i) {
      auto item = rt.block_on(stream->next());
      // Covers both an ended stream and an item that is an error; either gives a text that no
      // expected answer equals.
      answers.push_back(item && *item ? (**item)["data"] : nlohmann::json("no item"));
    }
    return answers.dump();
  });
  EXPECT_FALSE(out.empty());
  return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
}

// Builds the query from the inside out: a depth of 2 gives "cidr supernet { cidr supernet { cidr }
// }". Each level wraps the text made so far.
std::string supernets(int depth) {
  std::string q = "cidr";
  for (int i = 0; i < depth; ++i) q = "cidr supernet { " + q + " }";
  return q;
}

// Gives the first match, as a pointer into `list` that holds only as long as `list` does, or null
// when there is none.
const nlohmann::json* find_by(const nlohmann::json& list, const char* key,
                              const std::string& value) {
  for (const auto& item : list) {
    if (item[key] == value) return &item;
  }
  return nullptr;
}

TEST_F(NetnsEnumeration, GraphAnswersTheConfiguration) {
  const std::string net =
      "cidr address broadcast network netmask hostmask prefix_len max_prefix_len trunc { cidr "
      "address }";
  // The answers keep the order of the queries, and the indexes used below follow it. The second
  // query mixes a repeated name, one in the wrong case and one that does not exist; others give an
  // empty list, which must answer nothing.
  const auto a = graph_answers(
      a_, dir_.path(), graph_resolv_,
      std::vector<std::string>{
          "{ network_interfaces { index name friendly_name description if_type mac_addr flags "
          "transmit_speed receive_speed default is_up is_loopback is_point_to_point is_multicast "
          "is_broadcast is_tun is_running is_physical gateway { mac_addr ipv4 ipv6 } "
          "dns_servers { addr is_unspecified is_loopback is_multicast is_ipv_4 is_ipv_6 "
          "to_canonical { addr is_ipv_4 is_loopback to_canonical { addr } } } "
          "ipv4 { " +
              net + " supernet { cidr } } ipv6 { " + net + " supernet { cidr } } } }",
          R"({ network_interfaces(names: ["veth0", "lo", "lo", "LO", "none"]) { name } })",
          R"({ network_interfaces(names: []) { name } })",
          "{ network_interfaces(names: [\"br0\"]) { ipv4 { " + supernets(9) + " } } }",
          R"({ network_interface_stats(names: ["veth0", "nothing"]) { index name recv_packets sent_packets recv_bytes sent_bytes } })",
          R"({ network_interface_stats(names: []) { name } })",
          R"({ network_interface_stats { name } })",
      });
  // Seven queries and the two items of the subscription.
  ASSERT_EQ(a.size(), 9u) << a.dump();

  const auto& all = a[0]["network_interfaces"];
  ASSERT_EQ(all.size(), 4u) << a[0].dump();
  const auto* lo = find_by(all, "name", "lo");
  ASSERT_TRUE(lo);
  EXPECT_EQ((*lo)["if_type"], "Loopback");
  EXPECT_EQ((*lo)["mac_addr"], "00:00:00:00:00:00");
  EXPECT_EQ((*lo)["flags"], 0x10049);
  EXPECT_EQ((*lo)["friendly_name"], nullptr);
  EXPECT_EQ((*lo)["description"], nullptr);
  // `is_tun` is false because 0x10049 & 0x1B is 0x9 and not 0x11. `is_physical` is false through
  // the all-zero MAC address, since bit 0x10000 is set and the sysfs test is passed over.
  for (const auto& [field, want] :
       std::vector<std::pair<const char*, bool>>{{"is_up", true},
                                                 {"is_loopback", true},
                                                 {"is_broadcast", false},
                                                 {"is_tun", false},
                                                 {"is_running", true},
                                                 {"is_point_to_point", false},
                                                 {"is_physical", false},
                                                 {"default", false}}) {
    EXPECT_EQ((*lo)[field], want) << field;
  }
  EXPECT_EQ((*lo)["gateway"], nullptr);
  EXPECT_EQ((*lo)["ipv4"][0]["cidr"], "127.0.0.1/8");
  EXPECT_EQ((*lo)["ipv6"][0]["cidr"], "::1/128");
  // The longest prefix is an extreme of the mask arithmetic: all ones in the netmask and none in
  // the host mask. Its supernet clears the last bit, which turns ::1 into ::/127.
  EXPECT_EQ((*lo)["ipv6"][0]["netmask"], "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ((*lo)["ipv6"][0]["hostmask"], "::");
  EXPECT_EQ((*lo)["ipv6"][0]["supernet"]["cidr"], "::/127");

  const auto* br = find_by(all, "name", "br0");
  ASSERT_TRUE(br);
  EXPECT_EQ((*br)["default"], true);
  EXPECT_EQ((*br)["is_multicast"], true);
  EXPECT_EQ((*br)["is_broadcast"], true);
  // A bridge without ports has no carrier, and it lives under /sys/devices/virtual.
  EXPECT_EQ((*br)["is_physical"], false);
  EXPECT_EQ((*br)["gateway"],
            nlohmann::json::parse(
                R"({"mac_addr":"00:00:00:00:00:00","ipv4":[],"ipv6":["2001:db8::2"]})"));
  const auto* net77 = find_by((*br)["ipv4"], "cidr", "192.0.2.77/26");
  ASSERT_TRUE(net77) << (*br)["ipv4"].dump();
  // 77 is 01001101 in binary. A prefix of 26 leaves six host bits: clearing them gives 64 and
  // setting them gives 127. The supernet of 25 also clears the bit worth 64, which leaves 0.
  // Comparing the whole object would also catch a field too many.
  EXPECT_EQ(*net77, nlohmann::json::parse(R"({"cidr":"192.0.2.77/26","address":"192.0.2.77",
      "broadcast":"192.0.2.127","network":"192.0.2.64","netmask":"255.255.255.192",
      "hostmask":"0.0.0.63","prefix_len":26,"max_prefix_len":32,
      "trunc":{"cidr":"192.0.2.64/26","address":"192.0.2.64"},"supernet":{"cidr":"192.0.2.0/25"}})"));
  const auto* ll = find_by((*br)["ipv6"], "cidr", "fe80::1c2a:3bff:fe4d:5e6f/64");
  ASSERT_TRUE(ll) << (*br)["ipv6"].dump();
  // The split falls in the middle of the address here, so the upper four groups are network and
  // the lower four host. Bit 64 is already clear, so the step to a prefix of 63 changes only the
  // number.
  EXPECT_EQ(*ll, nlohmann::json::parse(R"({"cidr":"fe80::1c2a:3bff:fe4d:5e6f/64",
      "address":"fe80::1c2a:3bff:fe4d:5e6f","broadcast":"fe80::ffff:ffff:ffff:ffff",
      "network":"fe80::","netmask":"ffff:ffff:ffff:ffff::","hostmask":"::ffff:ffff:ffff:ffff",
      "prefix_len":64,"max_prefix_len":128,"trunc":{"cidr":"fe80::/64","address":"fe80::"},
      "supernet":{"cidr":"fe80::/63"}})"));

  const auto& dns = (*br)["dns_servers"];
  ASSERT_EQ(dns.size(), 4u) << dns.dump();
  // An IPv4 address is canonical already, so `to_canonical` gives it back unchanged, and so does a
  // second call.
  EXPECT_EQ(dns[0], nlohmann::json::parse(R"({"addr":"192.0.2.53","is_unspecified":false,
      "is_loopback":false,"is_multicast":false,"is_ipv_4":true,"is_ipv_6":false,
      "to_canonical":{"addr":"192.0.2.53","is_ipv_4":true,"is_loopback":false,
      "to_canonical":{"addr":"192.0.2.53"}}})"));
  // The mapped address is IPv6 and no loopback as it stands. Its canonical form is IPv4, and only
  // then does the test for 127 apply.
  EXPECT_EQ(dns[1], nlohmann::json::parse(R"({"addr":"::ffff:127.0.0.1","is_unspecified":false,
      "is_loopback":false,"is_multicast":false,"is_ipv_4":false,"is_ipv_6":true,
      "to_canonical":{"addr":"127.0.0.1","is_ipv_4":true,"is_loopback":true,
      "to_canonical":{"addr":"127.0.0.1"}}})"));
  EXPECT_EQ(dns[2]["addr"], "::1");
  EXPECT_EQ(dns[2]["is_loopback"], true);
  // Not a mapped address, so ::1 keeps its IPv6 form.
  EXPECT_EQ(dns[2]["to_canonical"]["addr"], "::1");
  EXPECT_EQ(dns[3]["addr"], "224.0.0.1");
  EXPECT_EQ(dns[3]["is_multicast"], true);

  const auto* veth = find_by(all, "name", "veth0");
  ASSERT_TRUE(veth);
  EXPECT_EQ((*veth)["transmit_speed"], 10'000'000'000ULL);
  EXPECT_EQ((*veth)["receive_speed"], 10'000'000'000ULL);
  // Its MAC address carries a virtual machine platform's prefix.
  EXPECT_EQ((*veth)["is_physical"], false);
  // This interface is not the default one, so it has no servers even though the file lists four.
  EXPECT_EQ((*veth)["dns_servers"], nlohmann::json::array());
  const auto* alias = find_by(all, "name", "br0:1");
  ASSERT_TRUE(alias);
  EXPECT_EQ((*alias)["mac_addr"], nullptr);
  // With a prefix of 32 no host bit is left, and the network is the address itself.
  EXPECT_EQ((*alias)["ipv4"][0]["network"], "192.0.2.100");

  // The filtered list must follow the order of the full enumeration and not that of the `names`
  // argument. lo appears once although it was named twice; "LO" and "none" match nothing.
  std::vector<std::string> order;
  for (const auto& i : all) order.push_back(i["name"]);
  std::vector<std::string> filtered;
  for (const auto& i : a[1]["network_interfaces"]) filtered.push_back(i["name"]);
  std::vector<std::string> want;
  for (const auto& n : order) {
    if (n == "lo" || n == "veth0") want.push_back(n);
  }
  EXPECT_EQ(filtered, want);
  EXPECT_EQ(a[2]["network_interfaces"], nlohmann::json::array());

  // 10.1.2.3/8 climbs to 0.0.0.0/0 in eight steps; the ninth is null.
  nlohmann::json level = *find_by(a[3]["network_interfaces"][0]["ipv4"], "cidr", "10.1.2.3/8");
  std::vector<std::string> chain;
  while (level.is_object()) {
    chain.push_back(level["cidr"]);
    // The innermost level was not asked for its supernet, so the field may be missing; an empty
    // value then ends the loop just as a null supernet does.
    level = level.contains("supernet") ? level["supernet"] : nlohmann::json();
  }
  // 10 is 00001010 in binary. The prefix of 7 drops a bit that is already 0, the prefix of 6 drops
  // the bit worth 2 and leaves 8, the prefix of 5 keeps that 8, and the prefix of 4 drops it too.
  EXPECT_EQ(chain, (std::vector<std::string>{"10.1.2.3/8", "10.0.0.0/7", "8.0.0.0/6", "8.0.0.0/5",
                                             "0.0.0.0/4", "0.0.0.0/3", "0.0.0.0/2", "0.0.0.0/1",
                                             "0.0.0.0/0"}));

  const auto& stats = a[4]["network_interface_stats"];
  // The name that no interface has adds neither a row nor an error.
  ASSERT_EQ(stats.size(), 1u) << a[4].dump();
  EXPECT_EQ(stats[0]["name"], "veth0");
  EXPECT_EQ(stats[0]["index"], (*veth)["index"]);
  // Read after the graph's answer, and equal to it only because no test traffic runs on the pair
  // in between.
  const auto ip = nlohmann::json::parse(a_.exec("ip -s -j link show veth0"));
  EXPECT_EQ(stats[0]["recv_packets"], ip[0]["stats64"]["rx"]["packets"]);
  EXPECT_EQ(stats[0]["sent_packets"], ip[0]["stats64"]["tx"]["packets"]);
  EXPECT_EQ(stats[0]["recv_bytes"], ip[0]["stats64"]["rx"]["bytes"]);
  EXPECT_EQ(a[5]["network_interface_stats"], nlohmann::json::array());
  // The alias label is missing here although it is listed among the interfaces: the counter table
  // has a row for each device, not for each address label.
  std::set<std::string> names;
  for (const auto& s : a[6]["network_interface_stats"]) names.insert(s["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"lo", "br0", "veth0"}));

  // The last two entries are the stream's items. Only the name and the index were asked for, so
  // both items are the same whatever the counters did between the ticks.
  for (int i = 7; i < 9; ++i) {
    EXPECT_EQ(a[i],
              nlohmann::json::parse(R"({"network_interface_stats":[{"name":"lo","index":1}]})"));
  }
}

TEST_F(NetnsEnumeration, GraphWithoutARouteKeepsWhatRoutingDoesNotDecide) {
  const auto a = graph_answers(
      b_, dir_.path(), graph_resolv_,
      std::vector<std::string>{
          R"({ network_interfaces(names: ["veth1"]) { name mac_addr if_type transmit_speed receive_speed is_physical default gateway { mac_addr } dns_servers { addr } } })"});
  // One query and the two items of the subscription.
  ASSERT_EQ(a.size(), 3u) << a.dump();
  // Up with a carrier, an ordinary locally administered MAC address: a physical-looking device.
  EXPECT_EQ(a[0], nlohmann::json::parse(R"({"network_interfaces":[{"name":"veth1",
      "mac_addr":"02:00:00:00:00:02","if_type":"Ethernet","transmit_speed":10000000000,
      "receive_speed":10000000000,"is_physical":true,"default":false,"gateway":null,
      "dns_servers":[]}]})"));
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::net
