// The network-interface enumeration over 100 and then 1,000 bridge interfaces, each set made in a
// network namespace of the benchmark's own (the machine's own interfaces are never touched) and
// enumerated from inside it: the whole enumeration (sysfs reads included) and its first step alone,
// which groups the interface address list by name. The cost per interface should not grow with
// their number. Prints one line:
//   interfaces: 1000 enumerated in <ms>, 100 in <ms>; cost per interface at 1000 against 100 <R>;
//   grouping by name 1000 in <us>, 100 in <us>; per interface <r>
#include <ifaddrs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/sys_graph/objects/net/enumerator.hpp"
#include "daemon/core/sys_graph/objects/net/test_netns.hpp"

namespace {

using zelkd::core::sys_graph::objects::net::NetRoots;
using zelkd::core::sys_graph::objects::net::test::TestNetns;

constexpr int kRounds = 7;

struct Times {
  double enumerate_ms = -1;  // median of one whole enumeration
  double group_us = -1;      // median of grouping one address list by name
};

template <typename F>
double median_of(F fn) {
  std::vector<double> times;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// With `count` bridge interfaces in a fresh namespace; negative times when the namespace or its
// interfaces could not be made.
Times measure(int count) {
  TestNetns ns("bench-net-" + std::to_string(count));
  if (!ns.ok()) return {};
  const std::string batch = "/tmp/zelk-bench-net-" + std::to_string(count) + ".ip";
  {
    std::ofstream out(batch);
    for (int i = 0; i < count; ++i) out << "link add d" << i << " type bridge\n";
  }
  const bool made = ns.ip("-batch " + batch);
  std::remove(batch.c_str());
  if (!made) return {};
  const std::string sysfs = "/tmp/zelk-bench-net-sys-" + std::to_string(count);
  const std::string answer = ns.run_inside(sysfs, [&] {
    namespace net = zelkd::core::sys_graph::objects::net;
    NetRoots roots;
    roots.sys_class_net = sysfs + "/class/net";
    std::size_t seen = 0;
    const double whole = median_of([&] { seen = net::enumerate_interfaces(roots).size(); });
    // Every bridge and the namespace's loopback.
    if (seen != static_cast<std::size_t>(count) + 1) return std::string();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::string();
    const double group = median_of([&] { seen = net::records_from_addresses(list).size(); });
    ::freeifaddrs(list);
    return std::to_string(whole / 1000) + " " + std::to_string(group);
  });
  Times t;
  if (std::sscanf(answer.c_str(), "%lf %lf", &t.enumerate_ms, &t.group_us) != 2) return {};
  return t;
}

}  // namespace

int main() {
  const Times small = measure(100);
  const Times large = measure(1000);
  if (small.enumerate_ms <= 0 || large.enumerate_ms <= 0) {
    std::fprintf(stderr, "net bench: the namespaces or their interfaces could not be made\n");
    return 1;
  }
  std::printf(
      "interfaces: 1000 enumerated in %.1f ms, 100 in %.1f ms; cost per interface at 1000 against "
      "100 %.2f; grouping by name 1000 in %.0f us, 100 in %.0f us; per interface %.2f\n",
      large.enumerate_ms, small.enumerate_ms,
      (large.enumerate_ms / 1000) / (small.enumerate_ms / 100), large.group_us, small.group_us,
      (large.group_us / 1000) / (small.group_us / 100));
  return 0;
}
