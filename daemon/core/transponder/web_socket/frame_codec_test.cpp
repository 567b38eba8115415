#include "daemon/core/transponder/web_socket/frame_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bytes allocated on this thread while a test counts them: what the parser's copies and buffers
// cost, seen from outside. ThreadSanitizer's runtime owns operator new, so there the tests that
// count are skipped.
#if __has_feature(thread_sanitizer)
#define ZELK_COUNTS_ALLOCATIONS 0
#else
#define ZELK_COUNTS_ALLOCATIONS 1
namespace {
thread_local bool counting = false;
thread_local std::size_t counted = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) counted += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting) counted += n;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace zelkd::core::transponder::web_socket {

struct FrameParserTestPeer {
  // Bytes held and not yet handed out as frames.
  static std::size_t buffered(const FrameParser& p) {
    return p.buffer_.size() - p.offset_ + (p.message_ ? p.message_->size : 0);
  }
};

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Unmasks a client frame the way a server does, to check what was put on the wire.
Frame unmask(const std::vector<std::uint8_t>& wire, std::size_t* head_len = nullptr) {
  Frame f;
  f.fin = wire[0] & 0x80;
  f.opcode = static_cast<Opcode>(wire[0] & 0x0f);
  std::uint64_t n = wire[1] & 0x7f;
  std::size_t pos = 2;
  if (n == 126) {
    n = (wire[2] << 8) | wire[3];
    pos = 4;
  } else if (n == 127) {
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | wire[2 + i];
    pos = 10;
  }
  EXPECT_TRUE(wire[1] & 0x80) << "client frames are masked";
  const std::uint8_t* key = &wire[pos];
  pos += 4;
  if (head_len) *head_len = pos;
  for (std::uint64_t i = 0; i < n; ++i) f.payload.push_back(wire[pos + i] ^ key[i % 4]);
  EXPECT_EQ(pos + n, wire.size());
  return f;
}

TEST(ClientFrame, LengthFormsAndMaskingRoundTrip) {
  struct Case {
    std::size_t size;
    std::size_t head;  // header bytes including the mask key
  };
  for (const Case& c :
       {Case{0, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14}, Case{70001, 14}}) {
    std::vector<std::uint8_t> payload(c.size);
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::uint8_t> wire;
    encode_client_frame(wire, Opcode::Binary, payload, 0xa1b2c3d4);
    std::size_t head = 0;
    Frame f = unmask(wire, &head);
    EXPECT_EQ(head, c.head) << c.size;
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.opcode, Opcode::Binary);
    EXPECT_EQ(f.payload, payload) << c.size;
  }
}

// Frames built in place one after another in a buffer that already holds bytes: each payload of
// every length form ends up behind its own head, masked with its own key, the bytes before it
// untouched, exactly as encode_client_frame writes it.
TEST(ClientFrame, FramesBuiltInPlaceFollowEachOther) {
  const std::vector<std::size_t> sizes = {0, 125, 126, 400, 65535, 65536, 3};
  std::vector<std::uint8_t> wire = {0xee, 0xff};
  std::vector<std::vector<std::uint8_t>> expected;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::vector<std::uint8_t> payload(sizes[k]);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + k);
    const std::uint32_t mask = 0x01020304u * static_cast<std::uint32_t>(k + 1);
    const std::size_t start = begin_client_frame(wire);
    wire.insert(wire.end(), payload.begin(), payload.end());
    end_client_frame(wire, start, Opcode::Binary, mask);
    std::vector<std::uint8_t> alone;
    encode_client_frame(alone, Opcode::Binary, payload, mask);
    expected.push_back(std::move(alone));
    payloads.push_back(std::move(payload));
  }
  ASSERT_EQ(wire[0], 0xee);
  ASSERT_EQ(wire[1], 0xff);
  std::size_t pos = 2;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    ASSERT_LE(pos + expected[k].size(), wire.size());
    const std::vector<std::uint8_t> one(
        wire.begin() + static_cast<std::ptrdiff_t>(pos),
        wire.begin() + static_cast<std::ptrdiff_t>(pos + expected[k].size()));
    EXPECT_EQ(one, expected[k]);
    EXPECT_EQ(unmask(one).payload, payloads[k]);
    pos += expected[k].size();
  }
  EXPECT_EQ(pos, wire.size());
}

