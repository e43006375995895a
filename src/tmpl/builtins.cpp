/*
 * Carries out template functions on operands that are already evaluated. callBuiltin picks the
 * function: comparisons go to compare, which combines equal and less, while index and slice share
 * the range check of indexArg. The html, js and urlquery escapers first turn their operands into
 * one text with escaperInput. A failure comes back as a message in the std::expected, and callers
 * pass it up unchanged. No state is kept between calls.
 */
#include "tmpl/builtins.h"

#include <string_view>

#include "base/strings.h"
#include "tmpl/escape.h"
#include "tmpl/format.h"

namespace kestrune::tmpl {
namespace {

using tree::Builtin;
using Error = std::unexpected<std::string>;

// None gathers the kinds without a basic comparison: null, list, map, time and record.
enum class Basic { None, Bool, Int, Double, String };

Basic basicKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return Basic::Bool;
    case Value::Kind::Int:
      return Basic::Int;
    case Value::Kind::Double:
      return Basic::Double;
    case Value::Kind::String:
      return Basic::String;
    default:
      return Basic::None;
  }
}

constexpr std::string_view kIncompatible = "incompatible types for comparison";
constexpr std::string_view kInvalidType = "invalid type for comparison";

// Null may be compared with a value of any kind and equals only null. Otherwise both kinds must
// match exactly, with no numeric conversion: the int 1 against the double 1.0 is an error, not
// false.
std::expected<bool, std::string> equal(const Value& a, const Value& b) {
  if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
  const Basic ka = basicKind(a);
  const Basic kb = basicKind(b);
  // The second test matters when both are Basic::None: a list and a map agree there but are still
  // different kinds.
  if (ka != kb || a.kind() != b.kind()) return Error(std::string(kIncompatible));
  switch (ka) {
    case Basic::Bool:
      return a.asBool() == b.asBool();
    case Basic::Int:
      return a.asInt() == b.asInt();
    case Basic::Double:
      return a.asDouble() == b.asDouble();
    case Basic::String:
      return a.asString() == b.asString();
    case Basic::None:
      break;
  }
  // Both values now have the same non-basic kind. Times compare; lists, maps and records end in
  // the error below.
  if (a.kind() == Value::Kind::Time) return a.asTime() == b.asTime();
  return Error("non-comparable type " + typeName(a));
}

// Orders two ints, two doubles or two strings. A null, list, map, time or record on either side is
// reported as invalid before the kinds are compared, and two bools reach the default branch, since
// they have no order.
std::expected<bool, std::string> less(const Value& a, const Value& b) {
  const Basic ka = basicKind(a);
  const Basic kb = basicKind(b);
  if (ka == Basic::None || kb == Basic::None) return Error(std::string(kInvalidType));
  if (ka != kb) return Error(std::string(kIncompatible));
  switch (ka) {
    case Basic::Int:
      return a.asInt() < b.asInt();
    case Basic::Double:
      return a.asDouble() < b.asDouble();
    case Basic::String:
      return a.asString() < b.asString();
    default:
      return Error(std::string(kInvalidType));
  }
}

std::expected<Value, std::string> compare(Builtin fn, std::span<const Value> args) {
  if (fn == Builtin::Eq) {
    if (args.size() < 2) return Error("missing argument for comparison");
    // The first operand is tested against each later one until one matches, so operands after a
    // match are never looked at: 1, 1, "a" gives true, but 1, "a", 1 fails at "a".
    for (const Value& other : args.subspan(1)) {
      auto same = equal(args[0], other);
      if (!same) return Error(std::move(same.error()));
      if (*same) return Value(true);
    }
    return Value(false);
  }
  if (fn == Builtin::Ne) {
    auto same = equal(args[0], args[1]);
    if (!same) return Error(std::move(same.error()));
    return Value(!*same);
  }
  auto lt = less(args[0], args[1]);
  if (!lt) return Error(std::move(lt.error()));
  if (fn == Builtin::Lt) return Value(*lt);
  if (fn == Builtin::Ge) return Value(!*lt);
  // Only Le and Gt get here, and less has already made sure that both operands are of one ordered
  // kind. For 3 and 2, lt and eq are both false, so le is false and Gt yields true.
  auto eq = equal(args[0], args[1]);
  if (!eq) return Error(std::move(eq.error()));
  const bool le = *lt || *eq;
  return Value(fn == Builtin::Le ? le : !le);
}

