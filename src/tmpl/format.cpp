/*
 * Renders values as text in the manner of Go's fmt package, including its %!verb(...) notes for
 * bad directives. appendPrintf parses the format into one Directive at a time and hands it with an
 * operand to formatArg; the other append functions get there with an empty Directive and the verb
 * v. formatArg walks containers with its own stack and passes scalars to formatScalar, which picks
 * a formatter by kind or falls back to badVerb. Results are appended to the caller's string, and
 * no state is kept between calls.
 */
#include "tmpl/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "base/time_layout.h"
#include "base/utf8.h"
#include "tmpl/limits.h"

namespace kestrune::tmpl {
namespace {

// The flags, width and precision of one directive; a default-constructed one means plain %v. The
// parser in appendPrintf keeps `minus` and `zero` from being set together, whichever order the
// flags come in.
struct Directive {
  bool plus = false;
  bool plusV = false;  // %+v: field names in records, no sign on numbers
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool hasWidth = false;
  // Kept apart from `prec` because a precision of 0 differs from none: %.0f prints 3 for 3.2,
  // whereas %f falls back to six decimals.
  bool hasPrec = false;
  int64_t width = 0;
  int64_t prec = 0;
};

// Widths count code points, not bytes, so "é" takes one column although it is two bytes long. The
// loop moves on by the decoded size, which therefore has to be at least 1.
int64_t runeCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::decodeRune(s, i).size) ++n;
  return n;
}

// Pads `s` to the width with blanks, or with zeros on the left under the 0 flag.
void pad(std::string& out, std::string_view s, const Directive& directive) {
  // Width 5 and "abc" give 2 missing columns; a text wider than the width gives a negative number
  // and is written whole, since a width does not cut.
  const int64_t missing = directive.hasWidth ? directive.width - runeCount(s) : 0;
  if (missing <= 0) {
    out += s;
  } else if (directive.minus) {
    out += s;
    out.append(static_cast<size_t>(missing), ' ');
  } else {
    out.append(static_cast<size_t>(missing), directive.zero ? '0' : ' ');
    out += s;
  }
}

// For results where zeros in front would be wrong, such as a signed number. The directive is taken
// by value, so clearing the flag leaves the caller's copy as it was.
void padBlank(std::string& out, std::string_view s, Directive directive) {
  directive.zero = false;
  pad(out, s, directive);
}

// The first `runes` code points of s.
std::string_view truncateRunes(std::string_view s, int64_t runes) {
  // The cut falls between code points, so no character is split. The result is a view into `s`:
  // empty for a count of 0, all of `s` when the count exceeds its length.
  size_t cut = 0;
  for (int64_t n = 0; cut < s.size() && n < runes; ++n) cut += base::decodeRune(s, cut).size;
  return s.substr(0, cut);
}

// Borrows the escapes of the string quoter, then corrects the two characters whose escaping
// differs between double and single quotes.
std::string quoteRune(char32_t rune) {
  // Surrogates and numbers above the Unicode range have no UTF-8 form, so the replacement
  // character stands in for them.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune < 0xE000)) rune = base::kReplacementChar;
  std::string utf8;
  base::appendRune(utf8, rune);
  std::string inner = base::goQuote(utf8);
  inner = inner.substr(1, inner.size() - 2);
  // Inside single quotes a double quote needs no backslash and a single quote does, the reverse of
  // what holds for a double-quoted text.
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}

