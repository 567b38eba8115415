// Fills the benchmark's ring buffer with 320-byte event records until it is full, one run of the
// program per call (BPF_PROG_TEST_RUN), so the ring is filled before anything drains it.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct event {
  __u32 pid;
  __u32 tgid;
  __u64 ts;
  char comm[16];
  char path[256];
  __u64 counters[4];
};

// Keeps the record's type in the object's BTF for the binding.
struct event *record_type __attribute__((unused));

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 64 << 20);
} events SEC(".maps");

__u64 produced = 0;
__u64 dropped = 0;

static long fill(__u32 i, void *ctx) {
  struct event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    dropped++;
    return 1;
  }
  __builtin_memset(e, 0, sizeof(*e));
  e->pid = i;
  e->tgid = i;
  e->ts = bpf_ktime_get_ns();
  __builtin_memcpy(e->comm, "zelkd", 5);
  __builtin_memcpy(e->path, "/usr/lib/x86_64-linux-gnu/libc.so.6", 35);
  e->counters[0] = i;
  e->counters[1] = i * 2;
  e->counters[2] = i * 3;
  e->counters[3] = produced;
  bpf_ringbuf_submit(e, 0);  // wakes the reader only when it had caught up
  produced++;
  return 0;
}

SEC("syscall")
int produce(void *ctx) {
  bpf_loop(1 << 20, fill, 0, 0);
  return 0;
}