TEST(FrameParser, HandsUpFramesFedInPiecesWithoutLosingBytes) {
  // A 300-byte binary frame (16-bit length) then a pong, fed one byte at a time.
  std::vector<std::uint8_t> wire = bytes({0x82, 126, 0x01, 0x2c});
  for (int i = 0; i < 300; ++i) wire.push_back(static_cast<std::uint8_t>(i));
  for (int b : {0x8a, 0x00}) wire.push_back(static_cast<std::uint8_t>(b));
  FrameParser parser;
  std::vector<Frame> got;
  for (std::uint8_t b : wire) {
    parser.feed(std::span<const std::uint8_t>(&b, 1));
    for (;;) {
      auto next = parser.next();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload.size(), 300u);
  EXPECT_EQ(got[0].payload[299], static_cast<std::uint8_t>(299));
  EXPECT_EQ(got[1].opcode, Opcode::Pong);
  EXPECT_TRUE(got[1].payload.empty());
  EXPECT_EQ(FrameParserTestPeer::buffered(parser), 0u);
}

TEST(FrameParser, RefusesWhatTheProtocolForbids) {
  struct Case {
    std::vector<std::uint8_t> wire;
    FrameErrorKind kind;
    const char* text;  // follows "Received error: " in the read's log line
    std::optional<std::uint16_t> close_code;
    std::uint64_t max_payload = kMaxFramePayload;
  };
  using K = FrameErrorKind;
  std::vector<std::uint8_t> ping126 = bytes({0x89, 126, 0x00, 126});
  ping126.resize(4 + 126);
  const std::vector<Case> cases = {
      {bytes({0xc2, 0x00}), K::ReservedBits, "reserved bits set without an extension", 1002},
      {bytes({0x83, 0x00}), K::UnknownOpcode, "unknown opcode 3", 1002},
      {bytes({0x09, 0x00}), K::FragmentedControl, "fragmented control frame", 1002},
      {bytes({0x82, 0x81, 1, 2, 3, 4, 5}), K::MaskedFrame, "masked frame from the server", 1002},
      {ping126, K::ControlTooLong, "control frame payload of 126 bytes", 1002},
      {bytes({0x81, 0x02, 0xc3, 0x28}), K::TextNotUtf8, "text frame payload is not valid UTF-8",
       1007},
      // A text message in fragments is checked whole: 0xc3 then 0x28 is no character.
      {bytes({0x01, 0x01, 0xc3, 0x80, 0x01, 0x28}), K::TextNotUtf8,
       "text frame payload is not valid UTF-8", 1007},
      {bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), K::LengthTopBit,
       "payload length with the most significant bit set", 1002},
      {bytes({0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 0}), K::PayloadTooLong,
       "frame payload of 2097152 bytes exceeds the limit of 2097151", 1009},
      {bytes({0x82, 127, 0, 0, 0, 0, 0x20, 0, 0, 0}), K::PayloadTooLong,
       "frame payload of 536870912 bytes exceeds the limit of 2097151", 1009},
      {bytes({0x80, 0x01, 0xaa}), K::ContinuationWithoutMessage,
       "continuation frame with no message open", 1002},
      {bytes({0x02, 0x01, 0xaa, 0x81, 0x01, 0x61}), K::DataFrameInsideMessage,
       "data frame while a fragmented message is open", 1002},
      // The last fragment's head alone fails the message: its payload is never waited for.
      {bytes({0x02, 0x02, 0xaa, 0xbb, 0x00, 0x01, 0xcc, 0x80, 0x02}), K::MessageTooLong,
       "fragmented message of 5 bytes exceeds the limit of 4", 1009, 5},
  };
  for (const auto& c : cases) {
    FrameParser parser(c.max_payload);
    parser.feed(c.wire);
    auto next = parser.next();
    ASSERT_FALSE(next.has_value()) << c.text;
    EXPECT_EQ(next.error().kind(), c.kind) << c.text;
    EXPECT_EQ(next.error().display(), c.text);
    EXPECT_EQ(next.error().close_code(), c.close_code) << c.text;
    auto again = parser.next();
    ASSERT_FALSE(again.has_value()) << c.text << ": a failed parser stays failed";
    EXPECT_EQ(again.error().kind(), c.kind) << c.text;
  }
}