// %q: Go-quoted; with # in back quotes when the text allows it, with + in ASCII only.
std::string quote(std::string_view s, const Directive& directive) {
  if (directive.sharp && base::isValidUTF8(s)) {
    bool plain = true;
    for (size_t i = 0; i < s.size() && plain;) {
      const base::DecodedRune d = base::decodeRune(s, i);
      // Back quotes know no escapes, so a back quote, a byte order mark or an unprintable
      // character other than a tab sends the whole text to the escaped form below.
      plain = d.rune != '`' && d.rune != 0xFEFF && (d.rune == '\t' || base::isPrintable(d.rune));
      i += d.size;
    }
    if (plain) return std::string("`").append(s).append("`");
  }
  std::string quoted = base::goQuote(s);
  if (!directive.plus) return quoted;
  // Works on the finished quoted text, so the escapes already there, being ASCII, pass through
  // unchanged and just the remaining wide characters are rewritten.
  std::string ascii;
  for (size_t i = 0; i < quoted.size();) {
    const base::DecodedRune d = base::decodeRune(quoted, i);
    if (d.rune < 0x80) {
      ascii += quoted[i];
    } else {
      const bool wide = d.rune > 0xFFFF;
      ascii += wide ? "\\U" : "\\u";
      for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
        ascii += "0123456789abcdef"[(d.rune >> shift) & 0xF];
    }
    i += d.size;
  }
  return ascii;
}

void formatString(std::string& out, std::string_view s, const Directive& directive, char32_t verb) {
  // Cutting comes before quoting and hex conversion, so the precision counts characters of the
  // input: %.2q of "abc" prints "ab" with its quotes intact.
  if (directive.hasPrec) s = truncateRunes(s, directive.prec);
  // Callers let through just the verbs isTextVerb accepts, which is why the default branch can
  // take x or X for granted.
  switch (verb) {
    case 'v':
    case 's':
      pad(out, s, directive);
      return;
    case 'q':
      pad(out, quote(s, directive), directive);
      return;
    default: {  // 'x' or 'X'
      const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      const char* prefix = verb == 'x' ? "0x" : "0X";
      std::string hex;
      // Without the blank flag a single prefix covers the whole text; with it each byte gets its
      // own. For "hi", %#x prints 0x6869 and %# x prints 0x68 0x69.
      if (directive.sharp && !directive.space && !s.empty()) hex += prefix;
      for (size_t i = 0; i < s.size(); ++i) {
        if (directive.space) {
          if (i > 0) hex += ' ';
          if (directive.sharp) hex += prefix;
        }
        // char may be signed; without the cast a byte from 0x80 up could become a negative index
        // into `digits`.
        const auto b = static_cast<unsigned char>(s[i]);
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
      }
      padBlank(out, hex, directive);
    }
  }
}

// Collects the number back to front, lowest digit first, then prefix and sign, and reverses it
// once at the end. That is why the prefixes below are spelled backwards.
void formatInteger(std::string& out, int64_t value, int base, char32_t verb, const Directive& directive) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude of 2^63
  // does not fit the signed type.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int64_t prec = 0;
  if (directive.hasPrec) {
    prec = directive.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, leaving just the blanks
    // of the width.
    if (prec == 0 && magnitude == 0) {
      padBlank(out, "", directive);
      return;
    }
  } else if (directive.zero && directive.hasWidth) {
    // The 0 flag is turned into a minimum digit count, so that zeros land between sign and digits:
    // %06d of -42 asks for 5 digits and prints -00042. An 0x prefix is not deducted and widens the
    // result.
    prec = directive.width;
    if (negative || directive.plus || directive.space) --prec;  // room for the sign
  }
  const char* digitSet = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  // The test for empty digits makes the loop run once for 0, which would otherwise print nothing.
  for (uint64_t m = magnitude; m != 0 || digits.empty(); m /= base) digits += digitSet[m % base];
  if (static_cast<int64_t>(digits.size()) < prec)
    digits.append(static_cast<size_t>(prec) - digits.size(), '0');
  if (directive.sharp) {
    // back() is the leading digit here, so a number that precision has already given a leading
    // zero does not get a second one.
    if (base == 8 && digits.back() != '0') digits += '0';
    if (base == 16) digits += verb == 'X' ? "X0" : "x0";
    if (base == 2) digits += "b0";
  }
  if (verb == 'O') digits += "o0";
  // The sign goes in after the prefix, so that it comes first once reversed: "ff", "x0" and "-"
  // become -0xff.
  if (negative) {
    digits += '-';
  } else if (directive.plus) {
    digits += '+';
  } else if (directive.space) {
    digits += ' ';
  }
  std::string text(digits.rbegin(), digits.rend());
  padBlank(out, text, directive);
}

