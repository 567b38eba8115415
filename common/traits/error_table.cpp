#include "common/traits/error_table.hpp"

#include <fmt/format.h>

namespace common::traits {

ErrorArg::ErrorArg(std::string text)
    : display_(std::move(text)), debug_(fmt::format("{:?}", display_)) {}

std::string OsError::display() const {
  // A code of a component's own category (not an errno) is its text alone.
  if (code_.category() != std::system_category() && code_.category() != std::generic_category()) {
    return code_.message();
  }
  return code_.message() + " (os error " + std::to_string(code_.value()) + ")";
}

std::string TextError::debug() const { return fmt::format("{:?}", text_); }

namespace detail {

std::string format_error_text(std::string_view text, std::span<const ErrorArg> args,
                              const Error* source) {
  constexpr std::string_view kSource = "{source}";
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("{{") || rest.starts_with("}}")) {
      out += text[i];
      ++i;
    } else if (rest.starts_with("{}")) {
      // A table asking for more arguments than the variant carries shows nothing there rather
      // than failing: the text is for people, and the table's tests catch the mismatch.
      if (next < args.size()) out += args[next].display();
      ++next;
      ++i;
    } else if (rest.starts_with(kSource)) {
      if (source != nullptr) out += source->display();
      i += kSource.size() - 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string format_error_debug(std::string_view name, std::span<const ErrorArg> args,
                               const Error* source) {
  std::string out(name);
  if (args.empty() && source == nullptr) return out;
  out += '(';
  bool first = true;
  for (const ErrorArg& arg : args) {
    if (!first) out += ", ";
    first = false;
    out += arg.debug();
  }
  if (source != nullptr) {
    if (!first) out += ", ";
    out += source->debug();
  }
  out += ')';
  return out;
}

std::string error_code_of(std::string_view own, const Error* source) {
  if (!own.empty()) return std::string(own);
  if (const auto* protocol = dynamic_cast<const ZelkProtocolError*>(source)) {
    return protocol->code();
  }
  return {};
}

std::uint16_t error_status_of(std::uint16_t own, const Error* source) {
  if (own != 0) return own;
  if (const auto* http = dynamic_cast<const ZelkHttpError*>(source)) return http->status_code();
  return 500;
}

}  // namespace detail
}  // namespace common::traits
