/*
 * Builds a ustar stream in one string and compresses data with zstd. Each entry adds a 512-byte
 * header, then its content padded to a block boundary; finish returns a copy with the closing
 * blocks, so the builder can go on being used after it. Owner and time are fixed, so the same
 * calls give the same bytes.
 */
#include "tests/support/package_archive.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zelk::test {
namespace {

constexpr std::size_t kBlock = 512;

// Writes width - 1 zero-padded octal digits and a NUL: mode 0644 in an 8-byte field becomes
// 0000644.
void octal(char* field, std::size_t width, std::uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

std::string header(std::string_view name, char type, std::uint32_t mode, std::uint64_t size,
                   std::string_view link) {
  if (name.size() > 100 || link.size() > 100) throw std::invalid_argument("tar name too long");
  std::string h(kBlock, '\0');
  std::copy(name.begin(), name.end(), h.begin());
  octal(h.data() + 100, 8, mode);
  octal(h.data() + 108, 8, 0);
  octal(h.data() + 116, 8, 0);
  octal(h.data() + 124, 12, size);
  octal(h.data() + 136, 12, 1700000000);
  h[156] = type;
  std::copy(link.begin(), link.end(), h.begin() + 157);
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The checksum sums the header's bytes with its own field counted as eight spaces, so this step
  // must come after the other fields are written.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

}  // namespace

TarBuilder& TarBuilder::file(std::string_view name, std::string_view content, std::uint32_t mode) {
  return entry(name, kFile, mode, content);
}

TarBuilder& TarBuilder::dir(std::string_view name, std::uint32_t mode) {
  return entry(name, kDirectory, mode, {});
}

TarBuilder& TarBuilder::entry(std::string_view name, char type, std::uint32_t mode,
                              std::string_view content, std::string_view link) {
  bytes_ += header(name, type, mode, content.size(), link);
  bytes_ += content;
  // Content of 700 bytes gets 324 zeros; the outer modulo keeps empty content, or an exact
  // multiple of 512, from gaining a whole block.
  bytes_.append((kBlock - content.size() % kBlock) % kBlock, '\0');
  return *this;
}

TarBuilder& TarBuilder::raw_header(std::string_view name, char type, std::uint32_t mode,
                                   std::uint64_t size) {
  bytes_ += header(name, type, mode, size, {});
  return *this;
}

std::string TarBuilder::finish() const { return bytes_ + std::string(2 * kBlock, '\0'); }

std::string zstd_compress(std::string_view data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace zelk::test