TEST(FrameParser, AcceptsOneByteBelowTheLimitAndWaitsForItsPayload) {
  FrameParser parser;
  parser.feed(bytes({0x82, 127, 0, 0, 0, 0, 0, 0x1f, 0xff, 0xff, 0xaa}));
  auto next = parser.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  // The same for a message in fragments: 4 bytes joined under a limit of 5.
  FrameParser joined(5);
  joined.feed(bytes({0x02, 0x02, 0xaa, 0xbb, 0x00, 0x01, 0xcc, 0x80, 0x01, 0xdd}));
  auto message = joined.next();
  ASSERT_TRUE(message.has_value()) << message.error().display();
  ASSERT_TRUE(message->has_value());
  EXPECT_EQ((*message)->payload, bytes({0xaa, 0xbb, 0xcc, 0xdd}));
}

// A large frame arrives in pieces as a socket hands them up, with the next frame's first bytes
// behind it. Its payload is handed up whole and in order, and once it has been the parser holds no
// more than its small buffer: the frame's memory leaves with the frame.
TEST(FrameParser, ALargeFrameLeavesNothingBehindOnceHandedUp) {
  constexpr std::size_t kLength = 3 * 1024 * 1024 + 17;
  std::vector<std::uint8_t> wire = {0x82, 127, 0, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8)
    wire.push_back(static_cast<std::uint8_t>(kLength >> shift));
  for (std::size_t i = 0; i < kLength; ++i) wire.push_back(static_cast<std::uint8_t>(i * 7));
  for (const int b : {0x82, 0x01, 0x5a}) wire.push_back(static_cast<std::uint8_t>(b));
  for (const std::size_t piece :
       {std::size_t{1000}, std::size_t{64 * 1024}, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    FrameParser parser(std::uint64_t{64} << 20);
    std::vector<Frame> got;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      parser.feed(std::span(wire).subspan(at, std::min(piece, wire.size() - at)));
      while (auto next = parser.next()) {
        if (!*next) break;
        got.push_back(std::move(**next));
        if (got.size() == 1) {
          EXPECT_LE(parser.held_bytes(), FrameParser::kKeptBuffer);
        }
      }
      EXPECT_LE(parser.held_bytes(), kLength + FrameParser::kKeptBuffer + piece);
    }
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].payload.size(), kLength);
    EXPECT_TRUE(std::equal(got[0].payload.begin(), got[0].payload.end(), wire.begin() + 10));
    EXPECT_EQ(got[1].payload, bytes({0x5a}));
    EXPECT_LE(parser.held_bytes(), FrameParser::kKeptBuffer);
  }
}

// One server frame (unmasked) with the given first byte (FIN and opcode).
void put_frame(std::vector<std::uint8_t>& out, int first, std::span<const std::uint8_t> payload) {
  out.push_back(static_cast<std::uint8_t>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    for (const int b : {126, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)})
      out.push_back(static_cast<std::uint8_t>(b));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

// Fragments come out as one message, in whatever pieces their bytes arrive: the first fragment's
// opcode and the payloads joined in order, the control frames between them handed up as they come.
// A text message is checked whole, so a character cut between two fragments is no fault. Large
// fragments (read into a buffer of their own) join the same way and leave nothing behind.
TEST(FrameParser, JoinsFragmentsIntoOneMessage) {
  std::vector<std::uint8_t> large(FrameParser::kKeptBuffer + 100);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 3);
  const auto seven = bytes({1, 2, 3, 4, 5, 6, 7});
  std::vector<std::uint8_t> wire;
  put_frame(wire, 0x01, bytes({0xc3}));  // text, FIN clear
  put_frame(wire, 0x89, bytes({0x01}));  // ping
  put_frame(wire, 0x80, bytes({0xa9}));  // continuation, FIN set
  put_frame(wire, 0x02, large);          // binary, FIN clear
  put_frame(wire, 0x8a, {});             // pong
  put_frame(wire, 0x00, seven);          // continuation, FIN clear
  put_frame(wire, 0x80, large);          // continuation, FIN set
  put_frame(wire, 0x82, bytes({0x5a}));  // a message of one frame
  std::vector<std::uint8_t> joined = large;
  joined.insert(joined.end(), seven.begin(), seven.end());
  joined.insert(joined.end(), large.begin(), large.end());
  const std::vector<Frame> expected = {{true, Opcode::Ping, bytes({0x01})},
                                       {true, Opcode::Text, bytes({0xc3, 0xa9})},
                                       {true, Opcode::Pong, {}},
                                       {true, Opcode::Binary, joined},
                                       {true, Opcode::Binary, bytes({0x5a})}};
  for (const std::size_t piece : {std::size_t{7}, std::size_t{4096}, wire.size()}) {
    SCOPED_TRACE(piece);
    FrameParser parser;
    std::vector<Frame> got;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      parser.feed(std::span(wire).subspan(at, std::min(piece, wire.size() - at)));
      for (;;) {
        auto next = parser.next();
        ASSERT_TRUE(next.has_value()) << next.error().display();
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fin, expected[i].fin) << i;
      EXPECT_EQ(got[i].opcode, expected[i].opcode) << i;
      EXPECT_TRUE(got[i].payload == expected[i].payload) << i;
    }
    EXPECT_EQ(FrameParserTestPeer::buffered(parser), 0u);
    EXPECT_LE(parser.held_bytes(), FrameParser::kKeptBuffer);
  }
}

