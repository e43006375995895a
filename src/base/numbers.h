// Reading decimal integers from text with one exact meaning for every module:
// an optional "+" or "-", then ASCII digits only, and a result that saturates
// at the int64 limits when the number does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::base {

struct ParsedInt {
  int64_t value = 0;  // 0 for a syntax error, the nearest limit when out of range
  bool ok = false;    // the text was a decimal integer that fits in int64
};

// Reads `text` as a decimal signed 64-bit integer with an optional sign; no
// white space, no underscores, no other base.
ParsedInt parseInt64(std::string_view text);

// `text` as parseInt64 reads it when that is a number of 1 or more (an id, a count).
std::optional<int64_t> parsePositiveInt64(std::string_view text);

}  // namespace kestrune::base
