/*
 * Turns parsed JSON values into typed fields and words the errors when a value does not fit. The
 * record reader in the header enters a field's key in the shared context, calls the codec for the
 * field's type and leaves the key only after success, so an error built here still sees the full
 * path. Codecs take integers in exact form, and free-form values pass through a conversion to
 * doubles before they are moved into the target.
 */
#include "json/record.h"

#include <limits>

#include "base/strings.h"

namespace kestrune::json {
namespace detail {
namespace {

// How an error text names a value found where another kind was expected.
std::string describe(const Value& found) {
  switch (found.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
      return "number " + std::to_string(found.get_int64());
    case boost::json::kind::uint64:
      return "number " + std::to_string(found.get_uint64());
    case boost::json::kind::double_: {
      std::string text = "number ";
      writeNumber(text, found.get_double());
      return text;
    }
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Keys server and port give "server.port". List elements and map entries add no key of their own,
// so an error inside one names the field that holds the list or map.
std::string joined(const std::vector<std::string_view>& path) {
  std::string text;
  for (std::string_view key : path) {
    if (!text.empty()) text += '.';
    text += key;
  }
  return text;
}

}  // namespace

base::Error ReadContext::mismatch(const Value& found, std::string_view type) const {
  std::string text = "json: cannot unmarshal " + describe(found);
  text += path_.empty() ? " into value" : " into field " + joined(path_);
  text += " of type ";
  text += type;
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

// The unmatched key has not been entered, so the path names the enclosing record; at the top level
// it is empty and the " in ..." part is left out.
base::Error ReadContext::unknownField(std::string_view key) const {
  std::string text = "json: unknown field " + base::goQuote(key);
  if (!path_.empty()) text += " in " + joined(path_);
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

base::Error ReadContext::invalid(const base::Error& reason) const {
  return base::Error("json: field " + joined(path_) + ": " + reason.text(), base::ErrorKind::InvalidInput);
}

// An explicit stack replaces recursion, since a text may nest 10000 levels deep. The stored
// pointers stay valid because only numbers are overwritten and no container changes size. Integers
// beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
void numbersToDouble(Value& root) {
  std::vector<Value*> pending{&root};
  while (!pending.empty()) {
    Value& v = *pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case boost::json::kind::int64:
        v = static_cast<double>(v.get_int64());
        break;
      case boost::json::kind::uint64:
        v = static_cast<double>(v.get_uint64());
        break;
      case boost::json::kind::array:
        for (Value& element : v.get_array()) pending.push_back(&element);
        break;
      case boost::json::kind::object:
        for (auto& member : v.get_object()) pending.push_back(&member.value());
        break;
      default:
        break;
    }
  }
}

// Only A to Z are folded; other bytes, including those of non-ASCII letters, must match exactly.
bool equalsIgnoringCase(std::string_view name, std::string_view key) {
  if (name.size() != key.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(name[i]) != lower(key[i])) return false;
  }
  return true;
}

}  // namespace detail

base::Status Codec<int64_t>::read(int64_t& target, Value& value, detail::ReadContext& context) {
  // The parse keeps integers written without fraction or exponent as int64, or
  // uint64 above its range; everything else is no int64.
  if (value.is_int64()) {
    target = value.get_int64();
    return {};
  }
  // The bound keeps the cast in range: 9223372036854775808 is one too large and ends as a
  // mismatch, as does 1.0, which is held as a double.
  if (value.is_uint64() && value.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    target = static_cast<int64_t>(value.get_uint64());
    return {};
  }
  return base::fail(context.mismatch(value, "int64"));
}

base::Status Codec<double>::read(double& target, Value& value, detail::ReadContext& context) {
  if (value.is_double()) {
    target = value.get_double();
  } else if (value.is_int64()) {
    target = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    target = static_cast<double>(value.get_uint64());
  } else {
    return base::fail(context.mismatch(value, "number"));
  }
  return {};
}

base::Status Codec<base::Instant>::read(base::Instant& target, Value& value, detail::ReadContext& context) {
  if (!value.is_string()) return base::fail(context.mismatch(value, "time"));
  auto instant = base::parseRFC3339(value.get_string());
  if (!instant) return base::fail(context.invalid(instant.error()));
  target = *instant;
  return {};
}

base::Status Codec<Object>::read(Object& target, Value& value, detail::ReadContext& context) {
  if (!value.is_object()) return base::fail(context.mismatch(value, "object"));
  detail::numbersToDouble(value);
  // The target already has members when a record names the field twice in different letter case.
  // Members then merge one level deep: {"a":1,"b":2} followed by {"b":3} gives a=1, b=3, while a
  // nested object is replaced whole.
  if (target.empty()) {
    target = std::move(value.get_object());
    return {};
  }
  for (auto& member : value.get_object()) target[member.key()] = std::move(member.value());
  return {};
}

base::Status Codec<Value>::read(Value& target, Value& value, detail::ReadContext&) {
  detail::numbersToDouble(value);
  target = std::move(value);
  return {};
}

}  // namespace kestrune::json
