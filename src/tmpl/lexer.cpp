/*
 * Cuts template text into tokens on demand, one for each call to next(). The flag inAction_ picks
 * the path: lexText() handles text up to the next "{{", drops comments and applies trim markers,
 * while lexInsideAction() dispatches on the first character of each word until it meets "}}". Both
 * build tokens through make(), which also moves pos_ and keeps the line counters in step. Token
 * text is a view into the input, so the input has to outlive the tokens as well as the lexer. An
 * error sets done_, after which next() returns Eof.
 */
#include "tmpl/lexer.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

#include "base/strings.h"
#include "base/utf8.h"

namespace kestrune::tmpl {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kSpaceChars = " \t\r\n";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// glibc's C.UTF-8 locale knows the Unicode letter and digit classes.
locale_t unicodeLocale() {
  // Built once on first use and passed explicitly to iswalnum_l, so the process-wide locale has no
  // effect on which names are accepted.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

struct Keyword {
  std::string_view word;
  Tok type;
};
constexpr Keyword kKeywords[] = {
    {"if", Tok::If},     {"else", Tok::Else},   {"end", Tok::End},           {"range", Tok::Range},
    {"with", Tok::With}, {"break", Tok::Break}, {"continue", Tok::Continue}, {"nil", Tok::Nil},
    {"true", Tok::Bool}, {"false", Tok::Bool},
};

}  // namespace

bool isAlphaNumeric(char32_t r) {
  if (r < 0x80) return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  return r != base::kReplacementChar && iswalnum_l(static_cast<wint_t>(r), unicodeLocale());
}

std::string describeRune(char32_t rune) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "U+";
  // At least four hex digits, and more only while higher bits remain: 0x21 gives U+0021, 0x1F600
  // grows to five digits. Stopping at 8 keeps the shift below 32, the width of the type.
  int digits = 4;
  while (digits < 8 && (rune >> (digits * 4)) != 0) ++digits;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
  if (base::isPrintable(rune)) {
    out += " '";
    base::appendRune(out, rune);
    out += '\'';
  }
  return out;
}

// Reads line_ and lineStart_ before advance() moves them past the token, because a raw string can
// span lines and has to report where it began. Callers pass a start equal to pos_.
Token Lexer::make(Tok type, size_t start, size_t end) {
  Token t;
  t.type = type;
  t.text = in_.substr(start, end - start);
  t.pos = static_cast<uint32_t>(start);
  t.line = line_;
  t.col = static_cast<uint32_t>(start - lineStart_);
  advance(end);
  return t;
}

Token Lexer::error(size_t start, std::string message) {
  Token t;
  t.type = Tok::Error;
  t.pos = static_cast<uint32_t>(start);
  t.line = line_;
  // When a comment spanning lines has a bad end, lineStart_ has already moved past the comment's
  // opening; the column then falls back to 0 instead of wrapping around.
  t.col = static_cast<uint32_t>(start >= lineStart_ ? start - lineStart_ : 0);
  t.message = std::move(message);
  done_ = true;
  return t;
}

void Lexer::advance(size_t to) {
  for (; pos_ < to; ++pos_) {
    if (in_[pos_] == '\n') {
      ++line_;
      lineStart_ = pos_ + 1;
    }
  }
}

Token Lexer::next() {
  if (done_) {
    Token eof;
    eof.pos = static_cast<uint32_t>(in_.size());
    eof.line = line_;
    return eof;
  }
  return inAction_ ? lexInsideAction() : lexText();
}