// A message's bytes as a socket hands them up, `piece` bytes a read; the messages handed up, the
// bytes allocated meanwhile and the most the parser held between reads.
struct Parsed {
  std::vector<Frame> frames;
  std::size_t allocated = 0;
  std::size_t peak_held = 0;
};
Parsed parse_counting(FrameParser& parser, std::span<const std::uint8_t> wire, std::size_t piece) {
  Parsed out;
  out.frames.reserve(8);
#if ZELK_COUNTS_ALLOCATIONS
  counted = 0;
  counting = true;
#endif
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    parser.feed(wire.subspan(at, std::min(piece, wire.size() - at)));
    for (;;) {
      auto next = parser.next();
      EXPECT_TRUE(next.has_value()) << next.error().display();
      if (!next || !*next) break;
      out.frames.push_back(std::move(**next));
    }
    out.peak_held = std::max(out.peak_held, parser.held_bytes());
  }
#if ZELK_COUNTS_ALLOCATIONS
  counting = false;
  out.allocated = counted;
#endif
  return out;
}

// A message of many fragments costs a few times its own size however many fragments carry it and
// however small they are: one-byte fragments, fragments the buffer takes whole and fragments
// larger than it (each of those read straight into the message) alike. Each fragment copying the
// message so far would cost the message times half the fragments; each kept in an allocation of
// its own would cost that allocation's overhead, tens of bytes for a byte.
TEST(FrameParser, AMessageOfManyFragmentsCostsAFewTimesItsSize) {
#if !ZELK_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted only where the test owns operator new";
#endif
  struct Case {
    std::size_t fragment;
    std::size_t fragments;
  };
  for (const Case c :
       {Case{1, 1'000'000}, Case{8 * 1024, 1000}, Case{FrameParser::kKeptBuffer + 4096, 48}}) {
    SCOPED_TRACE(c.fragment);
    std::vector<std::uint8_t> wire;
    for (std::size_t i = 0; i < c.fragments; ++i) {
      std::vector<std::uint8_t> payload(c.fragment, static_cast<std::uint8_t>(i));
      put_frame(wire, (i == 0 ? 0x02 : 0x00) | (i + 1 == c.fragments ? 0x80 : 0x00), payload);
    }
    const std::size_t message = c.fragment * c.fragments;
    FrameParser parser(std::uint64_t{64} << 20);
    const Parsed parsed = parse_counting(parser, wire, 64 * 1024);
    ASSERT_EQ(parsed.frames.size(), 1u);
    const auto& payload = parsed.frames[0].payload;
    ASSERT_EQ(payload.size(), message);
    for (std::size_t i = 0; i < c.fragments; ++i) {
      ASSERT_EQ(payload[i * c.fragment], static_cast<std::uint8_t>(i)) << i;
      ASSERT_EQ(payload[(i + 1) * c.fragment - 1], static_cast<std::uint8_t>(i)) << i;
    }
    EXPECT_LE(parsed.allocated, 3 * message);
    EXPECT_LE(parsed.peak_held, message + (2u << 20));
  }
}

