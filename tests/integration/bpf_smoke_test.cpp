// The kernel path end to end: a BPF object built by this build is opened and loaded with libbpf,
// attached to a syscall tracepoint, its ring buffer pinned on a private bpffs and read back through
// the pin after the tracepoint fires.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "tests/integration/support/private_mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Has to match the record the BPF program writes: 4 + 4 + 8 + 8 = 24 bytes with no padding.
// on_record refuses another size, so a field added on one side only fails the test.
struct SmokeEvent {
  std::uint32_t pid;
  std::uint32_t tgid;
  std::uint64_t ts;
  std::uint64_t cookie;
};

struct ObjectCloser {
  void operator()(bpf_object* o) const { bpf_object__close(o); }
};
struct LinkCloser {
  void operator()(bpf_link* l) const { bpf_link__destroy(l); }
};
struct RingBufferCloser {
  void operator()(ring_buffer* r) const { ring_buffer__free(r); }
};

TEST(BpfSmoke, TracepointRecordArrivesThroughPinnedRingBuffer) {
  ASSERT_EQ(geteuid(), 0u) << "loading BPF programs needs root";
  ASSERT_EQ(zelk::test::enter_private_mount_namespace(), "");
  ASSERT_EQ(zelk::test::mount_tracefs(), "");
  zelk::test::TempDir dir("zelk-bpffs");
  const auto bpffs = dir / "bpf";
  ASSERT_EQ(zelk::test::mount_bpffs(bpffs), "");

  // The object, the link and the ring buffer are declared in this order so that they go in
  // reverse: the reader first, then the attachment, and the object that holds the program and maps
  // last.
  std::unique_ptr<bpf_object, ObjectCloser> obj(
      bpf_object__open_file(ZELK_SMOKE_BPF_OBJECT, nullptr));
  ASSERT_TRUE(obj) << "open " << ZELK_SMOKE_BPF_OBJECT << ": " << std::strerror(errno);

  bpf_map* rodata = nullptr;
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, obj.get()) {
    // Matched by substring because libbpf puts the object's name in front of the section name.
    if (std::strstr(bpf_map__name(map), ".rodata") != nullptr) rodata = map;
  }
  ASSERT_NE(rodata, nullptr);
  std::size_t rodata_size = 0;
  // This memory can be filled only before the load, which copies it into the map and freezes it;
  // the process id therefore goes in first.
  auto* target = static_cast<std::uint32_t*>(bpf_map__initial_value(rodata, &rodata_size));
  ASSERT_NE(target, nullptr);
  ASSERT_GE(rodata_size, sizeof(std::uint32_t));
  *target = static_cast<std::uint32_t>(getpid());

  ASSERT_EQ(bpf_object__load(obj.get()), 0) << std::strerror(errno);
  bpf_program* prog = bpf_object__find_program_by_name(obj.get(), "on_getppid");
  ASSERT_NE(prog, nullptr);
  std::unique_ptr<bpf_link, LinkCloser> link(bpf_program__attach(prog));
  ASSERT_TRUE(link) << "attach: " << std::strerror(errno);

  bpf_map* events = bpf_object__find_map_by_name(obj.get(), "events");
  ASSERT_NE(events, nullptr);
  const auto pin = (bpffs / "events").string();
  ASSERT_EQ(bpf_map__pin(events, pin.c_str()), 0) << std::strerror(errno);
  const int pinned_fd = bpf_obj_get(pin.c_str());
  ASSERT_GE(pinned_fd, 0) << std::strerror(errno);

  SmokeEvent seen{};
  int records = 0;
  // Captures nothing, so it converts to the C callback type and gets its state through ctx. A
  // negative return ends the poll with that error, which the ASSERT_GE around the poll reports.
  auto on_record = [](void* ctx, void* data, size_t size) -> int {
    auto* state = static_cast<std::pair<SmokeEvent*, int*>*>(ctx);
    if (size != sizeof(SmokeEvent)) return -EINVAL;
    std::memcpy(state->first, data, sizeof(SmokeEvent));
    ++*state->second;
    return 0;
  };
  std::pair<SmokeEvent*, int*> state{&seen, &records};
  std::unique_ptr<ring_buffer, RingBufferCloser> rb(
      ring_buffer__new(pinned_fd, on_record, &state, nullptr));
  ASSERT_TRUE(rb) << std::strerror(errno);

  syscall(SYS_getppid);
  // Waits at most 50 * 100 ms = 5 s and stops at the first record. A poll that times out returns
  // 0, which passes the check.
  for (int i = 0; i < 50 && records == 0; ++i) ASSERT_GE(ring_buffer__poll(rb.get(), 100), 0);

  ASSERT_EQ(records, 1);
  EXPECT_EQ(seen.tgid, static_cast<std::uint32_t>(getpid()));
  // In the kernel's terms pid is the thread and tgid the process, hence gettid here and getpid
  // above.
  EXPECT_EQ(seen.pid, static_cast<std::uint32_t>(syscall(SYS_gettid)));
  EXPECT_EQ(seen.cookie, 0x5a454c4bULL);
  EXPECT_GT(seen.ts, 0u);
  close(pinned_fd);
}

}  // namespace
