// The text helpers. Positions and lengths count bytes, as sprig's do, so that
// substr and trunc cut a text exactly where the same template would elsewhere.
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "tmpl/format.h"
#include "tmpl/helpers.h"

namespace kestrune::tmpl::helpers {
namespace {

using Error = std::unexpected<std::string>;

std::string_view text(const Call& call, size_t i) {
  return call.args[i].asString();
}
int64_t integer(const Call& call, size_t i) {
  return call.args[i].asInt();
}

Error tooLarge(size_t maxBytes) {
  return Error("result exceeds " + std::to_string(maxBytes) + " bytes");
}

// The message Go's runtime gives for a slice expression out of range.
Error outOfRange(std::string_view bounds) {
  return Error("runtime error: slice bounds out of range " + std::string(bounds));
}

// The first rune or invalid byte of every position of `s`: where an empty
// separator splits and an empty pattern matches.
template <class Visit>
void forEachRune(std::string_view s, Visit&& visit) {
  for (size_t i = 0; i < s.size();) {
    const size_t size = base::decodeRune(s, i).size;
    visit(s.substr(i, size));
    i += size;
  }
}

}  // namespace

CallResult upper(const Call& call) {
  return Value(base::toUpperUnicode(text(call, 0)));
}

CallResult lower(const Call& call) {
  return Value(base::toLowerUnicode(text(call, 0)));
}

CallResult title(const Call& call) {
  return Value(base::toTitleWords(text(call, 0)));
}

CallResult trim(const Call& call) {
  return Value(base::trimSpace(text(call, 0)));
}

// trimPrefix PREFIX TEXT
CallResult trimPrefix(const Call& call) {
  std::string_view s = text(call, 1);
  if (s.starts_with(text(call, 0))) s.remove_prefix(text(call, 0).size());
  return Value(s);
}

// trimSuffix SUFFIX TEXT
CallResult trimSuffix(const Call& call) {
  std::string_view s = text(call, 1);
  if (s.ends_with(text(call, 0))) s.remove_suffix(text(call, 0).size());
  return Value(s);
}

// replace OLD NEW TEXT: every occurrence, left to right; an empty OLD matches
// before every rune and at the end.
CallResult replace(const Call& call) {
  const std::string_view from = text(call, 0);
  const std::string_view to = text(call, 1);
  const std::string_view s = text(call, 2);
  size_t count = 0;
  if (from.empty()) {
    forEachRune(s, [&](std::string_view) { ++count; });
    ++count;
  } else {
    for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, at + from.size())) ++count;
  }
  // Measured before anything is built, since NEW may be long and OLD frequent.
  const size_t kept = s.size() - count * from.size();
  if (kept > call.maxBytes || (!to.empty() && count > (call.maxBytes - kept) / to.size())) {
    return tooLarge(call.maxBytes);
  }
  std::string out;
  out.reserve(kept + count * to.size());
  if (from.empty()) {
    out += to;
    forEachRune(s, [&](std::string_view rune) {
      out += rune;
      out += to;
    });
    return Value(std::move(out));
  }
  size_t done = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, done)) {
    out.append(s, done, at - done);
    out += to;
    done = at + from.size();
  }
  out.append(s, done);
  return Value(std::move(out));
}

// contains NEEDLE TEXT
CallResult contains(const Call& call) {
  return Value(text(call, 1).find(text(call, 0)) != std::string_view::npos);
}

// hasPrefix PREFIX TEXT
CallResult hasPrefix(const Call& call) {
  return Value(text(call, 1).starts_with(text(call, 0)));
}

// hasSuffix SUFFIX TEXT
CallResult hasSuffix(const Call& call) {
  return Value(text(call, 1).ends_with(text(call, 0)));
}

// substr START END TEXT: the bytes from START up to END; a negative START means
// from the beginning, a negative END or one past the text means to its end.
CallResult substr(const Call& call) {
  const int64_t start = integer(call, 0);
  const int64_t end = integer(call, 1);
  const std::string_view s = text(call, 2);
  const auto size = static_cast<int64_t>(s.size());
  const auto bounds = [](int64_t a, int64_t b) {
    return std::string("[").append(std::to_string(a)).append(":").append(std::to_string(b)).append("]");
  };
  if (start < 0) {
    if (end < 0) return outOfRange("[:" + std::to_string(end) + "]");
    if (end > size) return outOfRange("[:" + std::to_string(end) + "] with length " + std::to_string(size));
    return Value(s.substr(0, static_cast<size_t>(end)));
  }
  if (end < 0 || end > size) {
    if (start > size) return outOfRange(bounds(start, size));
    return Value(s.substr(static_cast<size_t>(start)));
  }
  if (start > end) return outOfRange(bounds(start, end));
  return Value(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// trunc N TEXT: the first N bytes, or for a negative N the last -N.
CallResult trunc(const Call& call) {
  const int64_t n = integer(call, 0);
  const std::string_view s = text(call, 1);
  const auto size = static_cast<int64_t>(s.size());
  if (n < 0 && size + n > 0) return Value(s.substr(static_cast<size_t>(size + n)));
  if (n >= 0 && size > n) return Value(s.substr(0, static_cast<size_t>(n)));
  return Value(s);
}

// split SEPARATOR TEXT: the parts as a map with the keys _0, _1, ... (sprig's
// older split, made for {{$parts._1}}; a list would need index). An empty
// SEPARATOR splits after every rune; an empty TEXT is one empty part.
CallResult split(const Call& call) {
  const std::string_view sep = text(call, 0);
  const std::string_view s = text(call, 1);
  std::vector<std::string_view> parts;
  if (sep.empty()) {
    forEachRune(s, [&](std::string_view rune) { parts.push_back(rune); });
  } else {
    size_t done = 0;
    for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, done)) {
      parts.push_back(s.substr(done, at - done));
      done = at + sep.size();
    }
    parts.push_back(s.substr(done));
  }
  if (parts.size() > call.maxBytes / sizeof(Value::Map::value_type)) return tooLarge(call.maxBytes);
  Value::Map map;
  for (size_t i = 0; i < parts.size(); ++i)
    map.emplace(std::string("_").append(std::to_string(i)), Value(parts[i]));
  return Value(std::move(map));
}

// join SEPARATOR LIST: the elements in their printed form, elements without a
// value left out; anything but a list counts as a list of itself.
CallResult join(const Call& call) {
  const std::string_view sep = text(call, 0);
  const Value& v = call.args[1];
  if (v.isNull()) return Value("");
  if (v.kind() != Value::Kind::List) {
    std::string out;
    appendValue(out, v);
    if (out.size() > call.maxBytes) return tooLarge(call.maxBytes);
    return Value(std::move(out));
  }
  std::string out;
  bool first = true;
  for (const Value& element : v.asList()) {
    if (element.isNull()) continue;
    if (!first) out += sep;
    first = false;
    appendValue(out, element);
    if (out.size() > call.maxBytes) return tooLarge(call.maxBytes);
  }
  return Value(std::move(out));
}

}  // namespace kestrune::tmpl::helpers
