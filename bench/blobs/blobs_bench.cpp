// What the local API pays to list BLOBs and to resolve a user's BLOB key, with 1000 BLOBs indexed.
// A list re-reads every stopped BLOB's ZELK file; a key lookup tries the id, the name and then the
// unique id prefix under the index's read lock. Prints one summary line on stdout:
//   blobs: list <N> us, key lookup <M> ns with 1000 BLOBs indexed

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/blobs/manager/manager.hpp"

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using zelkd::core::blobs::manager::BlobsManager;

constexpr int kBlobs = 1000;
constexpr int kLists = 20;
constexpr int kLookups = 200'000;

// Nothing is started here; the manager only needs a loader to exist.
class IdleLoader final : public zelkd::core::blobs::index::BlobLoader {
 public:
  void init() override {}
  zelkd::core::blobs::index::ScheduledBlobHandle load(
      zelkd::core::blobs::index::SharedBlob) override {
    return {};
  }
  void unload(zelkd::core::blobs::index::ScheduledBlobHandle) override {}
};

awaitable<void> bench(BlobsManager& manager, const fs::path& pkgs, double& list_us,
                      double& lookup_ns) {
  if (auto r = co_await manager.init(); !r) throw std::runtime_error(r.error().display());
  std::vector<std::string> ids;
  for (int i = 0; i < kBlobs; ++i) {
    auto id = co_await manager.add_blob(pkgs / ("pkg" + std::to_string(i)), {});
    if (!id) throw std::runtime_error(id.error().display());
    ids.push_back(*id);
  }
  // Keys as users give them: whole ids, names, and the shortest unique prefixes of 7 bytes+.
  std::vector<std::string> keys;
  for (int i = 0; i < kBlobs; ++i) {
    keys.push_back(ids[i]);
    keys.push_back("probe" + std::to_string(i));
    std::string prefix = ids[i].substr(0, std::min<std::size_t>(ids[i].size(), 7));
    for (std::size_t n = prefix.size(); n <= ids[i].size(); ++n) {
      prefix = ids[i].substr(0, n);
      int hits = 0;
      for (const auto& other : ids) hits += other.starts_with(prefix) ? 1 : 0;
      if (hits == 1) break;
    }
    keys.push_back(prefix);
  }

  std::vector<double> lists;
  for (int i = 0; i < kLists; ++i) {
    const auto start = Clock::now();
    auto listed = co_await manager.list_blobs();
    lists.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (listed.size() != static_cast<std::size_t>(kBlobs)) throw std::runtime_error("short list");
  }
  std::sort(lists.begin(), lists.end());
  list_us = lists[lists.size() / 2];

  std::size_t found = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kLookups; ++i) {
    auto id = co_await manager.lookup_blob_id(keys[static_cast<std::size_t>(i) % keys.size()]);
    found += id ? 1 : 0;
  }
  lookup_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;
  if (found != static_cast<std::size_t>(kLookups)) std::cerr << "some keys did not resolve\n";
}

}  // namespace

int main() {
  const fs::path home =
      fs::temp_directory_path() / ("zelk-bench-blobs-" + std::to_string(::getpid()));
  const fs::path pkgs = home / "pkgs";
  for (int i = 0; i < kBlobs; ++i) {
    const fs::path dir = pkgs / ("pkg" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "ZELK") << "[info]\nname = \"probe" << i << "\"\nobject = \"prog.o\"\n";
    std::ofstream(dir / "prog.o") << "object";
  }
  double list_us = 0;
  double lookup_ns = 0;
  int status = 0;
  {
    common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 2});
    common::sync::TaskManager tasks(rt.executor(), std::chrono::seconds(5));
    auto bus =
        std::make_shared<zelkd::core::message_bus::MessageBus>(rt.executor(), tasks.handle());
    auto bus_task = common::sync::spawn(
        rt.executor(), zelkd::core::message_bus::spawn_message_bus(tasks.handle(), bus));
    {
      // As in the daemon, a list first checks that each BLOB's record was made for the directory
      // it links to; nothing here needs putting back.
      auto manager = std::make_shared<BlobsManager>(
          zelkd::core::blobs::manager::BlobsManagerConfig{
              .storage_path = home / "blobs",
              .put_back_versions = [](std::vector<zelkd::core::blobs::storage::PackageHome>)
                  -> awaitable<std::set<std::filesystem::path>> {
                co_return std::set<std::filesystem::path>{};
              }},
          std::make_shared<IdleLoader>(),
          bus->attach_publisher(std::string(BlobsManager::kPublisherId),
                                BlobsManager::kPublisherCapacity),
          bus);
      try {
        rt.block_on(bench(*manager, pkgs, list_us, lookup_ns));
      } catch (const std::exception& e) {
        std::cerr << "blobs bench failed: " << e.what() << "\n";
        status = 1;
      }
    }
    bus.reset();
    rt.block_on(tasks.wait());
  }
  fs::remove_all(home);
  if (status != 0) return status;
  std::printf("blobs: list %.0f us, key lookup %.0f ns with %d BLOBs indexed\n", list_us, lookup_ns,
              kBlobs);
  return 0;
}