void formatUnicode(std::string& out, int64_t value, const Directive& directive) {
  // A negative value is shown as its 64-bit two's complement, so -1 prints as U+ followed by
  // sixteen F.
  const auto u = static_cast<uint64_t>(value);
  std::string hex;
  for (uint64_t m = u; m != 0 || hex.empty(); m >>= 4) hex += "0123456789ABCDEF"[m & 0xF];
  // Four digits are the minimum, so 65 prints as U+0041; a precision counts just when it asks for
  // more.
  const int64_t minDigits = directive.hasPrec && directive.prec > 4 ? directive.prec : 4;
  if (static_cast<int64_t>(hex.size()) < minDigits)
    hex.append(static_cast<size_t>(minDigits) - hex.size(), '0');
  std::string text = "U+" + std::string(hex.rbegin(), hex.rend());
  // The range test comes before the cast to char32_t, which would otherwise drop high bits and
  // show an unrelated character. With #, 65 prints as U+0041 'A'.
  if (directive.sharp && u <= 0x10FFFF && base::isPrintable(static_cast<char32_t>(u))) {
    text += " '";
    base::appendRune(text, static_cast<char32_t>(u));
    text += '\'';
  }
  padBlank(out, text, directive);
}

// Decimal digits of a finite, non-negative double: value = 0.digits x 10^point,
// without trailing zeros (empty for zero). `significant` < 0 asks for the
// shortest digits that read back to the same double.
struct Decimal {
  // For 1234.5 this holds 12345 with `point` 4; for 0.001 it holds 1 with `point` -2.
  std::string digits;
  int point = 0;
};

// Lets to_chars do the rounding in scientific form and takes the result apart: 1234.5 becomes
// 1.2345e+03, hence the digits 12345 and, from exponent 3, `point` 4.
Decimal decimalOf(double v, int64_t significant) {
  // The 40 spare bytes hold the point and the exponent, and in the shortest form also the digits,
  // of which a double needs at most 17.
  std::string buf(static_cast<size_t>(significant < 0 ? 0 : significant) + 40, '\0');
  const std::to_chars_result r =
      significant < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific)
                      : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific,
                                      static_cast<int>(significant - 1));
  const std::string_view text(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  const size_t e = text.find('e');
  Decimal d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exponent = 0;
  // from_chars takes a minus sign but rejects a plus sign, so the plus has to be skipped.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // The exponent counts from behind the first digit and `point` from before it, hence the 1. Zero
  // has lost all its digits by now and gets `point` 0.
  d.point = d.digits.empty() ? 0 : exponent + 1;
  return d;
}

// %g: exponent form when the exponent is below -4 or reaches the precision
// (6 for the shortest form), plain decimal otherwise.
std::string formatGeneral(double v, int64_t prec, bool upper) {
  const bool shortest = prec < 0;
  // At least one significant digit is needed, so %.0g behaves like %.1g.
  if (!shortest && prec == 0) prec = 1;
  const Decimal d = decimalOf(v, shortest ? -1 : prec);
  const auto nd = static_cast<int64_t>(d.digits.size());
  int64_t eprec = shortest ? 6 : prec;
  if (!shortest && eprec > nd && nd >= d.point) eprec = nd;
  const int64_t exp = d.point - 1;
  std::string text;
  // In the shortest form 123456789 has exponent 8 and prints as 1.23456789e+08, while 0.0001 has
  // exponent -4 and stays plain.
  if (exp < -4 || exp >= eprec) {
    text += nd == 0 ? '0' : d.digits[0];
    if (nd > 1) {
      text += '.';
      text += d.digits.substr(1);
    }
    text += upper ? 'E' : 'e';
    text += exp < 0 ? '-' : '+';
    const std::string digits = std::to_string(exp < 0 ? -exp : exp);
    // The exponent has at least two digits, as in 1e+06.
    if (digits.size() < 2) text += '0';
    text += digits;
    return text;
  }
  if (d.point <= 0) {
    text = '0';
  } else {
    // Trailing zeros were stripped in decimalOf and are put back up to the point: digits 12 with
    // `point` 4 give 1200.
    for (int64_t i = 0; i < d.point; ++i) text += i < nd ? d.digits[static_cast<size_t>(i)] : '0';
  }
  if (nd > d.point) {
    text += '.';
    // Negative positions are the zeros between the point and the first digit: for 0.001 the loop
    // runs from -2 to 0 and writes 0, 0, 1.
    for (int64_t i = d.point; i < nd; ++i) text += i < 0 ? '0' : d.digits[static_cast<size_t>(i)];
  }
  return text;
}

