// An object that loads and binds but cannot be attached whole: a tracepoint program that attaches
// and a classic tc program, which has no attachment by section name. A launch of it gets as far
// as pinning its ring buffer and attaching one program before it fails.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct tick {
  __u32 pid;
};
// Keeps the record's struct in the object's BTF, where the daemon looks it up by name.
struct tick *tick_type __attribute__((unused));

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
} ticks SEC(".maps");

SEC("tracepoint/syscalls/sys_enter_getppid")
int half_tp(void *ctx) {
  struct tick *t = bpf_ringbuf_reserve(&ticks, sizeof(*t), 0);
  if (!t) return 0;
  t->pid = bpf_get_current_pid_tgid() >> 32;
  bpf_ringbuf_submit(t, 0);
  return 0;
}

SEC("tc")
int half_tc(struct __sk_buff *skb) { return 0; }
