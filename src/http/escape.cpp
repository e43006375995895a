/*
 * Converts between percent escapes and raw bytes, one byte at a time and without regard to
 * character encoding. Decoding stops at the first malformed escape, and validEscapes makes the
 * same test without building a text.
 */
#include "http/escape.h"

#include "base/strings.h"

namespace kestrune::http {

base::Result<std::string> percentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape cut off by the end of the text gives -1, which carries over to low, so text[i +
      // 2] is never read out of range.
      const int high = i + 2 < text.size() ? base::hexDigitValue(text[i + 1]) : -1;
      const int low = high >= 0 ? base::hexDigitValue(text[i + 2]) : -1;
      if (low < 0) {
        return base::fail("invalid URL escape " + base::goQuote(text.substr(i, 3)),
                          base::ErrorKind::InvalidInput);
      }
      // "%2F" gives 2 << 4 | 15 = 47, a slash. Decoded bytes are not scanned again: "%2541"
      // becomes "%41".
      out += static_cast<char>(high << 4 | low);
      i += 2;
    } else if (c == '+' && plus == PlusSign::Blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool validEscapes(std::string_view text) {
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || base::hexDigitValue(text[i + 1]) < 0 || base::hexDigitValue(text[i + 2]) < 0)
      return false;
  }
  return true;
}

std::string hexEscapeNonASCII(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, because a negative char would index outside kHex. Byte 0xE9 becomes "%E9"; a "%"
    // is ASCII and stays, so existing escapes are not doubled.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace kestrune::http