std::string formatFixedOrExponent(double v, int64_t prec, bool exponent) {
  // The largest double has 309 digits before the point, so 330 bytes plus the precision hold the
  // longest fixed form. `prec` must not be negative; callers pass 6 or a parsed precision.
  std::string buf(static_cast<size_t>(prec) + 330, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed,
                               static_cast<int>(prec));
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

void formatFloat(std::string& out, double v, char32_t verb, Directive directive) {
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // prints as -0.
  const bool negative = std::signbit(v);
  const double magnitude = std::fabs(v);
  std::string num;
  std::string_view sign = negative ? "-" : directive.plus ? "+" : directive.space ? " " : "";
  if (std::isnan(v)) {
    num = "NaN";
    // The sign bit of a NaN is ignored; just the flags can put a sign before it.
    sign = directive.plus ? "+" : directive.space ? " " : "";
  } else if (std::isinf(v)) {
    num = "Inf";
    // Positive infinity carries a plus even without the + flag, unless the blank flag alone asks
    // for a blank.
    if (!negative) sign = directive.plus || !directive.space ? "+" : " ";
  } else {
    switch (verb) {
      case 'e':
      case 'E':
        num = formatFixedOrExponent(magnitude, directive.hasPrec ? directive.prec : 6, true);
        if (verb == 'E') num[num.find('e')] = 'E';
        break;
      case 'f':
      case 'F':
        num = formatFixedOrExponent(magnitude, directive.hasPrec ? directive.prec : 6, false);
        break;
      default:  // 'v', 'g', 'G'
        num = formatGeneral(magnitude, directive.hasPrec ? directive.prec : -1, verb == 'G');
    }
  }
  // Infinities and NaN are left out, so they are padded with blanks. For -3.5 under %08.2f the
  // sign and 3.50 take 5 columns, 3 zeros follow the sign and the result is -0003.50.
  if (std::isfinite(v) && directive.zero && !directive.minus && directive.hasWidth) {
    // Zeros go between the sign and the digits.
    const int64_t missing = directive.width - static_cast<int64_t>(sign.size() + num.size());
    out += sign;
    if (missing > 0) out.append(static_cast<size_t>(missing), '0');
    out += num;
    return;
  }
  std::string text;
  text.reserve(sign.size() + num.size());
  text.append(sign).append(num);
  padBlank(out, text, directive);
}

// Declared ahead because badVerb and formatScalar call each other.
void formatScalar(std::string& out, const Value& v, const Directive& directive, char32_t verb, bool nested);

// A value of the wrong kind for the verb: %!verb(type=value).
void badVerb(std::string& out, const Value& v, const Directive& directive, char32_t verb) {
  out += "%!";
  base::appendRune(out, verb);
  out += '(';
  if (v.isNull()) {
    out += "<nil>";
  } else {
    out += typeName(v);
    out += '=';
    // Each scalar kind accepts v, so this call cannot come back here. The flags and width still
    // apply to the value inside: %d of the text hi prints %!d(string=hi).
    formatScalar(out, v, directive, 'v', false);
  }
  out += ')';
}

// The verbs that texts (and instants, through their default text) take.
bool isTextVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
}

bool isFloatVerb(char32_t verb) {
  return verb == 'v' || verb == 'g' || verb == 'G' || verb == 'e' || verb == 'E' || verb == 'f' ||
         verb == 'F';
}

