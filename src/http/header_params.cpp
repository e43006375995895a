#include "http/header_params.h"

#include <algorithm>

#include "base/strings.h"

namespace kestrune::http {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

// Reads characters off the front of a header value.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  void skipBlanks() {
    while (!done() && isBlank(text_[pos_])) ++pos_;
  }
  bool consume(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // The longest run of characters that satisfy `accept`, possibly empty.
  template <class Accept>
  std::string_view take(Accept accept) {
    const size_t begin = pos_;
    while (!done() && accept(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(begin, pos_ - begin);
  }
  // The text of a quoted string whose opening quote was consumed.
  base::Result<std::string> quoted() {
    std::string out;
    while (!done()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) break;
        out += text_[pos_++];
        continue;
      }
      // Control characters other than the tab cannot be part of a quoted string.
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return base::fail(invalid("control character in quoted string"));
      out += static_cast<char>(c);
    }
    return base::fail(invalid("unterminated quoted string"));
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> ParameterizedValue::param(std::string_view name) const {
  const auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
  if (it == params.end()) return std::nullopt;
  return it->second;
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  // ASCII by hand: the C library's classes would follow the process locale.
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alnum || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

base::Result<ParameterizedValue> parseParameterizedValue(std::string_view text) {
  Cursor cursor(text);
  ParameterizedValue out;
  cursor.skipBlanks();
  const std::string_view value = cursor.take([](unsigned char c) { return isTokenChar(c) || c == '/'; });
  if (value.empty()) return base::fail(invalid("missing value"));
  out.value = base::toLowerASCII(value);
  cursor.skipBlanks();
  while (!cursor.done()) {
    if (!cursor.consume(';')) return base::fail(invalid("malformed parameters"));
    cursor.skipBlanks();
    std::string name = base::toLowerASCII(cursor.take(isTokenChar));
    if (name.empty() || !cursor.consume('=')) return base::fail(invalid("malformed parameters"));
    std::string paramValue;
    if (cursor.consume('"')) {
      auto unquoted = cursor.quoted();
      if (!unquoted) return base::fail(unquoted.error());
      paramValue = std::move(*unquoted);
    } else {
      paramValue = cursor.take(isTokenChar);
      if (paramValue.empty()) return base::fail(invalid("parameter \"" + name + "\" has no value"));
    }
    // A repeated parameter would let two readers of one header see different values.
    if (out.param(name)) return base::fail(invalid("duplicate parameter \"" + name + "\""));
    out.params.emplace_back(std::move(name), std::move(paramValue));
    cursor.skipBlanks();
  }
  return out;
}

}  // namespace kestrune::http
