/*
 * Checks the text that render_splash returns, plain and coloured, without calling splash, so
 * nothing is written to standard output. The plain banner is tested for its lines, its facts and
 * the absence of marks. The coloured one is tested for its sequences and then stripped of them,
 * which must give the plain text again.
 */
#include "daemon/init/splash.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zelk/build_info.hpp"

namespace zelkd::init {
namespace {

TEST(Splash, PlainBannerHasNoMarksOrEscapes) {
  const std::string plain = render_splash(false);
  // Fifteen picture lines and the closing one that holds only a mark. The line feed that opens the
  // raw literal is cut off before rendering and does not count.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 16);
  EXPECT_EQ(plain.back(), '\n');
  EXPECT_EQ(plain.find('`'), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find(std::string("zelkd v") + zelk::build_info::kVersion + " " +
                       zelk::build_info::kRelease),
            std::string::npos);
  for (const auto& fact : {std::string("ID: ") + zelk::build_info::kBuildId,
                           std::string("Profile: ") + zelk::build_info::kProfile,
                           std::string("Target: ") + zelk::build_info::kTargetTriple,
                           std::string("Endian: ") + zelk::build_info::kEndian,
                           std::string("Pointer Width: ") + zelk::build_info::kPointerWidth}) {
    EXPECT_NE(plain.find(fact), std::string::npos) << fact;
  }
  // The N marks leave no trace: the first picture line is the template's, blanks and all.
  EXPECT_EQ(plain.substr(0, plain.find('\n')), "            ________");
  // The search starts one character before the final line feed, so it finds the one that ends the
  // line above. What follows is the last line, empty once its mark is gone.
  EXPECT_EQ(plain.substr(plain.rfind('\n', plain.size() - 2) + 1), "\n");
}

TEST(Splash, ColouredBannerMarksLabelsAndValues) {
  const std::string coloured = render_splash(true);
  const std::string cyan = "\x1b[0m\x1b[36m";
  const std::string green = "\x1b[0m\x1b[32m";
  EXPECT_NE(coloured.find(cyan + "ID: " + green + zelk::build_info::kBuildId), std::string::npos);
  // The green sequence itself begins with a reset, so equal positions mean that no other sequence
  // comes after the last green.
  EXPECT_EQ(coloured.rfind("\x1b[0m"), coloured.rfind(green)) << "no reset after the last mark";
  // Nine bytes of reset and red, then the first blank of the picture.
  EXPECT_EQ(coloured.substr(0, 10), "\x1b[0m\x1b[31m ");
  EXPECT_EQ(coloured.find('`'), std::string::npos);
  // Removing the escape sequences gives back the plain banner.
  std::string stripped = coloured;
  for (const char* sequence :
       {"\x1b[0m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[35m", "\x1b[36m"}) {
    // Each erase shortens the text and the search starts again from the front, until none is left.
    for (auto at = stripped.find(sequence); at != std::string::npos; at = stripped.find(sequence))
      stripped.erase(at, std::string_view(sequence).size());
  }
  EXPECT_EQ(stripped, render_splash(false));
}

}  // namespace
}  // namespace zelkd::init
