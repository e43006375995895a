/*
 * Converts between UTF-8 bytes and code points. Validation and repair walk a text by the size each
 * decoding step returns, so that size must stay at least 1 or their loops would never end. Repair
 * re-encodes what it decoded, which leaves valid sequences unchanged.
 */
#include "base/utf8.h"

namespace kestrune::base {

DecodedRune decodeRune(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  const size_t left = text.size() - pos;
  const auto continuation = [&](size_t i) { return i < left && (byte(pos + i) & 0xC0) == 0x80; };

  // C0 and C1 could only start overlong forms of ASCII, so the range begins at C2, whose smallest
  // result is already 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (continuation(1)) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(pos + 1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (continuation(1) && continuation(2)) {
      const char32_t r = (b0 & 0x0F) << 12 | (byte(pos + 1) & 0x3F) << 6 | (byte(pos + 2) & 0x3F);
      // Rejects overlong forms such as E0 80 80 and the surrogates, which the bit pattern alone
      // would let through.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (continuation(1) && continuation(2) && continuation(3)) {
      const char32_t r = (b0 & 0x07) << 18 | (byte(pos + 1) & 0x3F) << 12 |
                         (byte(pos + 2) & 0x3F) << 6 | (byte(pos + 3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  // Only the first byte is consumed, so a truncated E2 82 yields two replacements.
  return {kReplacementChar, 1};
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(text, i);
    // A genuine U+FFFD in the text is EF BF BD and decodes with size 3; only size 1 marks an
    // error.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    appendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

}  // namespace kestrune::base