// `v` is the operand itself, wanted for the type name in the error note; `text` is what gets
// printed, which for an instant is its default form.
void formatText(std::string& out, const Value& v, std::string_view text, const Directive& directive,
                char32_t verb) {
  if (!isTextVerb(verb)) return badVerb(out, v, directive, verb);
  formatString(out, text, directive, verb);
}

// %c and %q print an integer as the character it numbers.
void formatCharacter(std::string& out, int64_t i, const Directive& directive, char32_t verb) {
  // Checked before narrowing, since a cast alone would turn 0x100000041 into the letter A.
  const char32_t rune = i < 0 || i > 0x10FFFF ? base::kReplacementChar : static_cast<char32_t>(i);
  if (verb == 'q') return padBlank(out, quoteRune(rune), directive);
  std::string text;
  base::appendRune(text, rune);
  padBlank(out, text, directive);
}

// The verb travels on next to the base because formatInteger still needs it to tell X from x and O
// from o.
void formatIntValue(std::string& out, const Value& v, const Directive& directive, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      return formatInteger(out, v.asInt(), 10, verb, directive);
    case 'b':
      return formatInteger(out, v.asInt(), 2, verb, directive);
    case 'o':
    case 'O':
      return formatInteger(out, v.asInt(), 8, verb, directive);
    case 'x':
    case 'X':
      return formatInteger(out, v.asInt(), 16, verb, directive);
    case 'U':
      return formatUnicode(out, v.asInt(), directive);
    case 'c':
    case 'q':
      return formatCharacter(out, v.asInt(), directive, verb);
    default:
      return badVerb(out, v, directive, verb);
  }
}

// Prints a value that is no list, map or record; `nested` when it is a member of one,
// where no value prints as <nil> whatever the verb.
void formatScalar(std::string& out, const Value& v, const Directive& directive, char32_t verb, bool nested) {
  switch (v.kind()) {
    case Value::Kind::Null:
      // Under %d a missing value in a list prints as <nil>, but as an operand of its own it prints
      // as %!d(<nil>).
      if (nested || verb == 'v') return pad(out, "<nil>", directive);
      return badVerb(out, v, directive, verb);
    case Value::Kind::Bool:
      if (verb == 'v' || verb == 't') return pad(out, v.asBool() ? "true" : "false", directive);
      return badVerb(out, v, directive, verb);
    case Value::Kind::Int:
      return formatIntValue(out, v, directive, verb);
    case Value::Kind::Double:
      if (isFloatVerb(verb)) return formatFloat(out, v.asDouble(), verb, directive);
      return badVerb(out, v, directive, verb);
    case Value::Kind::String:
      return formatText(out, v, v.asString(), directive, verb);
    case Value::Kind::Time:
      // The default text is a temporary that lives until formatText returns, long enough for the
      // view passed to it.
      return formatText(out, v, base::formatGoDefault(v.asTime().instant, v.asTime().zone), directive, verb);
    default:
      return;  // containers are printed by formatArg
  }
}

bool isContainer(const Value& v) {
  return v.kind() == Value::Kind::List || v.kind() == Value::Kind::Map || v.kind() == Value::Kind::Record;
}

// Call it with containers only: any kind besides list and map is read as a record.
size_t memberCount(const Value& container) {
  switch (container.kind()) {
    case Value::Kind::List:
      return container.asList().size();
    case Value::Kind::Map:
      return container.asMap().size();
    default:
      return container.asRecord().fields.size();
  }
}

// A list, map or record whose members formatArg is printing.
struct OpenContainer {
  // Points into the value being printed and does not own it, so that value must stay alive and
  // unchanged until printing ends.
  const Value* container;
  size_t printed = 0;
  // Maps are walked by iterator since they cannot be indexed by position; for lists and records
  // this stays unused.
  Value::Map::const_iterator nextMapMember{};
};

