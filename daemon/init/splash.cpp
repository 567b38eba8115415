/*
 * Builds the banner as text with colour marks, then turns the marks into escape sequences or drops
 * them. render_splash fills the template's slots before it reads the marks, because the text that
 * slot makes carries marks of its own. splash chooses colour by the kind of standard output and
 * writes until the whole banner is out or a write fails.
 */
#include "daemon/init/splash.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "zelk/build_info.hpp"

namespace zelkd::init {
namespace {

// A backtick opens a colour mark and the next character names it (R, G, Y, M, C; any other,
// such as N, changes nothing). Marks are not printed.
constexpr std::string_view kTemplate = R"splash(
`R            ________
`R           /\       \ `G            `N {name} v{version} {release}
`R          /  \       \ `G           `N
`R         /    \       \ `G          `N Build Info
`R        /      \_______\ `G         `N ----------
`R        \      /       / `G         `N {build_info_slot_1}
`Y      ___`R\    /   `M____`R/`M___`G        `N {build_info_slot_2}
`Y     /\   `R\  /   `M/\       \ `G      `N {build_info_slot_3}
`Y    /  \   `R\/___`M/  \       \ `G     `N {build_info_slot_4}
`Y   /    \       \   `M\       \  `G   `N {build_info_slot_5}
`Y  /      \_______\   `M\_______\ `G   `N
`Y  \      /       /   `M/       / `G   `N
`Y   \    /       /   `M/       /  `G   `N
`Y    \  /       /`M\  /       /   `G   `N
`Y     \/_______/  `M\/_______/    `G   `N
`N
)splash";

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty: it would match at every position and the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The label gets one colour and the value another: "ID" and "7" give "`CID: `G7".
std::string slot(std::string_view label, std::string_view value) {
  return "`C" + std::string(label) + ": `G" + std::string(value);
}

// Each sequence starts with a reset, so nothing of the previous colour carries over. An unknown
// letter gives an empty view, and the current colour goes on.
std::string_view colour_of(char mark) {
  switch (mark) {
    case 'R':
      return "\x1b[0m\x1b[31m";
    case 'G':
      return "\x1b[0m\x1b[32m";
    case 'Y':
      return "\x1b[0m\x1b[33m";
    case 'M':
      return "\x1b[0m\x1b[35m";
    case 'C':
      return "\x1b[0m\x1b[36m";
    default:
      return {};
  }
}

}  // namespace

std::string render_splash(bool colour) {
  // The raw literal starts with the line feed after its opening delimiter.
  std::string text(kTemplate.substr(1));
  replace_all(text, "{name}", "zelkd");
  replace_all(text, "{version}", zelk::build_info::kVersion);
  replace_all(text, "{release}", zelk::build_info::kRelease);
  replace_all(text, "{build_info_slot_1}", slot("ID", zelk::build_info::kBuildId));
  replace_all(text, "{build_info_slot_2}", slot("Profile", zelk::build_info::kProfile));
  replace_all(text, "{build_info_slot_3}", slot("Target", zelk::build_info::kTargetTriple));
  replace_all(text, "{build_info_slot_4}", slot("Endian", zelk::build_info::kEndian));
  replace_all(text, "{build_info_slot_5}", slot("Pointer Width", zelk::build_info::kPointerWidth));

  std::string out;
  // A guess that saves reallocations: a coloured mark grows from two bytes to nine. The string
  // still grows by itself when this is too little.
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '`') {
      out.push_back(text[i]);
      continue;
    }
    // A run of backticks keeps the mark open; the first other character is its letter.
    while (i + 1 < text.size() && text[i + 1] == '`') ++i;
    // Backticks at the very end have no letter after them: they are dropped and the text is
    // finished.
    if (i + 1 >= text.size()) break;
    ++i;
    // The letter has been stepped over by now, so it is swallowed without colour too: "`Rx"
    // becomes "x", or the red sequence and "x".
    if (colour) out.append(colour_of(text[i]));
  }
  return out;
}

std::expected<void, std::error_code> splash() {
  // isatty gives 0 for a file, a pipe or a closed descriptor, and all of these get the plain
  // banner.
  const std::string banner = render_splash(::isatty(STDOUT_FILENO) == 1);
  std::size_t done = 0;
  // write may take fewer bytes than it was given, so `done` marks where the next call goes on:
  // after 600 of 900 bytes it offers the last 300.
  while (done < banner.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, banner.data() + done, banner.size() - done);
    if (n < 0) {
      // The signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Without this a write that takes nothing would keep the loop turning for ever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace zelkd::init
