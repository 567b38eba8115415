#pragma once
// A file of a fixture tree whose reads wait until the test lets them go, for tests of reads that
// another process, a driver or a mount holds up in the kernel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::test {

// A file of a fixture tree whose reads never end: a FIFO that the test holds open for reading and
// writing and never writes, so a reader's open returns and its read waits in the kernel, as a read
// of a command line waits for a memory lock that a process holds. `release` puts an empty regular
// file in its place and lets the reads under way end. Whether it was opened is seen (not how
// often: the kernel merges opens that follow each other unread into one event).
class HeldFile {
 public:
  explicit HeldFile(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    held_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(held_, 0);
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(::inotify_add_watch(watch_, path_.c_str(), IN_OPEN), 0);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    release();
    ::close(watch_);
  }

  // Whether the file was opened.
  bool opened() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->mask & IN_OPEN) opened_ = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opened_;
  }
  // Waits for the file to be opened; false if it has not been after a long while.
  bool wait_for_open() {
    for (int round = 0; round < 300 && !opened(); ++round) {
      pollfd p{watch_, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return opened();
  }

  void release() {
    if (held_ < 0) return;
    const auto plain = path_.string() + ".plain";
    {
      std::ofstream(plain).flush();
    }
    std::filesystem::rename(plain, path_);
    ::close(held_);
    held_ = -1;
  }

 private:
  std::filesystem::path path_;
  int held_ = -1;
  int watch_ = -1;
  bool opened_ = false;
};

}  // namespace zelk::test
