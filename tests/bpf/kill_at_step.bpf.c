// Counts the completed system calls of one process (or of the children of one process) that change
// the file system (renames, unlinks, directories and links made, flushes, mode changes, extended
// attributes set, files created or truncated) and signals the process on the way out of the n-th
// (SIGKILL unless told otherwise), before it runs another instruction of its own. The test sets
// target_tgid, kill_at, signal and by_parent in `state` and reads `steps` back.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

struct step_state {
  __u32 target_tgid;
  __u32 signal;  // 0: SIGKILL
  __u64 kill_at;  // 0: count only
  __u64 steps;
  // Non-zero: the processes counted are the children of target_tgid (a daemon the test starts,
  // counted from its fork on), not target_tgid itself.
  __u32 by_parent;
  __u32 pad;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct step_state);
} state SEC(".maps");

#define FLAG_CREAT 0100
#define FLAG_TRUNC 01000

// x86-64 system call numbers.
static __always_inline int changes_files(long id, struct pt_regs *regs) {
  switch (id) {
    case 2:  // open
      return (BPF_CORE_READ(regs, si) & (FLAG_CREAT | FLAG_TRUNC)) != 0;
    case 257:  // openat
      return (BPF_CORE_READ(regs, dx) & (FLAG_CREAT | FLAG_TRUNC)) != 0;
    case 74:   // fsync
    case 75:   // fdatasync
    case 77:   // ftruncate
    case 82:   // rename
    case 83:   // mkdir
    case 84:   // rmdir
    case 85:   // creat
    case 86:   // link
    case 87:   // unlink
    case 88:   // symlink
    case 90:   // chmod
    case 91:   // fchmod
    case 162:  // sync
    case 188:  // setxattr
    case 189:  // lsetxattr
    case 190:  // fsetxattr
    case 258:  // mkdirat
    case 263:  // unlinkat
    case 264:  // renameat
    case 265:  // linkat
    case 266:  // symlinkat
    case 268:  // fchmodat
    case 306:  // syncfs
    case 316:  // renameat2
      return 1;
    default:
      return 0;
  }
}

SEC("tp_btf/sys_exit")
int BPF_PROG(on_sys_exit, struct pt_regs *regs, long ret) {
  __u32 zero = 0;
  struct step_state *s = bpf_map_lookup_elem(&state, &zero);
  if (!s || s->target_tgid == 0 || ret < 0) return 0;
  __u32 who = (__u32)(bpf_get_current_pid_tgid() >> 32);
  if (s->by_parent) {
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    who = BPF_CORE_READ(task, real_parent, tgid);
  }
  if (s->target_tgid != who) return 0;
  if (!changes_files(BPF_CORE_READ(regs, orig_ax), regs)) return 0;
  __u64 n = __sync_fetch_and_add(&s->steps, 1) + 1;
  if (s->kill_at != 0 && n == s->kill_at) bpf_send_signal(s->signal ? s->signal : 9);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
