/*
 * Turns literals, as the lexer cut them from the template, into values. unquoteString() and
 * unquoteChar() strip the quotes and share decodeEscape(), which delivers each escape both as
 * bytes and as a code point, so each caller uses the form it needs. parseNumber() computes
 * integers itself with exact overflow checks, and hands floats to strtod_l once their shape has
 * been verified. Bad input comes back as an error message in the std::expected result, without a
 * position, which the caller has to add.
 */
#include "tmpl/literal.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"

namespace kestrune::tmpl {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base in use, so one comparison with the base rejects letters and punctuation
  // as well as digits that are too big.
  return 99;
}

// One escape sequence starting after the backslash at text[pos]; appends the
// byte or rune it stands for and moves pos past it.
bool decodeEscape(std::string_view text, size_t& pos, char quote, std::string& out, char32_t& rune) {
  if (pos >= text.size()) return false;
  const char c = text[pos++];
  // Reads exactly the given number of hex digits, or returns -1 and leaves pos alone. Eight digits
  // reach at most 0xFFFFFFFF, which fits in int64_t, so -1 cannot be mistaken for a value.
  const auto hex = [&](int digits) -> int64_t {
    if (pos + digits > text.size()) return -1;
    int64_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = digitValue(text[pos + i]);
      if (d > 15) return -1;
      v = v * 16 + d;
    }
    pos += digits;
    return v;
  };
  switch (c) {
    case 'a':
      rune = '\a';
      break;
    case 'b':
      rune = '\b';
      break;
    case 'f':
      rune = '\f';
      break;
    case 'n':
      rune = '\n';
      break;
    case 'r':
      rune = '\r';
      break;
    case 't':
      rune = '\t';
      break;
    case 'v':
      rune = '\v';
      break;
    case '\\':
      rune = '\\';
      break;
    case 'x': {
      const int64_t v = hex(2);
      if (v < 0) return false;
      rune = static_cast<char32_t>(v);
      out += static_cast<char>(v);  // a byte, not a code point
      return true;
    }
    case 'u':
    case 'U': {
      const int64_t v = hex(c == 'u' ? 4 : 8);
      if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
      rune = static_cast<char32_t>(v);
      base::appendRune(out, rune);
      return true;
    }
    default:
      // Octal escapes have exactly three digits: \101 gives 1, then 1*8+0 = 8, then 8*8+1 = 65,
      // the letter A. The largest is \377, since \400 would be 256 and not fit a byte.
      if (c >= '0' && c <= '7') {
        if (pos + 2 > text.size()) return false;
        int v = c - '0';
        for (int i = 0; i < 2; ++i) {
          const char d = text[pos + i];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return false;
        pos += 2;
        rune = static_cast<char32_t>(v);
        out += static_cast<char>(v);
        return true;
      }
      // Only the literal's own quote may be escaped: \" in a string and \' in a character
      // constant, not the other way round.
      if (c != quote) return false;
      rune = static_cast<char32_t>(c);
  }
  out += static_cast<char>(rune);
  return true;
}

// Go's rule for underscores in number literals: each one separates two
// digits, or follows the base prefix.
bool underscoresOK(std::string_view s) {
  // The caller has already removed the sign. "1_000" and "0x_1F" pass; "_1", "1_" and "1__0" fail
  // because some underscore lacks a neighbour it needs.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') continue;
    const bool afterDigitOrPrefix =
        i > 0 && (digitValue(s[i - 1]) < 16 ||
                  ((s[i - 1] | 0x20) == 'x' || (s[i - 1] | 0x20) == 'o' || (s[i - 1] | 0x20) == 'b'));
    const bool beforeDigit = i + 1 < s.size() && digitValue(s[i + 1]) < 16;
    if (!afterDigitOrPrefix || !beforeDigit) return false;
  }
  return true;
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// strtod follows the decimal point of the current locale; a fixed "C" locale makes "1.5" parse the
// same whatever the process has set.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

std::expected<std::string, std::string> unquoteString(std::string_view text) {
  const auto bad = [&] { return std::unexpected("invalid quoted string " + std::string(text)); };
  if (text.size() < 2) return bad();
  if (text.front() == '`') {
    std::string out;
    for (char c : text.substr(1, text.size() - 2)) {
      if (c != '\r') out += c;
    }
    return out;
  }
  std::string out;
  const std::string_view body = text.substr(1, text.size() - 2);
  for (size_t pos = 0; pos < body.size();) {
    if (body[pos] != '\\') {
      out += body[pos++];
      continue;
    }
    ++pos;
    // Needed only by unquoteChar(); here the bytes appended to out are the result.
    char32_t rune = 0;
    if (!decodeEscape(body, pos, '"', out, rune)) return bad();
  }
  return out;
}

