#pragma once
// A test fixture: one BPF object file opened and loaded into the kernel, so that its programs and
// maps have kernel ids. A test derives from it with the object's path; where loading BPF programs
// is not permitted, the test is skipped.

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace zelk::test {

class LoadedBpfObject : public ::testing::Test {
 protected:
  explicit LoadedBpfObject(std::string path) : path_(std::move(path)) {}

  void SetUp() override {
    obj_.reset(bpf_object__open_file(path_.c_str(), nullptr));
    ASSERT_TRUE(obj_) << "cannot open " << path_;
    const int err = bpf_object__load(obj_.get());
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
  std::string path_;
  std::unique_ptr<struct bpf_object, Close> obj_;
};

}  // namespace zelk::test
