// Reports every program execution on the host: one ring-buffer record per successful exec, with
// the process ids, the user id and the new command name.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

struct exec_event {
  __u32 pid;
  __u32 ppid;
  __u32 uid;
  char comm[16];
};
// Types used only inside a function leave no trace in the object's BTF; this global keeps the
// record's struct there, so the daemon can find it by the name the ZELK file binds.
struct exec_event *exec_event_type __attribute__((unused));

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} events SEC(".maps");

SEC("tracepoint/sched/sched_process_exec")
int on_exec(struct trace_event_raw_sched_process_exec *ctx) {
  struct exec_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return 0;  // the ring is full: the kernel drops this one rather than block
  struct task_struct *task = (struct task_struct *)bpf_get_current_task_btf();
  e->pid = bpf_get_current_pid_tgid() >> 32;
  e->ppid = task->real_parent->tgid;
  e->uid = (__u32)bpf_get_current_uid_gid();
  bpf_get_current_comm(e->comm, sizeof(e->comm));
  bpf_ringbuf_submit(e, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