// An index operand for a list or text of `cap` elements; the bound itself is
// allowed only when `capAllowed` (slicing).
std::expected<int64_t, std::string> indexArg(const Value& index, int64_t cap, bool capAllowed) {
  if (index.isNull()) return Error("cannot index slice/array with nil");
  if (index.kind() != Value::Kind::Int) return Error("cannot index slice/array with type " + typeName(index));
  const int64_t x = index.asInt();
  // With a cap of 3, indexing accepts 0 to 2 and slicing 0 to 3, since a slice may end, or start
  // empty, right after the last element.
  if (x < 0 || x > cap || (!capAllowed && x == cap)) return Error("index out of range: " + std::to_string(x));
  return x;
}

// Applies the indexes from left to right, each to the result of the one before; without indexes
// the first operand comes back unchanged.
std::expected<Value, std::string> index(std::span<const Value> args) {
  if (args[0].isNull()) return Error("index of untyped nil");
  Value item = args[0];
  for (const Value& index : args.subspan(1)) {
    switch (item.kind()) {
      // The first operand was checked above, so a null here came out of an earlier step, such as a
      // missing map key followed by another index.
      case Value::Kind::Null:
        return Error("index of nil pointer");
      case Value::Kind::List:
      case Value::Kind::String: {
        const bool isList = item.kind() == Value::Kind::List;
        const auto size = static_cast<int64_t>(isList ? item.asList().size() : item.asString().size());
        auto x = indexArg(index, size, false);
        if (!x) return Error(std::move(x.error()));
        const auto at = static_cast<size_t>(*x);
        // Text is indexed by byte, and the cast keeps bytes from 0x80 up from turning negative
        // where char is signed: 0xC3 gives 195. The conditional yields a temporary, so the element
        // is copied out before item, which holds the list, is overwritten.
        item = isList ? item.asList()[at] : Value(static_cast<unsigned char>(item.asString()[at]));
        break;
      }
      case Value::Kind::Map: {
        if (index.isNull()) return Error("value is nil; should be of type string");
        if (index.kind() != Value::Kind::String)
          return Error("value has type " + typeName(index) + "; should be string");
        const auto& map = item.asMap();
        const auto it = map.find(index.asString());
        // A missing key is no error but gives null.
        item = it == map.end() ? Value() : it->second;
        break;
      }
      default:
        return Error("can't index item of type " + typeName(item));
    }
  }
  return item;
}

std::expected<Value, std::string> slice(std::span<const Value> args) {
  const Value& item = args[0];
  if (item.isNull()) return Error("slice of untyped nil");
  const auto indexes = args.subspan(1);
  if (indexes.size() > 3) return Error("too many slice indexes: " + std::to_string(indexes.size()));
  int64_t len = 0;
  if (item.kind() == Value::Kind::String) {
    if (indexes.size() == 3) return Error("cannot 3-index slice a string");
    len = static_cast<int64_t>(item.asString().size());
  } else if (item.kind() == Value::Kind::List) {
    len = static_cast<int64_t>(item.asList().size());
  } else {
    return Error("can't slice item of type " + typeName(item));
  }
  // Start, end and capacity limit, preset to the whole item; the given indexes replace them in
  // order. For a text of 6 bytes, the single index 2 leaves {2, 6, 6} and yields the last four
  // bytes.
  int64_t bounds[3] = {0, len, len};
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto x = indexArg(indexes[i], len, true);
    if (!x) return Error(std::move(x.error()));
    bounds[i] = *x;
  }
  if (bounds[0] > bounds[1]) {
    return Error("invalid slice index: " + std::to_string(bounds[0]) + " > " + std::to_string(bounds[1]));
  }
  // The third bound is only checked against the second and does not change the result.
  if (indexes.size() == 3 && bounds[1] > bounds[2]) {
    return Error("invalid slice index: " + std::to_string(bounds[1]) + " > " + std::to_string(bounds[2]));
  }
  const auto from = static_cast<size_t>(bounds[0]);
  const auto to = static_cast<size_t>(bounds[1]);
  if (item.kind() == Value::Kind::String) return Value(item.asString().substr(from, to - from));
  const auto& list = item.asList();
  return Value(Value::List(list.begin() + static_cast<std::ptrdiff_t>(from),
                           list.begin() + static_cast<std::ptrdiff_t>(to)));
}

