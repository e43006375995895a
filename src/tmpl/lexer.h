// Splits template text into tokens: text between actions and the words of
// each action. Comments and trim markers are resolved here, so the parser
// never sees them. Internal to tmpl.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::tmpl {

enum class Tok : uint8_t {
  Text,
  LeftDelim,
  RightDelim,
  Space,
  Identifier,  // a function name
  If,
  Else,
  End,
  Range,
  With,
  Break,
  Continue,
  Bool,
  Nil,
  Dot,
  Field,      // .Name
  Variable,   // $ or $name
  String,     // "quoted", text as written
  RawString,  // `raw`, text as written
  Char,       // 'c', text as written
  Number,     // as written
  LeftParen,
  RightParen,
  Pipe,
  Declare,  // :=
  Assign,   // =
  Punct,    // any other printable ASCII character, such as the comma of range variables
  Error,    // text holds the message
  Eof,
};

struct Token {
  Tok type = Tok::Eof;
  std::string_view text;  // a view into the template text
  uint32_t pos = 0;       // byte offset of the token's start
  uint32_t line = 1;      // line of the token's start
  uint32_t col = 0;       // byte offset within that line
  std::string message;    // for Error tokens
};

class Lexer {
 public:
  // `input` must outlive the lexer.
  explicit Lexer(std::string_view input) : in_(input) {}

  // The next token; after an Error or Eof token every further call yields Eof.
  Token next();

 private:
  Token lexText();
  Token lexInsideAction();
  Token lexNumber(size_t start);
  Token lexQuoted(size_t start, char quote, std::string_view unterminated);
  Token lexRawString(size_t start);
  Token lexWord(size_t start, Tok type);
  Token make(Tok type, size_t start, size_t end);
  Token error(size_t start, std::string message);
  bool atRightDelim(bool& trim) const;
  bool atTerminator() const;
  void advance(size_t to);  // moves pos_ forward, counting lines

  std::string_view in_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t lineStart_ = 0;
  int parenDepth_ = 0;
  bool inAction_ = false;
  bool trimNextText_ = false;
  bool done_ = false;
};

// U+XXXX followed by the quoted character when printable, as in "U+0021 '!'".
std::string describeRune(char32_t rune);

// Whether the rune may appear in identifiers, field and variable names.
bool isAlphaNumeric(char32_t rune);

}  // namespace kestrune::tmpl
