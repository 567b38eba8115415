/*
 * Opens and loads the BPF object before each test, which then finds programs and maps in it by
 * name.
 */
#pragma once
// Test helper: the records object opened and loaded into the kernel, so programs and maps have ids.

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace common::objects::bpf::testing {

class LoadedObject : public ::testing::Test {
 protected:
  void SetUp() override {
    obj_.reset(bpf_object__open_file(ZELK_BPF_RECORDS_PATH, nullptr));
    ASSERT_TRUE(obj_) << "cannot open " << ZELK_BPF_RECORDS_PATH;
    const int err = bpf_object__load(obj_.get());
    // Loading needs privileges, so a refused load skips the test instead of failing it.
    if (err == -EPERM) GTEST_SKIP() << "loading BPF programs is not permitted here";
    ASSERT_EQ(err, 0) << std::strerror(-err);
  }

  struct bpf_program* program(const char* name) const {
    return bpf_object__find_program_by_name(obj_.get(), name);
  }
  struct bpf_map* map(const char* name) const {
    return bpf_object__find_map_by_name(obj_.get(), name);
  }

  struct Close {
    void operator()(struct bpf_object* o) const { bpf_object__close(o); }
  };
  // Owns the programs and maps too: pointers from program() and map() end with it.
  std::unique_ptr<struct bpf_object, Close> obj_;
};

}  // namespace common::objects::bpf::testing
