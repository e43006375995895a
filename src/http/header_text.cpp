#include "http/header_text.h"

#include <optional>

#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/headers.h"

namespace kestrune::http {
namespace {

void appendLatin1(std::string& out, std::string_view bytes) {
  for (const char c : bytes) base::appendRune(out, static_cast<unsigned char>(c));
}

bool isBlanks(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// The bytes of Q-encoded text: "_" is a blank, "=XX" a byte in hex, the rest as it stands.
std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] != '=') {
      out += text[i];
    } else {
      const int high = i + 2 < text.size() ? base::hexDigitValue(text[i + 1]) : -1;
      const int low = high < 0 ? -1 : base::hexDigitValue(text[i + 2]);
      if (low < 0) return std::nullopt;
      out += static_cast<char>(high << 4 | low);
      i += 2;
    }
  }
  return out;
}

struct EncodedWord {
  std::string text;  // UTF-8
  size_t end;        // just past the closing "?="
};

// The encoded word starting with the "=?" at `at`, if it is one this reader understands.
std::optional<EncodedWord> encodedWordAt(std::string_view value, size_t at) {
  const size_t charsetEnd = value.find('?', at + 2);
  if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= value.size() ||
      value[charsetEnd + 2] != '?') {
    return std::nullopt;
  }
  const size_t textBegin = charsetEnd + 3;
  const size_t textEnd = value.find('?', textBegin);
  if (textEnd == std::string_view::npos || textEnd + 1 >= value.size() || value[textEnd + 1] != '=') {
    return std::nullopt;
  }
  const std::string_view charset = value.substr(at + 2, charsetEnd - at - 2);
  const char encoding = value[charsetEnd + 1];
  const std::string_view text = value.substr(textBegin, textEnd - textBegin);
  // Encoded text is printable ASCII without blanks; anything else is ordinary text.
  for (const char c : text) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }

  std::optional<std::string> bytes;
  if (encoding == 'B' || encoding == 'b') {
    auto decoded = base::base64Decode(text, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
    if (decoded) bytes = std::move(*decoded);
  } else if (encoding == 'Q' || encoding == 'q') {
    bytes = decodeQ(text);
  }
  if (!bytes) return std::nullopt;

  EncodedWord word{.text = {}, .end = textEnd + 2};
  if (equalFold(charset, "utf-8")) {
    if (!base::isValidUTF8(*bytes)) return std::nullopt;
    word.text = std::move(*bytes);
  } else if (equalFold(charset, "iso-8859-1") || equalFold(charset, "iso8859-1") ||
             equalFold(charset, "latin1")) {
    appendLatin1(word.text, *bytes);
  } else {
    return std::nullopt;
  }
  return word;
}

}  // namespace

std::string decodeHeaderText(std::string_view value) {
  // Clients that know no encoded words send their own 8-bit charset, which for the
  // senders we see is ISO-8859-1; UTF-8 bytes are kept since they cannot be mistaken.
  const bool latin1 = !base::isValidUTF8(value);
  std::string out;
  auto appendLiteral = [&](std::string_view text) {
    if (latin1) {
      appendLatin1(out, text);
    } else {
      out += text;
    }
  };
  size_t literal = 0;  // start of the text not yet written
  bool afterWord = false;
  for (size_t at = value.find("=?"); at != std::string_view::npos; at = value.find("=?", at + 1)) {
    auto word = encodedWordAt(value, at);
    if (!word) continue;
    const std::string_view between = value.substr(literal, at - literal);
    if (!(afterWord && isBlanks(between))) appendLiteral(between);
    out += word->text;
    literal = word->end;
    afterWord = true;
    at = word->end - 1;
  }
  appendLiteral(value.substr(literal));
  return out;
}

}  // namespace kestrune::http
