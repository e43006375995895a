/*
 * Decodes UTF-8 one rune at a time, classifies or maps each rune, and builds a new string or
 * returns a view into the caller's text. Case mapping and the letter and printable tests use one
 * shared locale handle, so the process's current locale has no say in them. Unicode white space
 * comes from a fixed list instead, on which trimSpace, the word rule and the quoting all rely. The
 * ASCII helpers, the HTML escaping and the comparison work on single bytes and decode nothing.
 */
#include "base/strings.h"

#include <locale.h>
#include <openssl/crypto.h>

#include <clocale>
#include <cwctype>

#include "base/utf8.h"

namespace kestrune::base {
namespace {

// glibc's C.UTF-8 locale carries the full Unicode character classes and case mappings.
locale_t unicodeLocale() {
  // Made on first use, once even when several threads arrive together, and kept for the life of
  // the process.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Goes from the highest digit to the lowest: two digits take shifts 4 and 0, so 0x1B gives "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[value >> shift & 0xF];
}

// The text with every rune replaced by map(rune); invalid UTF-8 bytes become U+FFFD.
template <class Map>
std::string mapRunes(std::string_view text, Map&& map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    appendRune(out, static_cast<char32_t>(map(d.rune)));
    i += d.size;
  }
  return out;
}

// Title case is upper case but for the Latin digraphs, whose title form is their
// middle letter (U+01C5 for U+01C4..U+01C6), and Georgian, which stays as it is.
char32_t toTitleRune(char32_t r) {
  // Integer division groups the code points in threes: U+01C9 lies 5 past U+01C4, 5 / 3 * 3 is 3,
  // and the result is U+01C8.
  if (r >= 0x1C4 && r <= 0x1CC) return 0x1C5 + (r - 0x1C4) / 3 * 3;
  if (r >= 0x1F1 && r <= 0x1F3) return 0x1F2;
  if ((r >= 0x10D0 && r <= 0x10FA) || (r >= 0x10FD && r <= 0x10FF)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), unicodeLocale()));
}

// Whether a word may begin after `r`: ASCII letters, digits and "_" continue a
// word, as do other letters and digits; of the rest only white space separates.
bool separatesWords(char32_t r) {
  if (r < 0x80) {
    return !((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_');
  }
  // An em dash (U+2014) is neither letter nor space, so the rune after it keeps its case, unlike
  // the one after an ASCII hyphen.
  return !isLetterOrDigit(r) && isUnicodeSpace(r);
}

}  // namespace

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  // This inverted range means that no rune has been kept yet; it survives a text of white space
  // alone, which gives the empty view. For " a b " begin becomes 1 and end moves to 2, then 4,
  // leaving "a b".
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    if (!isUnicodeSpace(d.rune)) {
      if (begin == text.size()) begin = i;
      end = i + d.size;
    }
    i += d.size;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string_view trimASCIISpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  // Past this check some byte is not white space, so the search from the end finds one too.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

char toLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLowerASCII(c);
  return out;
}

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Most texts lowered here (targets, header names) are ASCII: no locale call for them.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += toLowerASCII(text[i]);
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(text, i);
    appendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.rune), unicodeLocale())));
    i += d.size;
  }
  return out;
}

std::string toUpperUnicode(std::string_view text) {
  return mapRunes(text, [](char32_t r) { return towupper_l(static_cast<wint_t>(r), unicodeLocale()); });
}

std::string toTitleWords(std::string_view text) {
  // The blank makes the first rune start a word. The lambda carries this state from rune to rune,
  // so mapRunes must call it once per rune, in text order; "it's" becomes "It'S".
  char32_t previous = ' ';
  return mapRunes(text, [&previous](char32_t r) {
    const char32_t mapped = separatesWords(previous) ? toTitleRune(r) : r;
    previous = r;
    return mapped;
  });
}

bool isLetterOrDigit(char32_t r) {
  return iswalnum_l(static_cast<wint_t>(r), unicodeLocale()) != 0;
}

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (isUnicodeSpace(r)) return false;  // Go prints only the ASCII blank among the spaces.
  if (r == 0xAD || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) || (r >= 0x2060 && r <= 0x2064) ||
      (r >= 0xE0000 && r <= 0xE007F)) {
    return false;  // format characters
  }
  return iswprint_l(static_cast<wint_t>(r), unicodeLocale()) != 0;
}

std::string goQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    const char32_t r = d.rune;
    // A U+FFFD written out in the text takes three bytes, so size 1 marks a byte that did not
    // decode; its own value is printed, as in \xff.
    if (r == kReplacementChar && d.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    i += d.size;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      appendRune(out, r);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHTMLEscaped(std::string& out, std::string_view text) {
  // Single bytes are enough here: the escaped characters are all ASCII, and the bytes of a longer
  // UTF-8 sequence are 0x80 or above, so they match no case.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        // NUL has no safe meaning in markup; browsers read it as U+FFFD too.
        appendRune(out, kReplacementChar);
        break;
      default:
        out += c;
    }
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must agree first.
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, which need not reach the library.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrune::base
