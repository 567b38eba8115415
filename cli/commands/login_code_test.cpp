/*
 * Exercises the login helpers without a gateway or a daemon. The plain tests compare exact texts
 * and errors case by case, while the QR tests make a full circle: a URL with a random code becomes
 * modules, then an image, and the external program zbarimg must read back the same URL. One of
 * them first interprets the coloured output the way a terminal would. Where zbarimg is missing,
 * decode_qr returns an empty text and those comparisons fail.
 */
#include "cli/commands/login_code.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <expected>
#include <fstream>
#include <limits>
#include <set>

#include "common/random/random.hpp"
#include "tests/support/temp_dir.hpp"

namespace cli::commands {
namespace {

using common::objects::host_info::HostInfo;

TEST(LoginCode, TenCharactersOfTheAlphabetAndEveryCharacterDrawn) {
  std::set<char> seen;
  std::set<std::string> codes;
  for (int i = 0; i < 2000; ++i) {
    const auto code = generate_code();
    ASSERT_EQ(code.size(), kLoginCodeLength);
    for (char c : code) {
      ASSERT_NE(common::random::kAlphabet62.find(c), std::string_view::npos) << code;
      seen.insert(c);
    }
    codes.insert(code);
  }
  // 20000 draws over 62 characters: a character never drawn means a skewed or truncated source.
  EXPECT_EQ(seen.size(), common::random::kAlphabet62.size());
  // There are 62^10, about 8.4e17, possible codes, so a repeat among 2000 has odds of one in
  // hundreds of billions and points to a broken source.
  EXPECT_EQ(codes.size(), 2000u);
}

TEST(LoginUrl, PathQueryAndFragmentOfTheCodeUrlGiveWay) {
  struct Case {
    std::string code_url;
    std::optional<std::string> expected;
  };
  // The first two show that a missing path and a lone slash give the same result; the last two
  // have no scheme, so parse_uri refuses them.
  const std::vector<Case> cases = {
      {"https://login.example", "https://login.example/x/abc"},
      {"https://login.example/", "https://login.example/x/abc"},
      {"https://login.example:8443/some/path?q=1#frag", "https://login.example:8443/x/abc"},
      {"http://127.0.0.1:9000/a", "http://127.0.0.1:9000/x/abc"},
      {"not a url", std::nullopt},
      {"/relative/only", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(login_url(c.code_url, "abc"), c.expected) << c.code_url;
}

TEST(LoginRequest, KeysInByteOrderAndAnAbsentDistroIsNull) {
  // The values are positional, so two swapped string fields in HostInfo would still compile; the
  // expected JSON is what shows such a change.
  HostInfo info{"h", "1.2.3", "r", "b", "linux", "x86_64", "6.1.0", "#1 SMP", "debian", "12"};
  EXPECT_EQ(login_request(info, "C0de"),
            R"({"arch":"x86_64","code":"C0de","distro":"debian","distro_version":"12",)"
            R"("hostname":"h","kernel_release":"6.1.0","kernel_version":"#1 SMP","os":"linux",)"
            R"("package_build_id":"b","package_release":"r","package_version":"1.2.3"})");
  info.distro.reset();
  info.distro_version.reset();
  EXPECT_EQ(login_request(info, "x"),
            R"({"arch":"x86_64","code":"x","distro":null,"distro_version":null,)"
            R"("hostname":"h","kernel_release":"6.1.0","kernel_version":"#1 SMP","os":"linux",)"
            R"("package_build_id":"b","package_release":"r","package_version":"1.2.3"})");
}

TEST(LoginAnswer, FirstMissingOrMistypedKeyIsNamed) {
  const std::string ok_head =
      R"("owner_id":"o","host_id":"h","access_token":"a","refresh_token":"r")";
  struct Case {
    std::string json;
    std::string bad_key;  // "" when the answer is read
    std::uint64_t expires_in = 0;
  };
  // Covered are an extra key, which is ignored, both ends of the unsigned range, and answers with
  // two faults, where the first key in reading order is named: the null access_token wins over the
  // missing expires_in. An array or a bare string is blamed on owner_id.
  const std::vector<Case> cases = {
      {"{" + ok_head + R"(,"expires_in":3600,"scope":"x"})", "", 3600},
      {"{" + ok_head + R"(,"expires_in":0})", "", 0},
      {"{" + ok_head + R"(,"expires_in":18446744073709551615})", "",
       std::numeric_limits<std::uint64_t>::max()},
      {"{" + ok_head + R"(,"expires_in":-1})", "expires_in"},
      {"{" + ok_head + R"(,"expires_in":3600.0})", "expires_in"},
      {"{" + ok_head + R"(,"expires_in":"3600"})", "expires_in"},
      {"{" + ok_head + "}", "expires_in"},
      {R"({"owner_id":"o","access_token":"a","refresh_token":"r","expires_in":1})", "host_id"},
      {R"({"owner_id":1,"host_id":2})", "owner_id"},
      {R"({"owner_id":"o","host_id":"h","access_token":null,"refresh_token":"r"})", "access_token"},
      {"[1,2,3]", "owner_id"},
      {"\"text\"", "owner_id"},
  };
  for (const auto& c : cases) {
    auto value = common::json::parse_last_wins(c.json);
    ASSERT_TRUE(value) << c.json;
    auto r = read_login_answer(*value);
    if (c.bad_key.empty()) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(r->owner_id, "o");
      EXPECT_EQ(r->host_id, "h");
      EXPECT_EQ(r->access_token, "a");
      EXPECT_EQ(r->refresh_token, "r");
      EXPECT_EQ(r->expires_in, c.expires_in);
      EXPECT_GT(r->timestamp.time_since_epoch().count(), 0);
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind(), CommandsError::Kind::InvalidJsonKey) << c.json;
    EXPECT_EQ(r.error().lines(false).at(0),
              "Received a JSON response from the server that has an invalid JSON key: " + c.bad_key)
        << c.json;
  }
}

// Writes the matrix as a binary PGM with a quiet zone and reads it back with zbarimg.
std::string decode_qr(const std::vector<std::vector<bool>>& rows,
                      const std::filesystem::path& pgm) {
  const int scale = 4;
  const int quiet = 4;
  const int n = static_cast<int>(rows.size());
  // The margin counts on both sides, in modules: 25 modules give a side of (25 + 8) * 4 = 132
  // pixels.
  const int side = (n + 2 * quiet) * scale;
  std::ofstream out(pgm, std::ios::binary);
  out << "P5\n" << side << " " << side << "\n255\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Integer division spreads a module over four pixels: pixel 16 gives 16 / 4 - 4 = 0, the
      // first module, and pixel 15 gives -1, the quiet zone.
      const int my = y / scale - quiet;
      const int mx = x / scale - quiet;
      const bool dark = my >= 0 && my < n && mx >= 0 && mx < n && rows[my][mx];
      out.put(static_cast<char>(dark ? 0 : 255));
    }
  }
  // Closing flushes the image; without it zbarimg could read a truncated file.
  out.close();
  // --raw leaves out the symbol type that would otherwise precede the text, and error output is
  // dropped so that only decoded text is compared.
  const std::string command = "zbarimg --quiet --raw '" + pgm.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string text;
  std::array<char, 256> buf{};
  // fread gives 0 at the end, which stops the loop; the line feed zbarimg adds is cut off
  // afterwards.
  while (std::size_t n_read = std::fread(buf.data(), 1, buf.size(), pipe))
    text.append(buf.data(), n_read);
  ::pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(LoginQr, TheCodeInTheQrIsTheCodeInTheUrl) {
  zelk::test::TempDir dir("zelk-qr");
  for (const std::string code_url :
       {"https://login.example/path?q=1", "http://127.0.0.1:8080", "https://a.example:1/"}) {
    const auto url = login_url(code_url, generate_code());
    ASSERT_TRUE(url);
    const auto rows = qr_matrix(*url);
    ASSERT_TRUE(rows) << *url;
    EXPECT_EQ(decode_qr(*rows, dir / "qr.pgm"), *url);
    // Colours are asked for explicitly, so that NO_COLOR in the test's environment changes
    // nothing.
    const auto text = login_url_text(*url, true);
    EXPECT_NE(text.find("\nPlease login at: " + *url + "\n\n"), std::string::npos);
    // Two module rows per text line (the quiet zone included), plus the four line feeds around.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
              (rows->size() + 4 + 1) / 2 + 4);
  }
}

// What a terminal shows for the printed QR lines, one module per half cell: a blank is the cell's
// background twice, a lower half block is the background above and the foreground below. Colour
// 0 is dark, colour 15 light; anything else in the text is an error naming what was found.
std::expected<std::vector<std::vector<bool>>, std::string> render_terminal(
    const std::string& text) {
  const std::string kHalf = "\u2584";
  std::vector<std::vector<bool>> pixels;
  // The drawing lies between the first line feed and this position, where the empty line before
  // the login text starts.
  const auto end = text.find("\nPlease login at: ");
  if (text.empty() || text[0] != '\n' || end == std::string::npos) return std::unexpected("layout");
  std::size_t at = 1;
  // Reads one colour sequence at the current position and moves past its m. True means dark;
  // nothing means a wrong prefix, a missing m or an unexpected number.
  auto colour = [&](std::string_view prefix) -> std::optional<bool> {
    if (text.compare(at, prefix.size(), prefix) != 0) return std::nullopt;
    at += prefix.size();
    const auto m = text.find('m', at);
    if (m == std::string::npos) return std::nullopt;
    const std::string number = text.substr(at, m - at);
    at = m + 1;
    if (number == "0") return true;
    if (number == "15") return false;
    return std::nullopt;
  };
  while (at < end) {
    std::vector<bool> upper, lower;
    while (at < end && text[at] != '\n') {
      // Both calls advance the position, so they must follow the order in which the printer writes
      // them.
      const auto background = colour("\x1b[48;5;");
      const auto foreground = colour("\x1b[38;5;");
      if (!background || !foreground)
        return std::unexpected("no colours at byte " + std::to_string(at));
      bool half = false;
      if (text.compare(at, kHalf.size(), kHalf) == 0) {
        half = true;
        at += kHalf.size();
      } else if (text[at] == ' ') {
        ++at;
      } else {
        return std::unexpected("unexpected glyph at byte " + std::to_string(at));
      }
      if (text.compare(at, 4, "\x1b[0m") != 0)
        return std::unexpected("no reset at byte " + std::to_string(at));
      at += 4;
      upper.push_back(*background);
      lower.push_back(half ? *foreground : *background);
    }
    ++at;
    pixels.push_back(std::move(upper));
    pixels.push_back(std::move(lower));
  }
  return pixels;
}

TEST(LoginQr, ThePrintedTextDecodesAsTheUrlWhenATerminalRendersIt) {
  zelk::test::TempDir dir("zelk-qr");
  // The long host makes a URL of 67 bytes, more than the 62 that version 4 holds, so a 37-module
  // code is tested too.
  for (const std::string code_url :
       {"https://login.example/path?q=1", "http://127.0.0.1:8080", "https://a.example:1/",
        "https://a-rather-long-login-host-name.example.com:8443/with/a/path"}) {
    const auto url = login_url(code_url, generate_code());
    ASSERT_TRUE(url);
    const auto rendered = render_terminal(login_url_text(*url, true));
    ASSERT_TRUE(rendered) << *url << ": " << rendered.error();
    EXPECT_EQ(decode_qr(*rendered, dir / "printed.pgm"), *url);
  }
}

TEST(LoginQr, ErrorCorrectionMInTheSmallestVersionThatHoldsTheText) {
  // Byte capacities: version 3 holds 53 bytes at level L and 42 at level M, version 4 62 at M.
  struct Case {
    std::size_t length;
    std::size_t modules;
  };
  // The width is 17 + 4 * version. 45 bytes would fit version 3 at level L, so 33 modules rule
  // that level out, and 62 bytes in version 4 rule out the stronger levels; 63 is one past its
  // limit.
  for (const Case c : {Case{26, 25}, Case{40, 29}, Case{45, 33}, Case{62, 33}, Case{63, 37}}) {
    // The fixed start is 20 characters long, so the text comes to exactly c.length.
    const std::string text = "https://l.example/x/" + std::string(c.length - 20, 'a');
    const auto rows = qr_matrix(text);
    ASSERT_TRUE(rows) << c.length;
    EXPECT_EQ(rows->size(), c.modules) << c.length;
  }
}

TEST(LoginQr, WithoutColoursOnlyHalfBlocksAndBlanksArePrinted) {
  const auto url = login_url("https://login.example", "abcdefghij");
  ASSERT_TRUE(url);
  const auto rows = qr_matrix(*url);
  ASSERT_TRUE(rows);
  const std::string text = login_url_text(*url, false);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("\u2584"), std::string::npos);
  EXPECT_EQ(text.find("\u2588"), std::string::npos);
  // The URL of 34 bytes needs 29 modules: (29 + 5) / 2 = 17 lines and four more line feeds make
  // 21.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
            (rows->size() + 4 + 1) / 2 + 4);
}

TEST(LoginQr, ATextTooLongForAQrCodeStillShowsTheUrl) {
  const std::string url = "https://login.example/x/" + std::string(8000, 'a');
  // No QR version holds 8000 bytes, so the drawing is skipped and colours play no part in the
  // exact text below.
  EXPECT_FALSE(qr_matrix(url));
  EXPECT_EQ(login_url_text(url), "\n\nPlease login at: " + url + "\n\n");
}

}  // namespace
}  // namespace cli::commands
