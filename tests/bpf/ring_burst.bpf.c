// Writes 64-byte records into a small ring buffer on demand: each run of a producer (through
// BPF_PROG_TEST_RUN) writes as many records as its context asks for, counting those the ring took
// and those it refused at reserve time. Each record carries its sequence number and the TAI time
// read just before it was committed. The ring's size may be changed before the object is loaded.
// `produce` wakes the ring's reader as the kernel does by default (for the first record after the
// reader caught up); `produce_quiet` never wakes it; `produce_past_half` wakes it only once the
// ring is more than half full, as a program that batches its own wake-ups does. `produce_held`
// commits some records, then reserves one more and copies a user page into it before submitting
// it: while the copy waits for that page, the reservation stays uncommitted at the head of
// whatever the reader has not read.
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

struct held_args {
  __u32 before;  // records committed before the held one
  __u32 pad;
  __u64 addr;  // the user address copied into the held record's payload
};

enum wake_mode { WAKE_DEFAULT, WAKE_NEVER, WAKE_PAST_HALF };

// The next record reserved and numbered, or null (counted as dropped) when the ring is full.
static __always_inline struct burst_record *reserve_next(void) {
  struct burst_record *r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    dropped++;
    return 0;
  }
  r->seq = produced;
  r->cpu = bpf_get_smp_processor_id();
  return r;
}

// Stamps the record with the time of its commit and commits it.
static __always_inline void commit(struct burst_record *r, __u64 flags) {
  __u64 now = bpf_ktime_get_tai_ns();
  r->commit_sec = now / 1000000000;
  r->commit_nsec = now % 1000000000;
  bpf_ringbuf_submit(r, flags);
  produced++;
}

static long write_one(__u32 i, void *ctx) {
  const enum wake_mode mode = *(enum wake_mode *)ctx;
  struct burst_record *r = reserve_next();
  if (!r) return 0;
  for (int k = 0; k < 5; k++) r->payload[k] = produced * (k + 1);
  __u64 flags = 0;  // wakes the reader only when it had caught up
  if (mode == WAKE_NEVER) {
    flags = BPF_RB_NO_WAKEUP;
  } else if (mode == WAKE_PAST_HALF) {
    const __u64 filled = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA);
    flags = filled * 2 > bpf_ringbuf_query(&events, BPF_RB_RING_SIZE) ? BPF_RB_FORCE_WAKEUP
                                                                       : BPF_RB_NO_WAKEUP;
  }
  commit(r, flags);
  return 0;
}

static int write_records(struct burst_args *args, enum wake_mode mode) {
  bpf_loop(args->count, write_one, &mode, 0);
  return 0;
}

SEC("syscall")
int produce(struct burst_args *args) { return write_records(args, WAKE_DEFAULT); }

SEC("syscall")
int produce_quiet(struct burst_args *args) { return write_records(args, WAKE_NEVER); }

SEC("syscall")
int produce_past_half(struct burst_args *args) { return write_records(args, WAKE_PAST_HALF); }

SEC("syscall")
int produce_held(struct held_args *args) {
  enum wake_mode mode = WAKE_DEFAULT;
  bpf_loop(args->before, write_one, &mode, 0);
  struct burst_record *r = reserve_next();
  if (!r) return 0;
  // Zeroes the payload if the copy fails.
  bpf_copy_from_user(r->payload, sizeof(r->payload), (const void *)args->addr);
  commit(r, 0);
  return 0;
}
