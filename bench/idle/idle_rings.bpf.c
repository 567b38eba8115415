// Thirty-two ring buffers that no record ever reaches, for the idle benchmark's packages: a
// package binds one of them or all. Its program is attached to every exec and writes nothing to
// them, so the rings stay empty while the daemon waits on them. A ring of its own, `quiet`, gets one
// record, at the first exec after the program is attached, submitted without waking its reader:
// the daemon then takes it for a ring that wakes no reader, and looks at it every few milliseconds
// while it idles.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct idle_record {
  __u64 seq;
};
// Keeps the record's type in the object's BTF for the bindings.
struct idle_record *idle_record_type __attribute__((unused));

#define IDLE_RING(n)                         \
  struct {                                   \
    __uint(type, BPF_MAP_TYPE_RINGBUF);      \
    __uint(max_entries, 4096);               \
  } ring##n SEC(".maps");

IDLE_RING(0) IDLE_RING(1) IDLE_RING(2) IDLE_RING(3) IDLE_RING(4) IDLE_RING(5) IDLE_RING(6)
IDLE_RING(7) IDLE_RING(8) IDLE_RING(9) IDLE_RING(10) IDLE_RING(11) IDLE_RING(12) IDLE_RING(13)
IDLE_RING(14) IDLE_RING(15) IDLE_RING(16) IDLE_RING(17) IDLE_RING(18) IDLE_RING(19)
IDLE_RING(20) IDLE_RING(21) IDLE_RING(22) IDLE_RING(23) IDLE_RING(24) IDLE_RING(25)
IDLE_RING(26) IDLE_RING(27) IDLE_RING(28) IDLE_RING(29) IDLE_RING(30) IDLE_RING(31)

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
} quiet SEC(".maps");

__u32 quiet_written = 0;

SEC("tracepoint/sched/sched_process_exec")
int on_exec(void *ctx) {
  // Two execs at once may both write: the ring then holds two records, as quiet as one.
  if (quiet_written) return 0;
  quiet_written = 1;
  struct idle_record *r = bpf_ringbuf_reserve(&quiet, sizeof(*r), 0);
  if (!r) return 0;
  r->seq = 0;
  bpf_ringbuf_submit(r, BPF_RB_NO_WAKEUP);
  return 0;
}
