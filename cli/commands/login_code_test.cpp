#include "cli/commands/login_code.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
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
  EXPECT_EQ(codes.size(), 2000u);
}

TEST(LoginUrl, PathQueryAndFragmentOfTheCodeUrlGiveWay) {
  struct Case {
    std::string code_url;
    std::optional<std::string> expected;
  };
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
    EXPECT_EQ(r.error().lines("", false).at(0),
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
  const int side = (n + 2 * quiet) * scale;
  std::ofstream out(pgm, std::ios::binary);
  out << "P5\n" << side << " " << side << "\n255\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int my = y / scale - quiet;
      const int mx = x / scale - quiet;
      const bool dark = my >= 0 && my < n && mx >= 0 && mx < n && rows[my][mx];
      out.put(static_cast<char>(dark ? 0 : 255));
    }
  }
  out.close();
  const std::string command = "zbarimg --quiet --raw '" + pgm.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string text;
  std::array<char, 256> buf{};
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
    const auto text = login_url_text(*url);
    EXPECT_NE(text.find("\nPlease login at: " + *url + "\n\n"), std::string::npos);
    // One text row per module row plus the quiet zone.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
              rows->size() + 4 + 4);
  }
}

TEST(LoginQr, ATextTooLongForAQrCodeStillShowsTheUrl) {
  const std::string url = "https://login.example/x/" + std::string(8000, 'a');
  EXPECT_FALSE(qr_matrix(url));
  EXPECT_EQ(login_url_text(url), "\n\nPlease login at: " + url + "\n\n");
}

}  // namespace
}  // namespace cli::commands
