// A tracepoint that reports each getpid() of one process through a ring buffer of a padded record,
// with globals in .data, .bss and .rodata that the daemon's bind options set.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

// Holes after kind and after port: the decoder must use the compiler's offsets.
struct sched_event {
  __u8 kind;
  __u32 pid;
  __u64 ts;
  char comm[16];
  __u16 port;
  __u64 cookie;
  __s32 level;
  __u32 seq;
};

// A typedef of the same name must not hide the struct from the binding.
typedef struct sched_event sched_event;
// Keeps both in the object's BTF, where the daemon looks the record up by name.
sched_event *record_type __attribute__((unused));

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 64 * 1024);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4);
  __type(key, __u32);
  __type(value, __u64);
} lookup SEC(".maps");

__u64 cookie = 1;          // .data
__u32 target_tgid = 0;     // .bss
__u32 seq = 0;             // .bss
const volatile __s32 level = 3;  // .rodata

SEC("tracepoint/syscalls/sys_enter_getpid")
int on_getpid(void *ctx) {
  __u64 id = bpf_get_current_pid_tgid();
  if (target_tgid == 0 || (__u32)(id >> 32) != target_tgid) return 0;
  sched_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return 0;
  __builtin_memset(e, 0, sizeof(*e));
  e->kind = 7;
  e->pid = (__u32)id;  // the calling thread
  e->ts = bpf_ktime_get_ns();
  bpf_get_current_comm(e->comm, sizeof(e->comm));
  e->port = 8080;
  e->cookie = cookie;
  e->level = level;
  e->seq = seq;
  seq = seq + 1;  // one caller at a time in the tests
  bpf_ringbuf_submit(e, 0);
  return 0;
}
