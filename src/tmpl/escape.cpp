/*
 * Escapes text for JavaScript strings and for query strings, appending to whatever the caller's
 * string already holds. JavaScript escaping treats ASCII byte by byte and decodes the rest into
 * whole runes, because printability is a property of a rune. Query escaping never decodes: it
 * works on single bytes. Both take their hex digits from one upper-case table.
 */
#include "tmpl/escape.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace kestrune::tmpl {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendUnicodeEscape(std::string& out, char32_t rune) {
  out += "\\u";
  int digits = 4;
  while (digits < 8 && (rune >> (digits * 4)) != 0) ++digits;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kUpperHex[(rune >> shift) & 0xF];
}

}  // namespace

void appendJSEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
        case '>':
        case '&':
        case '=':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < ' ') {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const base::DecodedRune d = base::decodeRune(text, i);
    // An invalid byte decodes as U+FFFD, which is printable, so it passes as it is.
    if (base::isPrintable(d.rune)) {
      // Copies the source bytes rather than re-encoding the rune, so an invalid byte stays
      // unchanged.
      out += text.substr(i, d.size);
    } else {
      appendUnicodeEscape(out, d.rune);
    }
    i += d.size;
  }
}

void appendQueryEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Each byte of a multibyte character gets its own group: é, bytes C3 A9, becomes %C3%A9.
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
}

}  // namespace kestrune::tmpl