Token Lexer::lexText() {
  for (;;) {
    // Set by a " -}}" just before this text, whether it closed an action or a comment. Clearing it
    // first limits the trim to this one run of white space.
    if (trimNextText_) {
      trimNextText_ = false;
      const size_t keep = in_.find_first_not_of(kSpaceChars, pos_);
      advance(keep == std::string_view::npos ? in_.size() : keep);
    }
    const size_t delim = in_.find(kLeftDelim, pos_);
    const size_t textEnd = delim == std::string_view::npos ? in_.size() : delim;
    // A "{{- " marker eats the white space before it.
    const bool trimBefore = delim != std::string_view::npos && delim + 3 < in_.size() &&
                            in_[delim + 2] == '-' && isSpace(in_[delim + 3]);
    // The marker needs a space after its dash, so "{{-3}}" leaves the preceding text alone and
    // goes on to yield the number -3.
    size_t end = textEnd;
    if (trimBefore) {
      while (end > pos_ && isSpace(in_[end - 1])) --end;
    }
    if (end > pos_) {
      Token text = make(Tok::Text, pos_, end);
      // Steps over the trimmed white space. The next call finds the same "{{" at pos_, has no text
      // left to return and goes on to the delimiter.
      advance(textEnd);
      return text;
    }
    advance(textEnd);
    if (delim == std::string_view::npos) {
      done_ = true;
      return next();
    }

    const size_t start = pos_;
    size_t inside = delim + kLeftDelim.size() + (trimBefore ? 2 : 0);
    if (in_.substr(inside).starts_with("/*")) {
      const size_t close = in_.find("*/", inside + 2);
      if (close == std::string_view::npos) return error(start, "unclosed comment");
      advance(close + 2);
      bool trim = false;
      if (!atRightDelim(trim)) return error(start, "comment ends before closing delimiter");
      advance(pos_ + (trim ? 2 : 0) + kRightDelim.size());
      trimNextText_ = trim;
      continue;
    }
    Token left = make(Tok::LeftDelim, start, start + kLeftDelim.size());
    // The token covers only the braces; the dash and space of a trim marker are skipped here.
    advance(inside);
    inAction_ = true;
    return left;
  }
}

// Looks ahead without consuming. When trim comes back true the caller has two more characters to
// skip, the space and the dash, before the braces.
bool Lexer::atRightDelim(bool& trim) const {
  const std::string_view rest = in_.substr(pos_);
  if (rest.size() >= 4 && isSpace(rest[0]) && rest[1] == '-' && rest.substr(2).starts_with(kRightDelim)) {
    trim = true;
    return true;
  }
  trim = false;
  return rest.starts_with(kRightDelim);
}

bool Lexer::atTerminator() const {
  // The end of input ends a word too, so the word comes out whole and the following call reports
  // the unclosed action.
  if (pos_ >= in_.size()) return true;
  const char c = in_[pos_];
  if (isSpace(c)) return true;
  switch (c) {
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      return in_.substr(pos_).starts_with(kRightDelim);
  }
}

Token Lexer::lexInsideAction() {
  const size_t start = pos_;
  bool trim = false;
  if (atRightDelim(trim)) {
    if (parenDepth_ > 0) return error(start, "unclosed left paren");
    const size_t delimStart = start + (trim ? 2 : 0);
    advance(delimStart);
    Token right = make(Tok::RightDelim, delimStart, delimStart + kRightDelim.size());
    inAction_ = false;
    trimNextText_ = trim;
    return right;
  }
  if (pos_ >= in_.size()) return error(start, "unclosed action");

  const char c = in_[pos_];
  if (isSpace(c)) {
    // atRightDelim() has already ruled out a marker at this very position, so the loop takes at
    // least one character and the token is not empty. In "x  -}}" it takes the first space and
    // leaves the second to the marker.
    size_t end = pos_;
    // Stop before a space that begins a " -}}" marker.
    while (end < in_.size() && isSpace(in_[end]) &&
           !(end + 1 < in_.size() && in_[end + 1] == '-' && in_.substr(end + 2).starts_with(kRightDelim))) {
      ++end;
    }
    return make(Tok::Space, start, end);
  }
  switch (c) {
    case '=':
      return make(Tok::Assign, start, start + 1);
    case ':':
      if (in_.substr(start).starts_with(":=")) return make(Tok::Declare, start, start + 2);
      return error(start, "expected :=");
    case '|':
      return make(Tok::Pipe, start, start + 1);
    case '"':
      return lexQuoted(start, '"', "unterminated quoted string");
    case '\'':
      return lexQuoted(start, '\'', "unterminated character constant");
    case '`':
      return lexRawString(start);
    case '$':
      return lexWord(start, Tok::Variable);
    case '(':
      ++parenDepth_;
      return make(Tok::LeftParen, start, start + 1);
    case ')':
      if (--parenDepth_ < 0) return error(start, "unexpected right paren " + describeRune(')'));
      return make(Tok::RightParen, start, start + 1);
    case '.':
      if (start + 1 < in_.size() && isDigit(in_[start + 1])) return lexNumber(start);
      return lexWord(start, Tok::Field);
    // A sign belongs to the number. A bare "+" also comes out as a Number token, which
    // parseNumber() then refuses.
    case '+':
    case '-':
      return lexNumber(start);
    default:
      break;
  }
  if (isDigit(c)) return lexNumber(start);
  const base::DecodedRune rune = base::decodeRune(in_, pos_);
  if (isAlphaNumeric(rune.rune)) return lexWord(start, Tok::Identifier);
  if (rune.rune < 0x80 && base::isPrintable(rune.rune)) return make(Tok::Punct, start, start + 1);
  return error(start, "unrecognized character in action: " + describeRune(rune.rune));
}

