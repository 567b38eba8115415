// Interface programs: one XDP and one TCX ingress program, both letting every packet pass.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

SEC("xdp")
int pass_xdp(struct xdp_md *ctx) { return XDP_PASS; }

SEC("tcx/ingress")
int pass_tcx(struct __sk_buff *skb) { return -1; /* TCX_NEXT */ }
