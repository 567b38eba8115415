#include "common/random/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace common::random {

void fill_secure(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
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
