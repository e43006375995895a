// Records read from and written to JSON through one declarative field table per
// record type, so that the reading rules (member names matched exactly or in any
// letter case, a later duplicate winning, null leaving a field empty, exact
// integers, optional rejection of unknown members) and the writing rules
// (declared order, omission of empty members) live in this one place.
//
// A record declares its table beside itself, found by argument-dependent lookup:
//
//   struct Point { std::string Name; int64_t X = 0; std::optional<std::vector<int64_t>> Tags; };
//
//   // point.h, in Point's namespace:
//   json::Fields<Point> recordFields(std::type_identity<Point>);
//   // point.cpp:
//   json::Fields<Point> recordFields(std::type_identity<Point>) {
//     static constexpr json::Field<Point> fields[] = {
//         json::field<&Point::Name>("name"),
//         json::field<&Point::X>("x", json::Omit::WhenEmpty),
//         json::field<&Point::Tags>("tags"),  // absent is written as null
//     };
//     return fields;
//   }
//
//   base::Result<Point> p = json::readRecord<Point>(R"({"Name":"a","x":2})");
//   std::string text = json::writeRecord(*p);  // {"name":"a","x":2,"tags":null}
//
// Field kinds, chosen by the member's type: std::string, bool, int64_t, double,
// base::Instant (RFC 3339 text), std::vector and std::map<std::string, ...> of
// any kind, std::optional of any kind (absent is null), records with a table, and
// the free-form json::Object and json::Value (numbers held as doubles).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

namespace kestrune::json {

// Whether a member is left out of the text when its field is empty: an empty
// text, 0, false, a list or map without entries (absent or not), the zero
// instant, a null value. Records are never empty.
enum class Omit { Never, WhenEmpty };

struct ReadOptions {
  // Members that a record does not name fail the read, at any depth; maps and
  // free-form values take any member names.
  bool rejectUnknown = false;
  // Read the first JSON value of the text and ignore whatever follows it.
  bool firstValue = false;
};

namespace detail {

// The state of one read: its options and the path of fields being read, which
// error texts name.
class ReadContext {
 public:
  explicit ReadContext(ReadOptions options) : options_(options) {}

  bool rejectUnknown() const { return options_.rejectUnknown; }
  void enter(std::string_view key) { path_.push_back(key); }
  void leave() { path_.pop_back(); }

  // "json: cannot unmarshal number 1.5 into field version of type int64".
  base::Error mismatch(const Value& found, std::string_view type) const;
  // "json: unknown field "foo" in server".
  base::Error unknownField(std::string_view key) const;
  // "json: field received_at: <reason>".
  base::Error invalid(const base::Error& reason) const;

