// UTF-8 decoding and encoding with Go's rules for invalid input: every byte that
// does not start a valid sequence counts as one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Whether `byte` is below 0x80: a character of its own, never part of a longer sequence.
inline constexpr bool isASCII(char byte) {
  return (static_cast<unsigned char>(byte) & 0x80) == 0;
}

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid sequence
  size_t size;    // bytes consumed, at least 1 unless the input is empty
};

// Decodes the sequence starting at text[pos]; pos must be inside text.
DecodedRune decodeRune(std::string_view text, size_t pos);

void appendRune(std::string& out, char32_t rune);

bool isValidUTF8(std::string_view text);

// The text with every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

}  // namespace kestrune::base
