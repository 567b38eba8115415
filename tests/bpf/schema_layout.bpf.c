// Layout fixture for the record decoder: a padded ring-buffer record and data-section variables whose
// offsets the compiler chooses (with padding between them), read back through the object's BTF.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct layout_event {
  __u8 kind;        // 0, then 3 bytes of padding
  __u32 pid;        // 4
  __u64 ts;         // 8
  char comm[6];     // 16, then 2 bytes of padding
  __u64 bytes;      // 24
  __s16 delta;      // 32
  const __u8 tail;  // 34, then 5 bytes of padding to 40
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
} layout_events SEC(".maps");

// .data: a one-byte flag followed by an 8-byte counter, which the compiler aligns to 8.
char data_flag = 'z';
__u64 data_counter = 0x1122334455667788ULL;
__s32 data_level = -7;

// .bss; last_event also puts the record's struct into the BTF.
__u32 bss_small;
__u64 bss_large;
struct layout_event last_event;

// .rodata
const volatile __u16 ro_port = 8080;
const volatile __u64 ro_limit = 77;

SEC("tracepoint/syscalls/sys_enter_getpid")
int emit_layout_event(void *ctx) {
  struct layout_event *e = bpf_ringbuf_reserve(&layout_events, sizeof(*e), 0);
  if (!e) return 0;
  e->kind = data_flag;
  e->pid = bpf_get_current_pid_tgid() >> 32;
  e->ts = bpf_ktime_get_ns() + data_counter + ro_limit;
  bpf_get_current_comm(e->comm, sizeof(e->comm));
  e->bytes = bss_large + ro_port;
  e->delta = data_level;
  bss_small++;
  __builtin_memcpy(&last_event, e, sizeof(last_event));
  bpf_ringbuf_submit(e, 0);
  return 0;
}