// A head says how much is coming, not what has come: a frame, or a fragment, declaring the most a
// message may hold costs memory only as its bytes arrive.
TEST(FrameParser, AHeadDeclaringTheLimitAllocatesOnlyAsItsBytesArrive) {
#if !ZELK_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted only where the test owns operator new";
#endif
  constexpr std::uint64_t kLimit = std::uint64_t{512} << 20;
  constexpr std::uint64_t kMost = kLimit - 1;
  auto head = [](int first, std::uint64_t length) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(first), 127};
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    return out;
  };
  std::vector<std::uint8_t> one_frame = head(0x82, kMost);
  // A first fragment of 100 bytes, then a continuation that brings the message to the limit.
  std::vector<std::uint8_t> fragments;
  put_frame(fragments, 0x02, std::vector<std::uint8_t>(100, 1));
  const auto rest = head(0x80, kMost - 100);
  fragments.insert(fragments.end(), rest.begin(), rest.end());
  for (auto* wire : {&one_frame, &fragments}) {
    SCOPED_TRACE(wire == &one_frame ? "one frame" : "fragments");
    constexpr std::size_t kArrived = 3u << 20;
    wire->resize(wire->size() + kArrived, 0x5a);
    FrameParser parser(kLimit);
    const Parsed parsed = parse_counting(parser, *wire, 64 * 1024);
    EXPECT_TRUE(parsed.frames.empty());
    EXPECT_LE(parsed.allocated, kArrived + (2u << 20));
    EXPECT_LE(parsed.peak_held, kArrived + (2u << 20));
  }
}

// A field of this process's status in KiB ("VmRSS", "VmHWM").
std::size_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Sets the process's peak resident size back to what it holds now.
bool reset_peak_resident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// A message that comes in pieces is in one piece only once it is handed up, and while it is copied
// into its payload the pages already copied are given back: the process's peak resident size
// grows by the message once (and by the sanitizer's shadow of the payload and the pages of code
// run for the first time: well under half as much again), not twice, whether it came in fragments
// or in one frame larger than the buffer keeps. Resident pages, not allocations, are what is
// counted: a copy into a buffer reserved whole costs only the pages written so far.
TEST(FrameParser, AMessageInPiecesIsHeldOnceWhileItIsHandedUp) {
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer's shadow of each page written outweighs the page";
#endif
  constexpr std::size_t kMessage = 64u << 20;
  constexpr std::size_t kFragment = 1u << 20;
  constexpr std::size_t kPiece = 64 * 1024;
  const std::vector<std::uint8_t> payload(kFragment, 0x5a);
  auto head = [](int first, std::uint64_t length) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(first), 127};
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    return out;
  };
  for (const bool fragments : {true, false}) {
    SCOPED_TRACE(fragments ? "in fragments" : "in one frame");
    FrameParser parser(kMessage + 1);
    std::vector<Frame> got;
    got.reserve(1);
    auto feed = [&](std::span<const std::uint8_t> bytes) {
      for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        parser.feed(bytes.subspan(at, std::min(kPiece, bytes.size() - at)));
        auto next = parser.next();
        ASSERT_TRUE(next.has_value()) << next.error().display();
        if (*next) got.push_back(std::move(**next));
      }
    };
    ASSERT_TRUE(reset_peak_resident());
    const std::size_t before = status_kib("VmRSS");
    ASSERT_GT(before, 0u);
    for (std::size_t i = 0; i < kMessage / kFragment; ++i) {
      const bool last = i + 1 == kMessage / kFragment;
      if (fragments) {
        ASSERT_NO_FATAL_FAILURE(feed(head((i == 0 ? 0x02 : 0x00) | (last ? 0x80 : 0), kFragment)));
      } else if (i == 0) {
        ASSERT_NO_FATAL_FAILURE(feed(head(0x82, kMessage)));
      }
      ASSERT_NO_FATAL_FAILURE(feed(payload));
    }
    const std::size_t peak = status_kib("VmHWM");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].payload.size(), kMessage);
    EXPECT_EQ(got[0].payload[kMessage - 1], 0x5a);
    EXPECT_LE(peak - before, (kMessage + kMessage / 2) / 1024 + 8 * 1024)
        << "peak " << peak << " KiB, before " << before << " KiB";
  }
}

