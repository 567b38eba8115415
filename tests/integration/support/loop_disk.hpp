#pragma once
// An ext4 image on a loop device, for process-level tests that need a file system of their own: one
// attached to another loop device between two starts, as a reboot that renumbers devices does, or
// one frozen (no write to it ends until it is thawed), as a mount whose server stops answering
// holds up whatever writes to it. Mount it only on a directory the test made itself, in a private
// mount namespace (private_mounts.hpp). The destructor thaws, unmounts and detaches whatever is
// left.
//
//   zelk::test::LoopDisk disk(dir / "disk.img");
//   ASSERT_EQ(disk.make(), "");
//   ASSERT_EQ(disk.mount(dir / "mnt"), "");

#include <filesystem>
#include <string>
#include <vector>

namespace zelk::test {

class LoopDisk {
 public:
  explicit LoopDisk(std::filesystem::path image) : image_(std::move(image)) {}
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  // Each answers an empty string on success, else what failed.
  // A fresh file system on the image, attached.
  std::string make();
  // Attached again on another loop device (never the number it had), as a reboot may renumber it.
  std::string reattach();
  std::string mount(const std::filesystem::path& where);
  std::string unmount();
  // Every write to the mounted file system waits until `thaw` (or the destructor).
  std::string freeze();
  std::string thaw();
  const std::string& device() const { return device_; }

 private:
  std::string attach(const std::filesystem::path& image);
  void detach(const std::string& device);

  std::filesystem::path image_;
  std::string device_;
  std::filesystem::path mounted_;
  bool frozen_ = false;
  std::vector<std::string> attached_;
};

}  // namespace zelk::test
