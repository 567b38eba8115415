// A ring buffer pinned by name, as two packages of one object (or two objects that declare the
// same ring) share it through the BPF filesystem: every getppid writes one numbered record with
// the caller's process id. The ring holds far more records than a test writes, so none is
// refused while its reader lags.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct pinned_record {
  __u64 seq;
  __u32 tgid;
  __u32 pad;
};
// Keeps the record's struct in the object's BTF, where the daemon looks it up by name.
struct pinned_record *pinned_record_type __attribute__((unused));

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1024 * 1024);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} shared_events SEC(".maps");

__u64 written = 0;

SEC("tracepoint/syscalls/sys_enter_getppid")
int on_getppid(void *ctx) {
  struct pinned_record *r = bpf_ringbuf_reserve(&shared_events, sizeof(*r), 0);
  if (!r) return 0;
  r->seq = __sync_fetch_and_add(&written, 1);
  r->tgid = bpf_get_current_pid_tgid() >> 32;
  r->pad = 0;
  bpf_ringbuf_submit(r, 0);
  return 0;
}