std::expected<char32_t, std::string> unquoteChar(std::string_view text) {
  const auto bad = [&] { return std::unexpected("malformed character constant: " + std::string(text)); };
  // Two quotes with nothing between them are refused here, which also makes body[0] below valid.
  if (text.size() < 3) return bad();
  const std::string_view body = text.substr(1, text.size() - 2);
  char32_t rune = 0;
  size_t pos = 0;
  if (body[0] == '\\') {
    std::string ignored;
    pos = 1;
    if (!decodeEscape(body, pos, '\'', ignored, rune)) return bad();
  } else {
    const base::DecodedRune d = base::decodeRune(body, 0);
    rune = d.rune;
    pos = d.size;
  }
  // Exactly one character or escape has to fill the quotes, so 'ab' fails: decoding stops at 1
  // while the body has 2 bytes.
  if (pos != body.size()) return bad();
  return rune;
}

std::expected<Number, std::string> parseNumber(std::string_view text) {
  const auto illegal = [&] { return std::unexpected("illegal number syntax: " + base::goQuote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !underscoresOK(s)) return illegal();

  int base = 10;
  std::string_view digits = s;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowercases a letter, so "0X" and "0x" take the same case.
    switch (s[1] | 0x20) {
      case 'x':
        base = 16;
        break;
      case 'o':
        base = 8;
        break;
      case 'b':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) digits = s.substr(2);
  }
  // "e" marks an exponent only in decimal. In hexadecimal it is a digit, so 0x1e3 is the integer
  // 256 + 224 + 3 = 483.
  const bool isFloat = s.find('.') != std::string_view::npos ||
                       (base == 10 && s.find_first_of("eE") != std::string_view::npos) ||
                       (base == 16 && s.find_first_of("pP") != std::string_view::npos);

  if (!isFloat) {
    // A lone "0" stays decimal, because stripping it would leave no digits. "0755" becomes 7*64 +
    // 5*8 + 5 = 493, and "08" fails as 8 is no octal digit.
    if (base == 10 && s.size() > 1 && s[0] == '0') {
      base = 8;  // a leading zero means octal
      digits = s.substr(1);
    }
    const std::string clean = withoutUnderscores(digits);
    if (clean.empty()) return illegal();
    uint64_t magnitude = 0;
    for (char c : clean) {
      const int d = digitValue(c);
      if (d >= base) return illegal();
      // Tested before multiplying, since unsigned arithmetic would wrap silently. With magnitude
      // 1844674407370955161 in base 10, a next digit 5 gives exactly the uint64_t maximum and
      // passes; a 6 lowers the limit by one and fails.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) {
        return std::unexpected("integer overflow: " + base::goQuote(text));
      }
      magnitude = magnitude * base + d;
    }
    constexpr uint64_t kMaxInt = std::numeric_limits<int64_t>::max();
    if (negative) {
      // The negative range reaches one further than the positive. That one value, 2^63, is mapped
      // to the minimum directly, because negating it as an int64_t would overflow.
      if (magnitude > kMaxInt + 1) return std::unexpected("integer overflow: " + base::goQuote(text));
      return Number{Value(magnitude == kMaxInt + 1 ? std::numeric_limits<int64_t>::min()
                                                   : -static_cast<int64_t>(magnitude))};
    }
    // From 2^63 up to the uint64_t maximum the value is kept as a double, which may round it, and
    // the flag tells the caller that it did not fit.
    if (magnitude > kMaxInt) return Number{Value(static_cast<double>(magnitude)), true};
    return Number{Value(static_cast<int64_t>(magnitude))};
  }

  if (base == 8 || base == 2) return illegal();
  // Built from s and not from digits, because strtod_l needs the "0x" prefix to read a hexadecimal
  // float.
  const std::string clean = withoutUnderscores(s);
  if (base == 16) {
    // A hexadecimal mantissa needs a 'p' exponent and at least one digit.
    const size_t p = clean.find_first_of("pP");
    // The search starts behind "0x". In "0x.p1" the first digit found is the exponent's, at index
    // 4, behind the "p" at index 3, so the mantissa is empty and the number is refused.
    if (p == std::string::npos || clean.find_first_of("0123456789abcdefABCDEF", 2) >= p) return illegal();
    if (p + 1 >= clean.size() || clean.find_first_of("0123456789", p + 1) == std::string::npos)
      return illegal();
  } else {
    const size_t e = clean.find_first_of("eE");
    const std::string_view mantissa = std::string_view(clean).substr(0, e);
    if (mantissa.find_first_of("0123456789") == std::string_view::npos) return illegal();
    if (e != std::string::npos && clean.find_first_of("0123456789", e + 1) == std::string::npos)
      return illegal();
  }
  char* end = nullptr;
  const double value = strtod_l(clean.c_str(), &end, cLocale());
  // The whole text has to be consumed, and a value too large for a double, such as 1e999, comes
  // back infinite and is refused.
  if (end != clean.c_str() + clean.size() || std::isinf(value)) return illegal();
  return Number{Value(negative ? -value : value)};
}

}  // namespace kestrune::tmpl
