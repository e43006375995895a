// The one JSON writer of the service: object members in ascending byte order,
// "<", ">", "&", U+2028 and U+2029 escaped, each invalid UTF-8 byte written as
// the escape \ufffd, other control characters as \b \f \n \r \t or \u00xx,
// doubles in their shortest round-trip form, compact or indented by two spaces.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kestrune::json {

// Indented puts every member and element on a line of its own, two spaces per
// level, one blank after each colon; empty arrays and objects stay [] and {}.
enum class Layout { Compact, Indented };

// Room a text written from scratch starts with: most replies fit, and a text grown a
// few characters at a time would move many times on the way.
inline constexpr size_t kTextReserve = 512;

// Appends the text of `value` to `out`.
void writeTo(std::string& out, const Value& value, Layout layout = Layout::Compact);

// The text of `value`.
std::string write(const Value& value, Layout layout = Layout::Compact);

// Appends `text` as a JSON string literal with the escapes above.
void writeString(std::string& out, std::string_view text);

// Appends a double in its shortest form that reads back as the same value:
// plain decimals from 1e-6 up to below 1e21, exponent form ("1e+21", "1e-7")
// outside; infinities and NaN, which JSON cannot hold, as null.
void writeNumber(std::string& out, double number);

// Streams one JSON value into a text, for callers that compose objects whose
// members must keep an order of their own (records). The caller pairs every
// begin with its end and names every object member with key() before its value.
class Writer {
 public:
  Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool b);
  void integer(int64_t n);
  void number(double d);
  void null();
  // `text`, a value as this writer wrote it (the same layout), as it is.
  void raw(std::string_view text);
  // A generic value, members of its objects in ascending byte order.
  void value(const Value& v);
  void value(const Object& o);

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newLine(size_t depth);
  void tree(const Value* value, const Object* object);

  std::string& out_;
  Layout layout_;
  // Per open container: whether it has an entry yet; typical depths need no heap.
  boost::container::small_vector<bool, 32> filled_;
  bool afterKey_ = false;
};

}  // namespace kestrune::json
