/*
 * Runs table-driven cases against the ring-buffer symbol lookup, the program classifier and the
 * pin-name check. The lookup cases share one small in-memory BTF and one log sink; the sink is
 * cleared before each case, so a line logged by one case cannot satisfy the next. The other two
 * tests compare plain inputs with expected answers and need no kernel object.
 */
#include "daemon/core/blobs/scheduler/bpf/bind/bind.hpp"

#include <gtest/gtest.h>
#include <linux/bpf.h>

#include "common/log/logger.hpp"
#include "daemon/core/blobs/scheduler/bpf/resource/progs.hpp"

namespace zelkd::core::blobs::scheduler::bpf::bind {
namespace {

using common::objects::blob::Binding;
using common::objects::blob::BindingKind;

// Calls that add a field act on the type added last, so each struct or union must be followed at
// once by its own fields. Field offsets are in bits: `y` at 32 bits is byte 4, the offset the test
// later expects for `rec.y`.
struct Btf {
  std::unique_ptr<struct btf, void (*)(struct btf*)> b{btf__new_empty(), btf__free};
  Btf() {
    struct btf* btf = b.get();
    const int u32 = btf__add_int(btf, "unsigned int", 4, 0);
    // The typedef comes first: a lookup by name alone would find it instead of the struct.
    const int fwd = btf__add_fwd(btf, "rec", BTF_FWD_STRUCT);
    btf__add_typedef(btf, "rec", fwd);
    btf__add_struct(btf, "rec", 8);
    btf__add_field(btf, "x", u32, 0, 0);
    btf__add_field(btf, "y", u32, 32, 0);
    btf__add_union(btf, "u", 4);
    btf__add_field(btf, "x", u32, 0, 0);
  }
};

// The map name is fixed to `events`, which the expected messages below contain.
Binding binding(BindingKind kind, const std::string& opts) {
  return Binding{"events", kind, toml::parse(opts)};
}

TEST(RingBufSymTab, FindsTheNamedStructOrSaysWhyNot) {
  struct Case {
    std::string name;
    Binding binding;
    std::string error;  // empty: bound
    std::string log;    // empty: nothing logged
  };
  // The embedded-NUL case hands TOML an escape that decodes to `rec` plus a zero byte. A lookup
  // that stopped at the zero would find `rec` and succeed, so the case expects a failure.
  const std::vector<Case> cases = {
      {"struct behind a same-named typedef", binding(BindingKind::RingBuf, "btf_struct = 'rec'"),
       "", ""},
      {"data binding", binding(BindingKind::Data, "btf_struct = 'rec'"),
       "Invalid kind of binding for map: `events`", "Incorrect kind of binding: Data"},
      {"no options", binding(BindingKind::RingBuf, ""),
       "Invalid bind opt for map `events`: `btf_struct`", ""},
      {"number", binding(BindingKind::RingBuf, "btf_struct = 5"),
       "Invalid bind opt for map `events`: `btf_struct`", ""},
      {"missing type", binding(BindingKind::RingBuf, "btf_struct = 'nope'"),
       "Failed to bind map: `Missing type nope`",
       "Failed to find BTF struct: nope in ring buffer map: events. Received error: Failed to bind "
       "map: `Missing type nope`"},
      {"union", binding(BindingKind::RingBuf, "btf_struct = 'u'"),
       "Invalid bind opt for map `events`: `u`", "Failed to find BTF struct: u"},
      {"embedded NUL", binding(BindingKind::RingBuf, "btf_struct = \"rec\\u0000\""),
       "Failed to bind map: `Missing type rec", "Failed to find BTF struct"},
  };
  Btf btf;
  common::log::CaptureSink sink;
  for (const auto& c : cases) {
    sink.clear();
    auto tab = ring_buf_sym_tab(btf.b.get(), "events", c.binding);
    if (c.error.empty()) {
      ASSERT_TRUE(tab) << c.name << ": " << tab.error().display();
      EXPECT_EQ(tab->table().at("rec.y").offset, 4u) << c.name;
    } else {
      ASSERT_FALSE(tab) << c.name;
      // Compares only as many characters as the case gives, so the NUL case can stop its expected
      // text before the zero byte.
      EXPECT_EQ(tab.error().display().substr(0, c.error.size()), c.error) << c.name;
    }
    if (c.log.empty()) {
      EXPECT_TRUE(
          sink.lines("zelkd::core::blobs::scheduler::bpf::bind::maps::ring_buf::sym_tab").empty())
          << c.name;
    } else {
      EXPECT_TRUE(sink.contains(c.log)) << c.name;
    }
  }
}

// Both numbers decide the kind: attach type 46 is Tcx for a SCHED_CLS program but Simple for a
// tracepoint.
TEST(ProgramKind, TcxNetkitAndXdpByTypeAndAttachType) {
  using resource::ProgKind;
  struct Case {
    std::uint32_t prog_type;
    std::uint32_t attach;
    ProgKind kind;
  };
  const std::vector<Case> cases = {
      {BPF_PROG_TYPE_SCHED_CLS, 46, ProgKind::Tcx},
      {BPF_PROG_TYPE_SCHED_CLS, 47, ProgKind::Tcx},
      {BPF_PROG_TYPE_SCHED_CLS, 54, ProgKind::Netkit},
      {BPF_PROG_TYPE_SCHED_CLS, 55, ProgKind::Netkit},
      {BPF_PROG_TYPE_SCHED_CLS, 0, ProgKind::Simple},
      {BPF_PROG_TYPE_SCHED_CLS, 48, ProgKind::Simple},
      {BPF_PROG_TYPE_XDP, 37, ProgKind::Xdp},
      {BPF_PROG_TYPE_XDP, 0, ProgKind::Simple},
      {BPF_PROG_TYPE_TRACEPOINT, 46, ProgKind::Simple},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resource::classify_program(c.prog_type, c.attach), c.kind)
        << c.prog_type << "/" << c.attach;
}

TEST(PinNames, OnlyOneSafeComponent) {
  struct Case {
    std::string name;
    bool safe;
  };
  // `a\0b` is built with an explicit length, since the plain constructor would stop at the zero
  // and test just `a`. Three dots are an ordinary name, unlike one or two.
  const std::vector<Case> cases = {
      {"events", true}, {"sched_ev.data", true}, {"", false},     {".", false},
      {"..", false},    {"a/b", false},          {"/abs", false}, {std::string("a\0b", 3), false},
      {"...", true}};
  for (const auto& c : cases) EXPECT_EQ(resource::is_safe_component(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace zelkd::core::blobs::scheduler::bpf::bind
