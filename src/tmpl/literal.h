// The values of the constants written in actions: quoted and raw strings,
// character constants and numbers in Go's literal syntax. Internal to tmpl.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace kestrune::tmpl {

// The text of a "quoted" (with escapes) or `raw` (carriage returns dropped)
// literal, quotes included in `text`; an error message when an escape is bad.
std::expected<std::string, std::string> unquoteString(std::string_view text);

// The code point of a character constant such as 'a' or '\n', quotes included.
std::expected<char32_t, std::string> unquoteChar(std::string_view text);

struct Number {
  Value value;            // Int for integer syntax, Double for decimal point or exponent
  bool overflow = false;  // integer syntax beyond int64 but within uint64
};

// The value of a number token: decimal, 0x, 0o, 0b and leading-zero octal
// integers, decimal and hexadecimal floats, underscores between digits.
std::expected<Number, std::string> parseNumber(std::string_view text);

}  // namespace kestrune::tmpl