 private:
  ReadOptions options_;
  std::vector<std::string_view> path_;
};

// Turns every number of a free-form value into a double, without recursion.
void numbersToDouble(Value& value);

// Whether `name` equals `key` in ASCII letters of any case.
bool equalsIgnoringCase(std::string_view name, std::string_view key);

}  // namespace detail

template <class T>
struct Codec;

// One entry of a record's table; build it with field<&R::Member>(...).
template <class R>
struct Field {
  std::string_view key;
  Omit omit;
  base::Status (*read)(R& record, Value& value, detail::ReadContext& context);
  void (*write)(Writer& writer, const R& record);
  bool (*empty)(const R& record);
};

template <class R>
using Fields = std::span<const Field<R>>;

template <class T>
concept Record = requires {
  { recordFields(std::type_identity<T>{}) } -> std::same_as<Fields<T>>;
};

// Reads `value` into `target` by the rules of T's kind; `value` may be moved from.
template <class T>
base::Status readValue(T& target, Value& value, detail::ReadContext& context) {
  if (value.is_null()) {
    // Null empties lists, maps, optionals and free-form values; other fields keep what they hold.
    if constexpr (Codec<T>::kNullEmpties) target = T{};
    return {};
  }
  return Codec<T>::read(target, value, context);
}

// Writes any value of a field kind: a record, a list of records, a map, ...
template <class T>
void writeValue(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

namespace detail {

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
  using Record = R;
  using Type = T;
};

}  // namespace detail

// The table entry for the member `Member` under the JSON name `key`.
template <auto Member>
constexpr Field<typename detail::MemberOf<Member>::Record> field(std::string_view key,
                                                                 Omit omit = Omit::Never) {
  using R = typename detail::MemberOf<Member>::Record;
  using T = typename detail::MemberOf<Member>::Type;
  return {key, omit,
          [](R& record, Value& value, detail::ReadContext& context) {
            return readValue(record.*Member, value, context);
          },
          [](Writer& writer, const R& record) { Codec<T>::write(writer, record.*Member); },
          [](const R& record) { return Codec<T>::empty(record.*Member); }};
}

// The text of `value` (usually a record).
template <class T>
std::string writeRecord(const T& value, Layout layout = Layout::Compact) {
  std::string out;
  out.reserve(kTextReserve);
  Writer writer(out, layout);
  Codec<T>::write(writer, value);
  return out;
}

// A T (usually a record) read from one JSON text with the rules above; "null"
// reads as an empty T. Fails as parse() does, and as invalid input on a value
// that does not fit T.
template <class T>
base::Result<T> readRecord(std::string_view text, ReadOptions options = {}) {
  try {
    auto document = detail::parseText(text, options.firstValue, detail::Numbers::Exact);
    if (!document) return base::fail(std::move(document.error()));
    T out{};
    detail::ReadContext context(options);
    if (auto status = readValue(out, *document, context); !status)
      return base::fail(std::move(status.error()));
    return out;
  } catch (const std::exception& e) {
    // Only allocation failures and Boost's size limits end up here.
    return base::fail(std::string("json: ") + e.what(), base::ErrorKind::ResourceExhausted);
  }
}

// ---- Field kinds ---------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr bool kNullEmpties = false;
  static base::Status read(std::string& target, Value& value, detail::ReadContext& context) {
    if (!value.is_string()) return base::fail(context.mismatch(value, "string"));
    target.assign(value.get_string());
    return {};
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
  static bool empty(const std::string& value) { return value.empty(); }
};

template <>
struct Codec<bool> {
  static constexpr bool kNullEmpties = false;
  static base::Status read(bool& target, Value& value, detail::ReadContext& context) {
    if (!value.is_bool()) return base::fail(context.mismatch(value, "bool"));
    target = value.get_bool();
    return {};
  }
  static void write(Writer& writer, bool value) { writer.boolean(value); }
  static bool empty(bool value) { return !value; }
};

template <>
struct Codec<int64_t> {
  static constexpr bool kNullEmpties = false;
  static base::Status read(int64_t& target, Value& value, detail::ReadContext& context);
  static void write(Writer& writer, int64_t value) { writer.integer(value); }
  static bool empty(int64_t value) { return value == 0; }
};

template <>
struct Codec<double> {
  static constexpr bool kNullEmpties = false;
  static base::Status read(double& target, Value& value, detail::ReadContext& context);
  static void write(Writer& writer, double value) { writer.number(value); }
  static bool empty(double value) { return value == 0; }
};

template <>
struct Codec<base::Instant> {
  static constexpr bool kNullEmpties = false;
  static base::Status read(base::Instant& target, Value& value, detail::ReadContext& context);
  static void write(Writer& writer, base::Instant value) { writer.string(base::formatRFC3339(value)); }
  static bool empty(base::Instant value) { return value.isZero(); }
};

template <class E>
struct Codec<std::vector<E>> {
  static constexpr bool kNullEmpties = true;
  static base::Status read(std::vector<E>& target, Value& value, detail::ReadContext& context) {
    if (!value.is_array()) return base::fail(context.mismatch(value, "array"));
    Array& array = value.get_array();
    target.clear();
    target.reserve(array.size());
    for (Value& element : array) {
      E item{};
      if (auto status = readValue(item, element, context); !status) return status;
      target.push_back(std::move(item));
    }
    return {};
  }
  static void write(Writer& writer, const std::vector<E>& value) {
    writer.beginArray();
    for (const E& item : value) Codec<E>::write(writer, item);
    writer.endArray();
  }
  static bool empty(const std::vector<E>& value) { return value.empty(); }
};

// Maps keep their entries when read again, as a later duplicate member adds to them.
template <class E>
struct Codec<std::map<std::string, E>> {
  static constexpr bool kNullEmpties = true;
  static base::Status read(std::map<std::string, E>& target, Value& value, detail::ReadContext& context) {
    if (!value.is_object()) return base::fail(context.mismatch(value, "object"));
    for (auto& member : value.get_object()) {
      E item{};
      if (auto status = readValue(item, member.value(), context); !status) return status;
      target.insert_or_assign(std::string(member.key()), std::move(item));
    }
    return {};
  }
  static void write(Writer& writer, const std::map<std::string, E>& value) {
    writer.beginObject();
    for (const auto& [key, item] : value) {  // std::map keeps keys in byte order
      writer.key(key);
      Codec<E>::write(writer, item);
    }
    writer.endObject();
  }
  static bool empty(const std::map<std::string, E>& value) { return value.empty(); }
};

template <class E>
struct Codec<std::optional<E>> {
  static constexpr bool kNullEmpties = true;
  static base::Status read(std::optional<E>& target, Value& value, detail::ReadContext& context) {
    if (!target) target.emplace();
    return Codec<E>::read(*target, value, context);
  }
  static void write(Writer& writer, const std::optional<E>& value) {
    if (value) {
      Codec<E>::write(writer, *value);
    } else {
      writer.null();
    }
  }
  static bool empty(const std::optional<E>& value) { return !value || Codec<E>::empty(*value); }
};

template <Record R>
struct Codec<R> {
  static constexpr bool kNullEmpties = false;
  static base::Status read(R& target, Value& value, detail::ReadContext& context) {
    if (!value.is_object()) return base::fail(context.mismatch(value, "object"));
    const Fields<R> fields = recordFields(std::type_identity<R>{});
    for (auto& member : value.get_object()) {
      const std::string_view name = member.key();
      const Field<R>* match = nullptr;
      for (const Field<R>& f : fields) {
        if (f.key == name) {
          match = &f;
          break;
        }
        if (!match && detail::equalsIgnoringCase(name, f.key)) match = &f;
      }
      if (!match) {
        if (context.rejectUnknown()) return base::fail(context.unknownField(name));
        continue;
      }
      context.enter(match->key);
      if (auto status = match->read(target, member.value(), context); !status) return status;
      context.leave();
    }
    return {};
  }
  static void write(Writer& writer, const R& value) {
    writer.beginObject();
    for (const Field<R>& f : recordFields(std::type_identity<R>{})) {
      if (f.omit == Omit::WhenEmpty && f.empty(value)) continue;
      writer.key(f.key);
      f.write(writer, value);
    }
    writer.endObject();
  }
  static bool empty(const R&) { return false; }
};

// Free-form objects keep their members when read again, like maps.
template <>
struct Codec<Object> {
  static constexpr bool kNullEmpties = true;
  static base::Status read(Object& target, Value& value, detail::ReadContext& context);
  static void write(Writer& writer, const Object& value) { writer.value(value); }
  static bool empty(const Object& value) { return value.empty(); }
};

template <>
struct Codec<Value> {
  static constexpr bool kNullEmpties = true;
  static base::Status read(Value& target, Value& value, detail::ReadContext& context);
  static void write(Writer& writer, const Value& value) { writer.value(value); }
  static bool empty(const Value& value) { return value.is_null(); }
};

}  // namespace kestrune::json