// Writes the container's opening bracket: [ for lists, map[ for maps, { for records.
OpenContainer openContainer(std::string& out, const Value& container) {
  OpenContainer open{&container};
  switch (container.kind()) {
    case Value::Kind::List:
      out += '[';
      break;
    case Value::Kind::Map:
      out += "map[";
      open.nextMapMember = container.asMap().begin();
      break;
    default:
      out += '{';
  }
  return open;
}

void closeContainer(std::string& out, const OpenContainer& open) {
  out += open.container->kind() == Value::Kind::Record ? '}' : ']';
}

// Writes what goes before the next member (the blank after the one before, a map
// member's key, a record field's name under %+v) and returns that member; nullptr
// once every member is printed.
const Value* nextMember(std::string& out, OpenContainer& open, const Directive& directive, char32_t verb) {
  const Value& container = *open.container;
  if (open.printed == memberCount(container)) return nullptr;
  // Counted before the member is printed, so that the walk resumes at the following one after a
  // nested container has been dealt with.
  const size_t index = open.printed++;
  if (index > 0) out += ' ';
  switch (container.kind()) {
    case Value::Kind::List:
      return &container.asList()[index];
    case Value::Kind::Map: {
      const auto& [key, member] = *open.nextMapMember++;
      // Keys go through the verb as texts, width and flags included, so %d of a map from a to 1
      // prints map[%!d(string=a):1].
      if (isTextVerb(verb)) {
        formatString(out, key, directive, verb);
      } else {
        badVerb(out, Value(key), directive, verb);
      }
      out += ':';
      return &member;
    }
    default: {
      const auto& [name, member] = container.asRecord().fields[index];
      if (directive.plusV) {
        out += name;
        out += ':';
      }
      return &member;
    }
  }
}

// Prints `root` with the directive and verb applied to each scalar inside it. The
// open containers are kept on a stack of our own rather than in frames of a
// recursion, since sender data may nest deeper than a thread's stack allows.
void formatArg(std::string& out, const Value& root, const Directive& directive, char32_t verb) {
  std::vector<OpenContainer> open;
  // A container is just opened here, its members being left to the loop below. A scalar counts as
  // nested when some container is still open.
  const auto enter = [&](const Value& v) {
    if (isContainer(v)) {
      open.push_back(openContainer(out, v));
    } else {
      formatScalar(out, v, directive, verb, !open.empty());
    }
  };
  enter(root);
  // For [1 [2]] the outer list is pushed and 1 printed, the inner list pushed, 2 printed, then
  // both are closed from the top of the stack down. A scalar root leaves the stack empty and skips
  // the loop.
  while (!open.empty()) {
    if (const Value* member = nextMember(out, open.back(), directive, verb)) {
      // Pushing may move the stack's entries, but `member` points into the printed value and stays
      // valid.
      enter(*member);
    } else {
      closeContainer(out, open.back());
      open.pop_back();
    }
  }
}

// A width or precision taken from the operands by "*".
bool intFromArg(std::span<const Value> args, size_t& argNum, int64_t& out) {
  // With no operand left nothing is consumed; an operand of the wrong kind is used up all the
  // same, so the verb takes the one after it.
  if (argNum >= args.size()) return false;
  const Value& v = args[argNum++];
  if (v.kind() != Value::Kind::Int) return false;
  out = v.asInt();
  return out >= -limits::kMaxFormatWidth && out <= limits::kMaxFormatWidth;
}

// A width or precision written as digits; false when it is out of bounds.
bool parseCount(std::string_view format, size_t& i, int64_t& out) {
  out = 0;
  bool ok = true;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // The value stops growing once past the limit while the index still runs over the remaining
    // digits, so a long run of them is skipped whole. No digits at all count as 0, which makes %.f
    // the same as %.0f.
    if (out <= limits::kMaxFormatWidth) out = out * 10 + (format[i] - '0');
    if (out > limits::kMaxFormatWidth) ok = false;
  }
  return ok;
}

}  // namespace

