// Text helpers that several modules need with one exact meaning: Unicode white
// space and case mapping, Go-style %q quoting, and constant-time comparison.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::base {

// Unicode White_Space (tab, line feed, vertical tab, form feed, carriage return,
// blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t rune);

// The text without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view text);

// ASCII-only white space trimming (blank, tab, line feed, carriage return, vertical tab, form feed).
std::string_view trimASCIISpace(std::string_view text);

// ASCII-only lower-casing, for names that protocols compare without regard to ASCII case;
// every other byte stays as it is.
char toLowerASCII(char c);
std::string toLowerASCII(std::string_view text);

// Full Unicode lower-casing, rune by rune; invalid UTF-8 bytes become U+FFFD.
std::string toLowerUnicode(std::string_view text);

// Full Unicode upper-casing, rune by rune; invalid UTF-8 bytes become U+FFFD.
std::string toUpperUnicode(std::string_view text);

// Each word's first rune in title case, the rest unchanged ("hello wORLD" gives
// "Hello WORLD"), with Go's word rule: a word starts after white space or ASCII
// punctuation; invalid UTF-8 bytes become U+FFFD.
std::string toTitleWords(std::string_view text);

// Whether the rune is a Unicode letter or digit.
bool isLetterOrDigit(char32_t rune);

// Whether Go's fmt would print the rune as it is inside %q (letters, marks,
// numbers, punctuation, symbols and the ASCII blank).
bool isPrintable(char32_t rune);

// The text in double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for invalid bytes and other ASCII controls, \uNNNN or \UNNNNNNNN for
// other non-printable runes; printable runes stay as they are.
std::string goQuote(std::string_view text);

// The value of an ASCII hexadecimal digit in either letter case, or -1.
int hexDigitValue(char c);

// Appends `text` with & < > " ' written as &amp; &lt; &gt; &#34; &#39; and each NUL
// byte as U+FFFD, so that it reads as text in markup and inside quoted attributes.
void appendHTMLEscaped(std::string& out, std::string_view text);

// Byte equality; texts of different length differ at once, equal-length texts
// are compared in constant time.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kestrune::base
