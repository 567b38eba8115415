// A closed device list for one cgroup, as a service manager sets one up from a unit's device
// lines: an open, a read, a write or a mknod of a device node goes through only when an entry of
// `allowed` names the device's type and numbers and grants that access. The loader fills the list
// (tests/integration/support/unit_sandbox.cpp); an entry of type 0 ends it.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#define MAX_RULES 32
#define EVERY_MINOR 0xffffffffu

struct device_rule {
  __u32 type;
  __u32 major;
  __u32 minor;
  __u32 access;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, MAX_RULES);
  __type(key, __u32);
  __type(value, struct device_rule);
} allowed SEC(".maps");

SEC("cgroup/dev")
int closed_devices(struct bpf_cgroup_dev_ctx *ctx) {
  const __u32 type = ctx->access_type & 0xffff;
  const __u32 access = ctx->access_type >> 16;
  for (__u32 i = 0; i < MAX_RULES; i++) {
    __u32 key = i;
    const struct device_rule *rule = bpf_map_lookup_elem(&allowed, &key);
    if (!rule || rule->type == 0) break;
    if (rule->type == type && rule->major == ctx->major &&
        (rule->minor == EVERY_MINOR || rule->minor == ctx->minor) && (access & ~rule->access) == 0)
      return 1;
  }
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
