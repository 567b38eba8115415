// Writes 64-byte records into a small ring buffer on demand: each run of `produce` (through
// BPF_PROG_TEST_RUN) writes as many records as its context asks for, counting those the ring took
// and those it refused at reserve time. Each record carries its sequence number and the TAI time
// read just before it was committed. The ring's size may be changed before the object is loaded.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct burst_record {
  __u64 seq;
  __u64 commit_sec;
  __u32 commit_nsec;
  __u32 cpu;
  __u64 payload[5];
};

// Keeps the record's type in the object's BTF for the binding.
struct burst_record *burst_record_type __attribute__((unused));

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 16 * 1024);
} events SEC(".maps");

__u64 produced = 0;
__u64 dropped = 0;

struct burst_args {
  __u32 count;
};

static long write_one(__u32 i, void *ctx) {
  struct burst_record *r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    dropped++;
    return 0;
  }
  r->seq = produced;
  r->cpu = bpf_get_smp_processor_id();
  for (int k = 0; k < 5; k++) r->payload[k] = produced * (k + 1);
  __u64 now = bpf_ktime_get_tai_ns();
  r->commit_sec = now / 1000000000;
  r->commit_nsec = now % 1000000000;
  bpf_ringbuf_submit(r, 0);  // wakes the reader only when it had caught up
  produced++;
  return 0;
}

SEC("syscall")
int produce(struct burst_args *args) {
  bpf_loop(args->count, write_one, 0, 0);
  return 0;
}