// A parser that drops data frames holds none of their bytes, not even for a moment: a large frame
// and a message in fragments go by at the cost of the buffer alone, and the control frames among
// them still come up.
TEST(FrameParser, DroppedDataFramesAreNeverHeld) {
#if !ZELK_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted only where the test owns operator new";
#endif
  std::vector<std::uint8_t> wire;
  put_frame(wire, 0x82, std::vector<std::uint8_t>(kMaxFramePayload - 1, 1));
  const std::vector<std::uint8_t> fragment(400 * 1024, 2);
  put_frame(wire, 0x01, fragment);
  put_frame(wire, 0x89, bytes({0x07}));  // a ping between the fragments
  put_frame(wire, 0x00, fragment);
  put_frame(wire, 0x80, fragment);
  put_frame(wire, 0x81, bytes({'o', 'k'}));
  FrameParser parser(kMaxFramePayload, DataFrames::Drop);
  const Parsed parsed = parse_counting(parser, wire, 64 * 1024);
  ASSERT_EQ(parsed.frames.size(), 1u);
  EXPECT_EQ(parsed.frames[0].opcode, Opcode::Ping);
  EXPECT_LE(parsed.peak_held, 2 * FrameParser::kKeptBuffer);
  EXPECT_LE(parsed.allocated, 2 * FrameParser::kKeptBuffer);
}

TEST(ClosePayload, CodesAndReasons) {
  struct Case {
    std::vector<std::uint8_t> payload;
    const char* refusal;  // none when the payload is taken
    std::uint16_t close_code = 1002;
  };
  const std::vector<Case> cases = {
      {{}, nullptr},
      {bytes({0x03, 0xe8}), nullptr},                 // 1000
      {bytes({0x03, 0xe8, 'b', 'y', 'e'}), nullptr},  // 1000 "bye"
      {bytes({0x03, 0xf4}), nullptr},                 // 1012, service restart
      {bytes({0x03, 0xf5}), nullptr},                 // 1013, try again later
      {bytes({0x03, 0xf6}), nullptr},                 // 1014, bad gateway
      {bytes({0x0b, 0xb8}), nullptr},                 // 3000
      {bytes({0x03}), "close frame with a one-byte payload"},
      {bytes({0x03, 0xed}), "close frame with the invalid code 1005"},  // never sent
      {bytes({0x03, 0xee}), "close frame with the invalid code 1006"},
      {bytes({0x03, 0xf7}), "close frame with the invalid code 1015"},
      {bytes({0x03, 0xf8}), "close frame with the invalid code 1016"},
      {bytes({0x03, 0xe7}), "close frame with the invalid code 999"},
      {bytes({0x13, 0x88}), "close frame with the invalid code 5000"},
      {bytes({0x03, 0xe8, 0xff}), "close frame reason is not valid UTF-8", 1007},
  };
  for (const auto& c : cases) {
    const auto refused = check_close_payload(c.payload);
    const int code = c.payload.size() > 1 ? (c.payload[0] << 8 | c.payload[1]) : -1;
    ASSERT_EQ(refused.has_value(), c.refusal != nullptr) << code;
    if (!refused) continue;
    EXPECT_EQ(refused->display(), c.refusal);
    EXPECT_EQ(refused->close_code(), std::optional<std::uint16_t>(c.close_code)) << c.refusal;
  }
}

TEST(AccessTokenFrame, IsCompactEscapedJson) {
  for (std::string token : {"abc", "with \"quote\" and \\ backslash", "line\nbreak", ""}) {
    const std::string text = access_token_frame_text(token);
    EXPECT_EQ(text.find(' ') == std::string::npos, token.find(' ') == std::string::npos) << text;
    auto parsed = nlohmann::json::parse(text);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.at("access_token").get<std::string>(), token);
  }
}

TEST(HandshakeKey, IsFreshBase64OfSixteenBytes) {
  const std::string a = make_handshake_key();
  const std::string b = make_handshake_key();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelkd::core::transponder::web_socket