// The names are Go's, so error notes read as they do there; a record supplies its own.
std::string typeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "<nil>";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Double:
      return "float64";
    case Value::Kind::String:
      return "string";
    case Value::Kind::List:
      return "[]interface {}";
    case Value::Kind::Map:
      return "map[string]interface {}";
    case Value::Kind::Time:
      return "time.Time";
    case Value::Kind::Record:
      return std::string(v.asRecord().typeName);
  }
  return {};
}

void appendValue(std::string& out, const Value& v) {
  formatArg(out, v, Directive{}, 'v');
}

void appendPrint(std::string& out, std::span<const Value> args) {
  bool previousIsString = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool isString = args[i].kind() == Value::Kind::String;
    // Missing values count as non-texts too. The operands 1, 2, "x", 3 print as 1 2x3.
    if (i > 0 && !isString && !previousIsString) out += ' ';
    appendValue(out, args[i]);
    previousIsString = isString;
  }
}

void appendPrintln(std::string& out, std::span<const Value> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    appendValue(out, args[i]);
  }
  out += '\n';
}

bool appendPrintf(std::string& out, std::string_view format, std::span<const Value> args, size_t maxBytes) {
  size_t argNum = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    out += format.substr(i, percent == std::string_view::npos ? std::string_view::npos : percent - i);
    if (percent == std::string_view::npos) break;
    i = percent + 1;

    Directive directive;
    // Flags may come in any order and repeat; the first other character ends them, so a digit from
    // 1 to 9 starts the width.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '#') {
        directive.sharp = true;
      } else if (c == '0') {
        directive.zero = !directive.minus;  // zeros pad on the left only
      } else if (c == '+') {
        directive.plus = true;
      } else if (c == '-') {
        directive.minus = true;
        directive.zero = false;
      } else if (c == ' ') {
        directive.space = true;
      } else {
        break;
      }
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      directive.hasWidth = intFromArg(args, argNum, directive.width);
      if (!directive.hasWidth) out += "%!(BADWIDTH)";
      // A negative width operand means left alignment: -5 acts like the - flag with width 5.
      if (directive.width < 0) {
        directive.width = -directive.width;
        directive.minus = true;
        directive.zero = false;
      }
    } else if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      directive.hasWidth = parseCount(format, i, directive.width);
      if (!directive.hasWidth) out += "%!(BADWIDTH)";
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        directive.hasPrec = intFromArg(args, argNum, directive.prec);
        if (!directive.hasPrec) out += "%!(BADPREC)";
        // A negative precision operand counts as no precision given and raises no error note.
        if (directive.prec < 0) directive.hasPrec = false;
      } else {
        directive.hasPrec = parseCount(format, i, directive.prec);
        if (!directive.hasPrec) out += "%!(BADPREC)";
      }
    }
    // Leaves the loop rather than the function, so unused operands are still reported below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Decoded as a code point so that a verb outside ASCII appears whole in the error note.
    const base::DecodedRune verb = base::decodeRune(format, i);
    i += verb.size;
    // Tested before the operand check because %% takes no operand and works when none are left.
    if (verb.rune == '%') {
      out += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      base::appendRune(out, verb.rune);
      out += "(MISSING)";
      continue;
    }
    // With v the plus asks for field names, so it is moved to `plusV`; left in place it would put
    // a sign before each number.
    if (verb.rune == 'v' && directive.plus) {
      directive.plus = false;
      directive.plusV = true;
    }
    formatArg(out, args[argNum++], directive, verb.rune);
    // The limit is tested after an operand is written, so `out` can pass it before the call stops.
    // The size includes whatever `out` held on entry.
    if (out.size() > maxBytes) return false;
  }
  // Operands no directive used are listed with their types, as in %!(EXTRA int=3, string=a).
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      if (args[k].isNull()) {
        out += "<nil>";
      } else {
        out += typeName(args[k]);
        out += '=';
        appendValue(out, args[k]);
      }
    }
    out += ')';
  }
  // Covers literal text and notes added since the last check in the loop.
  return out.size() <= maxBytes;
}

}  // namespace kestrune::tmpl
