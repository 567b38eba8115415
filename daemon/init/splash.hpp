#pragma once
// The start-up banner: a picture and the build's facts, coloured with ECMA-48 sequences when
// standard output is a terminal and plain otherwise, written with one write.

#include <expected>
#include <string>
#include <system_error>

namespace zelkd::init {

// The banner as it would be written, with or without colour.
std::string render_splash(bool colour);

// Writes the banner to standard output (colour when it is a terminal).
std::expected<void, std::error_code> splash();

}  // namespace zelkd::init
