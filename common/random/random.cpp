#include "common/random/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/log/logger.hpp"

namespace common::random {

void fill_secure(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No randomness means no secure identifiers or keys: nothing safe is left to do.
      const int err = errno;
      const auto log = common::log::get("common::random");
      log->critical("getrandom failed: {}", std::strerror(err));
      log->flush();
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

namespace {

struct Buffered {
  static constexpr std::size_t kSize = 4096;
  std::uint8_t bytes[kSize];
  std::size_t pos = kSize;  // bytes before `pos` are used; starts empty
};

thread_local Buffered buffered;

// After a fork the child's only thread is the one that forked: its buffer is a copy of the
// parent's, and must not hand out the same bytes.
void forget_buffer_in_child() {
  std::memset(buffered.bytes, 0, sizeof buffered.bytes);
  buffered.pos = Buffered::kSize;
}

}  // namespace

void fill_secure_buffered(std::span<std::uint8_t> out) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_buffer_in_child); });
  Buffered& b = buffered;
  std::size_t done = 0;
  while (done < out.size()) {
    if (b.pos == Buffered::kSize) {
      fill_secure(b.bytes);
      b.pos = 0;
    }
    const std::size_t n = std::min(out.size() - done, Buffered::kSize - b.pos);
    std::memcpy(out.data() + done, b.bytes + b.pos, n);
    // Bytes handed out are not kept where a later reader of this memory could find them.
    std::memset(b.bytes + b.pos, 0, n);
    b.pos += n;
    done += n;
  }
}

std::uint64_t uniform_below(std::uint64_t bound) {
  // Reject the top partial range so every residue is equally likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint64_t x = 0;
    fill_secure({reinterpret_cast<std::uint8_t*>(&x), sizeof x});
    if (x < limit) return x % bound;
  }
}

std::string random_string(std::size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  // One byte per character with rejection: for 62 symbols, bytes >= 248 are redrawn.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::uint8_t buf[64];
  std::size_t pos = sizeof buf;
  while (out.size() < length) {
    if (pos == sizeof buf) {
      fill_secure(buf);
      pos = 0;
    }
    const std::uint8_t b = buf[pos++];
    if (b < limit) out.push_back(alphabet[b % alphabet.size()]);
  }
  return out;
}

}  // namespace common::random