// Identifiers and keywords, and after a leading "." or "$" field and variable names.
Token Lexer::lexWord(size_t start, Tok type) {
  // The leading "." or "$" is stepped over because neither is a name character. A lone "$" stays a
  // Variable, while a lone "." becomes Dot below.
  size_t end = start + (type == Tok::Identifier ? 0 : 1);
  while (end < in_.size()) {
    const base::DecodedRune rune = base::decodeRune(in_, end);
    if (!isAlphaNumeric(rune.rune)) break;
    end += rune.size;
  }
  if (type == Tok::Field && end == start + 1) type = Tok::Dot;
  const size_t saved = pos_;
  pos_ = end;  // atTerminator looks at pos_; no line break lies in between
  const bool terminated = atTerminator();
  pos_ = saved;
  if (!terminated) {
    advance(end);
    // Points at the offending character and not at the word: "a#b" fails at the "#".
    return error(end, "bad character " + describeRune(base::decodeRune(in_, end).rune));
  }
  if (type == Tok::Identifier) {
    const std::string_view word = in_.substr(start, end - start);
    // Whole words are compared, so "iffy" stays an Identifier. Both "true" and "false" become
    // Tok::Bool, and the parser tells them apart by their text.
    for (const Keyword& k : kKeywords) {
      if (k.word == word) type = k.type;
    }
  }
  return make(type, start, end);
}

Token Lexer::lexNumber(size_t start) {
  size_t end = start;
  const auto accept = [&](std::string_view set) {
    if (end < in_.size() && set.find(in_[end]) != std::string_view::npos) {
      ++end;
      return true;
    }
    return false;
  };
  const auto acceptRun = [&](std::string_view set) {
    while (accept(set)) {
    }
  };
  // Scans loosely and leaves the judgement to parseNumber(): "0x" and "1__0" both pass as Number
  // tokens here.
  accept("+-");
  std::string_view digits = "0123456789_";
  if (accept("0")) {
    if (accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("bB")) {
      digits = "01_";
    }
  }
  acceptRun(digits);
  if (accept(".")) acceptRun(digits);
  // The length of the digit set stands for the base: 11 characters is decimal, 23 is hexadecimal.
  // Editing either set means editing these tests. In hexadecimal "e" is a digit, so the exponent
  // letter there is "p".
  if (digits.size() == 11 && accept("eE")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  if (digits.size() == 23 && accept("pP")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  if (end < in_.size() && isAlphaNumeric(base::decodeRune(in_, end).rune)) {
    // Includes the whole offending character in the message, however many bytes it has: "12ab" is
    // reported as "12a".
    end += base::decodeRune(in_, end).size;
    return error(start, "bad number syntax: " + base::goQuote(in_.substr(start, end - start)));
  }
  return make(Tok::Number, start, end);
}

Token Lexer::lexQuoted(size_t start, char quote, std::string_view unterminated) {
  size_t end = start + 1;
  for (;;) {
    if (end >= in_.size() || in_[end] == '\n') return error(start, std::string(unterminated));
    const char c = in_[end++];
    // Whatever follows a backslash is skipped, so \" does not end the string; whether the escape
    // is valid is decided later by unquoteString() or unquoteChar(). A line break ends the scan
    // with an error even after a backslash.
    if (c == '\\') {
      if (end >= in_.size() || in_[end] == '\n') return error(start, std::string(unterminated));
      ++end;
    } else if (c == quote) {
      break;
    }
  }
  return make(quote == '"' ? Tok::String : Tok::Char, start, end);
}

Token Lexer::lexRawString(size_t start) {
  const size_t close = in_.find('`', start + 1);
  if (close == std::string_view::npos) return error(start, "unterminated raw quoted string");
  return make(Tok::RawString, start, close + 1);
}

}  // namespace kestrune::tmpl
