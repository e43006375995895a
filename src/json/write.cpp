#include "json/write.h"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace kestrune::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are: printable, and none of the quote, the
// backslash or the three characters that could close an HTML context. Looked up
// in a table, since every byte of every string written passes this test.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

constexpr bool isPlain(unsigned char c) {
  return kPlain[c];
}

// The same test sixteen bytes at a time, for the long runs of plain bytes most texts
// are, in GCC's vector extension: a comparison sets every bit of each lane that holds.
// Signed, so that one comparison finds the bytes below 0x20 and those from 0x80 on.
using Chunk = signed char __attribute__((vector_size(16)));
constexpr size_t kChunk = sizeof(Chunk);

// Where in the chunk at `p` the first byte that is not plain stands; kChunk when none.
size_t firstSpecial(const char* p) {
  Chunk c;
  std::memcpy(&c, p, kChunk);
  const auto special = (c < 0x20) | (c == '"') | (c == '\\') | (c == '<') | (c == '>') | (c == '&');
  uint64_t halves[2];
  std::memcpy(halves, &special, kChunk);
  for (size_t i = 0; i < 2; ++i) {
    uint64_t half = halves[i];
    // The first byte in the lowest bits.
    if constexpr (std::endian::native == std::endian::big) half = std::byteswap(half);
    if (half != 0) return 8 * i + static_cast<size_t>(std::countr_zero(half)) / 8;
  }
  return kChunk;
}

// The first byte from `p` on that is not plain, or `end`.
const char* skipPlain(const char* p, const char* end) {
  if (end - p < static_cast<ptrdiff_t>(kChunk)) {
    while (p < end && isPlain(static_cast<unsigned char>(*p))) ++p;
    return p;
  }
  for (; end - p >= static_cast<ptrdiff_t>(kChunk); p += kChunk) {
    if (const size_t at = firstSpecial(p); at < kChunk) return p + at;
  }
  if (p == end) return end;
  // The last chunk ends at `end` and looks again at some bytes already found plain.
  const char* last = end - kChunk;
  return last + firstSpecial(last);
}

// The escape of an ASCII byte that is not plain, other than the quote and the backslash.
void writeEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

template <class Integer>
void writeInteger(std::string& out, Integer n) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

// One container being written by Writer::tree: its entries left to write.
// Room for the members of a typical object and the depth of a typical document
// without asking the heap; larger ones spill over to it.
constexpr size_t kInlineMembers = 16;
constexpr size_t kInlineDepth = 8;

struct Frame {
  const Array* array = nullptr;  // arrays
  boost::container::small_vector<const boost::json::key_value_pair*, kInlineMembers>
      members;  // objects, by key
  size_t next = 0;
};

}  // namespace

void writeString(std::string& out, std::string_view text) {
  // Most texts need no escape at all: room for them is made once.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* plainFrom = begin;
  const auto flush = [&](const char* to) { out.append(plainFrom, static_cast<size_t>(to - plainFrom)); };
  // One call of skipPlain, so that it is inlined with its constants out of the loop.
  for (const char* p = begin;;) {
    p = skipPlain(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      // A backslash before it is the whole escape: the byte itself starts the next run.
      flush(p);
      out += '\\';
      plainFrom = p++;
      continue;
    }
    if (c < 0x80) {
      flush(p);
      writeEscapedASCII(out, c);
      plainFrom = ++p;
      continue;
    }
    const auto at = static_cast<size_t>(p - begin);
    const base::DecodedRune d = base::decodeRune(text, at);
    if (d.rune == base::kReplacementChar && d.size == 1) {
      flush(p);
      out += "\\ufffd";
      plainFrom = p + 1;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but line terminators for JavaScript when embedded in a script.
      flush(p);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      plainFrom = p + d.size;
    }
    p += d.size;
  }
  flush(end);
  out += '"';
}

void writeNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // The shortest digits that read back as `number`, as "-d.ddde+XX".
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view scientific(buffer, result.ptr);
  const size_t e = scientific.find('e');
  const double magnitude = std::fabs(number);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(scientific.substr(0, e + 2));
    // to_chars pads the exponent to two digits ("1e-07"); the short form is "1e-7".
    std::string_view exponent = scientific.substr(e + 2);
    if (exponent.size() == 2 && exponent[0] == '0') exponent.remove_prefix(1);
    out.append(exponent);
    return;
  }
  // Plain decimal: the same digits, padded with zeros where the point needs them
  // (to_chars' own fixed form would print every digit of the exact binary value).
  std::string_view mantissa = scientific.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'),
                  scientific.data() + scientific.size(), exponent);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

void Writer::newLine(size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  if (layout_ == Layout::Indented) newLine(filled_.size());
}

void Writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  filled_.push_back(false);
}

void Writer::close(char bracket) {
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && layout_ == Layout::Indented) newLine(filled_.size());
  out_ += bracket;
}

void Writer::beginObject() {
  open('{');
}
void Writer::endObject() {
  close('}');
}
void Writer::beginArray() {
  open('[');
}
void Writer::endArray() {
  close(']');
}

void Writer::key(std::string_view name) {
  beforeValue();
  writeString(out_, name);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view text) {
  beforeValue();
  writeString(out_, text);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t n) {
  beforeValue();
  writeInteger(out_, n);
}

void Writer::number(double d) {
  beforeValue();
  writeNumber(out_, d);
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::raw(std::string_view text) {
  beforeValue();
  out_.append(text);
}

void Writer::value(const Value& v) {
  tree(&v, nullptr);
}
void Writer::value(const Object& o) {
  tree(nullptr, &o);
}

void Writer::tree(const Value* rootValue, const Object* rootObject) {
  // Iterative, so that documents nested as deeply as the parser allows cannot
  // exhaust the stack.
  boost::container::small_vector<Frame, kInlineDepth> stack;
  const auto enterObject = [&](const Object& o) {
    beginObject();
    Frame frame;
    frame.members.reserve(o.size());
    for (const auto& member : o) frame.members.push_back(&member);
    std::ranges::sort(frame.members, {}, [](const auto* m) { return std::string_view(m->key()); });
    stack.push_back(std::move(frame));
  };
  const auto enter = [&](const Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        null();
        break;
      case boost::json::kind::bool_:
        boolean(v.get_bool());
        break;
      case boost::json::kind::int64:
        integer(v.get_int64());
        break;
      case boost::json::kind::uint64:
        beforeValue();
        writeInteger(out_, v.get_uint64());
        break;
      case boost::json::kind::double_:
        number(v.get_double());
        break;
      case boost::json::kind::string:
        string(v.get_string());
        break;
      case boost::json::kind::array:
        beginArray();
        stack.push_back({&v.get_array(), {}});
        break;
      case boost::json::kind::object:
        enterObject(v.get_object());
        break;
    }
  };
  if (rootValue) {
    enter(*rootValue);
  } else {
    enterObject(*rootObject);
  }
  while (!stack.empty()) {
    // enter() may grow the stack, so the top frame is looked up afresh each round.
    Frame& top = stack.back();
    if (top.array) {
      if (top.next < top.array->size()) {
        enter((*top.array)[top.next++]);
        continue;
      }
      endArray();
    } else {
      if (top.next < top.members.size()) {
        const auto* member = top.members[top.next++];
        key(member->key());
        enter(member->value());
        continue;
      }
      endObject();
    }
    stack.pop_back();
  }
}

void writeTo(std::string& out, const Value& value, Layout layout) {
  Writer writer(out, layout);
  writer.value(value);
}

std::string write(const Value& value, Layout layout) {
  std::string out;
  out.reserve(kTextReserve);
  writeTo(out, value, layout);
  return out;
}

}  // namespace kestrune::json
