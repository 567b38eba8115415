#pragma once
// Package archives made at test time: a tar stream written entry by entry (any name, type, mode or
// link, so tests can build the hostile archives a registry might serve) and its zstd compression.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::test {

class TarBuilder {
 public:
  // Type flags of the ustar format.
  static constexpr char kFile = '0';
  static constexpr char kHardLink = '1';
  static constexpr char kSymlink = '2';
  static constexpr char kCharDevice = '3';
  static constexpr char kBlockDevice = '4';
  static constexpr char kDirectory = '5';
  static constexpr char kFifo = '6';

  TarBuilder& file(std::string_view name, std::string_view content, std::uint32_t mode = 0644);
  TarBuilder& dir(std::string_view name, std::uint32_t mode = 0755);
  // Any entry: a link's target goes in `link`. Names longer than 100 bytes are not supported.
  TarBuilder& entry(std::string_view name, char type, std::uint32_t mode, std::string_view content,
                    std::string_view link = {});
  // A file entry whose header announces `size` bytes, of which only `content` follows.
  TarBuilder& raw_header(std::string_view name, char type, std::uint32_t mode, std::uint64_t size);

  // The archive with its two closing zero blocks.
  std::string finish() const;

 private:
  std::string bytes_;
};

// One zstd frame holding `data`.
std::string zstd_compress(std::string_view data, int level = 3);

}  // namespace zelk::test
