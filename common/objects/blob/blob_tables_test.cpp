// The program and map tables of a BLOB filled from a loaded eBPF object (needs root).
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/objects/blob/blob.hpp"

namespace common::objects::blob {
namespace {

struct ObjectCloser {
  void operator()(bpf_object* o) const { bpf_object__close(o); }
};
using Object = std::unique_ptr<bpf_object, ObjectCloser>;

Object open_object() {
  Object obj(bpf_object__open_file(ZELK_BLOB_TABLES_BPF_OBJECT, nullptr));
  EXPECT_TRUE(obj) << "open " << ZELK_BLOB_TABLES_BPF_OBJECT << ": " << std::strerror(errno);
  return obj;
}

Blob blob_with_events_binding() {
  Blob blob;
  blob.id = "lumpy_plant";
  Binding events{.name = "events", .kind = BindingKind::RingBuf, .opts = {}};
  events.opts.insert("size", 4096);
  blob.bindings.emplace("events", events);
  return blob;
}

TEST(BlobTables, LoadedProgramsAndMapsAreRecorded) {
  ASSERT_EQ(geteuid(), 0u) << "loading BPF programs needs root";
  Object obj = open_object();
  ASSERT_TRUE(obj);
  ASSERT_EQ(bpf_object__load(obj.get()), 0) << std::strerror(errno);
  Blob blob = blob_with_events_binding();

  bpf_map* events = bpf_object__find_map_by_name(obj.get(), "events");
  ASSERT_NE(events, nullptr);
  bpf::Map* map = blob.add_map_mut(events, std::filesystem::path("/bpf/lumpy_plant/maps/events"));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->name, "events");
  EXPECT_EQ(map->map_type, "RingBuf");
  ASSERT_TRUE(map->binding.has_value());
  EXPECT_EQ(*map->binding, blob.bindings.at("events"));
  EXPECT_EQ(blob.get_map_mut(map->id), map);

  // The map keeps its own copy of the binding.
  blob.bindings.at("events").opts.insert_or_assign("size", 1);
  EXPECT_EQ(blob.maps.begin()->second.binding->opts.get("size")->as_integer()->get(), 4096);

  bpf_map* rodata = nullptr;
  bpf_map* m = nullptr;
  bpf_object__for_each_map(m, obj.get()) {
    if (std::strstr(bpf_map__name(m), ".rodata") != nullptr) rodata = m;
  }
  ASSERT_NE(rodata, nullptr);
  bpf::Map* unbound = blob.add_map_mut(rodata, std::nullopt);
  ASSERT_NE(unbound, nullptr);
  EXPECT_FALSE(unbound->binding.has_value());
  EXPECT_EQ(blob.maps.size(), 2u);

  bpf_program* prog = bpf_object__find_program_by_name(obj.get(), "on_getppid");
  ASSERT_NE(prog, nullptr);
  bpf::Prog* entry = blob.add_prog_mut(prog, std::filesystem::path("/bpf/lumpy_plant/progs/a"));
  ASSERT_NE(entry, nullptr);
  const auto id = entry->id;
  EXPECT_TRUE(blob.has_prog(id));
  EXPECT_EQ(entry->name, "on_getppid");
  EXPECT_EQ(entry->prog_type, "Tracepoint");
  ASSERT_NE(entry->push_stats(10, 5000), nullptr);

  // Recording the same program again replaces the entry, statistics included.
  bpf::Prog* again = blob.add_prog_mut(prog, std::filesystem::path("/bpf/lumpy_plant/progs/b"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(blob.progs.size(), 1u);
  EXPECT_EQ(again->pinned_path, std::filesystem::path("/bpf/lumpy_plant/progs/b"));
  EXPECT_FALSE(again->stats.has_value());

  blob.clear();
  EXPECT_TRUE(blob.progs.empty());
  EXPECT_TRUE(blob.maps.empty());
  EXPECT_EQ(blob.bindings.size(), 1u);
}

TEST(BlobTables, ObjectsNotInTheKernelAreNotRecorded) {
  Object obj = open_object();  // opened, never loaded: no descriptors
  ASSERT_TRUE(obj);
  Blob blob = blob_with_events_binding();
  EXPECT_EQ(blob.add_map_mut(bpf_object__find_map_by_name(obj.get(), "events"), std::nullopt),
            nullptr);
  EXPECT_EQ(
      blob.add_prog_mut(bpf_object__find_program_by_name(obj.get(), "on_getppid"), std::nullopt),
      nullptr);
  EXPECT_TRUE(blob.maps.empty());
  EXPECT_TRUE(blob.progs.empty());
}

}  // namespace
}  // namespace common::objects::blob
