// Smallest loadable object for the program and map records: one socket filter, one array map and one
// ring buffer, so the kernel hands out ids and map information.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 4);
  __type(key, __u32);
  __type(value, __u64);
} record_counts SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
} record_events SEC(".maps");

SEC("socket")
int count_packets(struct __sk_buff *skb) {
  __u32 key = 0;
  __u64 *n = bpf_map_lookup_elem(&record_counts, &key);
  if (n) __sync_fetch_and_add(n, 1);
  return 0;
}
