// Emits one ring-buffer record per getppid() call of the process whose tgid is target_tgid.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

struct smoke_event {
  __u32 pid;
  __u32 tgid;
  __u64 ts;
  __u64 cookie;
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
} events SEC(".maps");

// Lives in .rodata, so a loader has to set it before the object is loaded. Left at 0 it matches no
// caller, since no process that makes a system call has tgid 0.
const volatile __u32 target_tgid = 0;

SEC("tracepoint/syscalls/sys_enter_getppid")
int on_getppid(void *ctx) {
  // The process id is in the upper 32 bits, the calling thread's id in the lower.
  __u64 id = bpf_get_current_pid_tgid();
  if ((__u32)(id >> 32) != target_tgid) return 0;
  struct smoke_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return 0;
  e->pid = (__u32)id;
  e->tgid = (__u32)(id >> 32);
  e->ts = bpf_ktime_get_ns();
  e->cookie = 0x5a454c4bULL;
  bpf_ringbuf_submit(e, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