// The text the escapers work on: a single text operand as it is, anything
// else printed, with no value written as "<no value>".
std::string escaperInput(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::String) return std::string(args[0].asString());
  // The operands are read-only, so nulls are replaced in a copy.
  std::vector<Value> printable(args.begin(), args.end());
  for (Value& v : printable) {
    if (v.isNull()) v = Value("<no value>");
  }
  std::string text;
  appendPrint(text, printable);
  return text;
}

}  // namespace

// Null, false, zero and empty texts, lists and maps are false. Times and records are true whatever
// they hold, even the zero instant.
bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return false;
    case Value::Kind::Bool:
      return v.asBool();
    case Value::Kind::Int:
      return v.asInt() != 0;
    case Value::Kind::Double:
      return v.asDouble() != 0;
    case Value::Kind::String:
      return !v.asString().empty();
    case Value::Kind::List:
      return !v.asList().empty();
    case Value::Kind::Map:
      return !v.asMap().empty();
    case Value::Kind::Time:
    case Value::Kind::Record:
      return true;
  }
  return false;
}

// The caller must have checked operand counts: apart from Eq, the comparisons read two operands
// unchecked, while not, len, index, slice and printf read the first, which printf takes as text.
std::expected<Value, std::string> callBuiltin(Builtin fn, std::span<const Value> args, size_t maxBytes) {
  // Measures the finished text, so for the escapers the limit applies to the escaped form. Exactly
  // maxBytes still passes.
  const auto bounded = [&](std::string text) -> std::expected<Value, std::string> {
    if (text.size() > maxBytes) return Error("result exceeds " + std::to_string(maxBytes) + " bytes");
    return Value(std::move(text));
  };
  std::string text;
  switch (fn) {
    case Builtin::Not:
      return Value(!truth(args[0]));
    case Builtin::Len:
      switch (args[0].kind()) {
        case Value::Kind::String:
          // Bytes, not characters, in line with the positions index and slice use.
          return Value(args[0].asString().size());
        case Value::Kind::List:
          return Value(args[0].asList().size());
        case Value::Kind::Map:
          return Value(args[0].asMap().size());
        case Value::Kind::Null:
          return Error("len of nil pointer");
        default:
          return Error("len of type " + typeName(args[0]));
      }
    case Builtin::Index:
      return index(args);
    case Builtin::Slice:
      return slice(args);
    case Builtin::Eq:
    case Builtin::Ne:
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge:
      return compare(fn, args);
    case Builtin::Print:
      appendPrint(text, args);
      return bounded(std::move(text));
    case Builtin::Println:
      appendPrintln(text, args);
      return bounded(std::move(text));
    case Builtin::Printf:
      // The limit goes into the formatter itself, whose false return becomes the same error
      // bounded gives, so the result needs no second check.
      if (!appendPrintf(text, args[0].asString(), args.subspan(1), maxBytes)) {
        return Error("result exceeds " + std::to_string(maxBytes) + " bytes");
      }
      return Value(std::move(text));
    case Builtin::Html:
      base::appendHTMLEscaped(text, escaperInput(args));
      return bounded(std::move(text));
    case Builtin::Js:
      appendJSEscaped(text, escaperInput(args));
      return bounded(std::move(text));
    case Builtin::Urlquery:
      appendQueryEscaped(text, escaperInput(args));
      return bounded(std::move(text));
    default:
      break;  // and/or are evaluated lazily by the executor, the helpers elsewhere
  }
  return Error("internal error: function without implementation");
}

}  // namespace kestrune::tmpl
