// The dynamic values that templates read: no value, booleans, integers,
// doubles, texts, lists, text-keyed maps, times (an instant and the zone it
// reads in) and named records. Values
// are immutable and cheap to copy (containers are shared), so one value built
// per message can feed any number of renderings on any threads. A value may
// view a text it does not own, and its containers live where their allocator
// puts them, so that the data of one message can be built without the heap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"
#include "base/time_zone.h"

namespace kestrune::tmpl {

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Double, String, List, Map, Time, Record };

  // Containers are made, and shared, where their allocator's resource puts them.
  using List = std::pmr::vector<Value>;
  using Map = std::pmr::map<std::string, Value, std::less<>>;  // byte-ordered keys
  struct Record;
  struct Time {
    base::Instant instant;
    base::TimeZone zone;  // UTC unless converted (.Local, now)
    bool operator==(const Time&) const = default;
  };

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(List list);
  Value(Map map);
  Value(Time t);
  Value(base::Instant t) : Value(Time{t, {}}) {}
  // The time, kept in `memory`.
  Value(Time t, std::pmr::memory_resource* memory);

  // A text that is viewed, not copied: `text` must outlive this value and every copy of it.
  static Value view(std::string_view text);

  // A record of type `typeName` (named in error messages, e.g. "model.InboundMessage")
  // whose fields templates reach as .Name, in the given order.
  static Value record(std::string typeName, std::vector<std::pair<std::string, Value>> fields);
  // The same, kept in the resource of `record`'s allocator.
  static Value record(Record record);

  Kind kind() const { return kKindOf[v_.index()]; }
  bool isNull() const { return kind() == Kind::Null; }

  // Accessors; each requires the matching kind().
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  std::string_view asString() const {
    if (const auto* viewed = std::get_if<std::string_view>(&v_)) return *viewed;
    return *std::get<StringPtr>(v_);
  }
  const List& asList() const { return *std::get<ListPtr>(v_); }
  const Map& asMap() const { return *std::get<MapPtr>(v_); }
  const Time& asTime() const { return *std::get<TimePtr>(v_); }
  const Record& asRecord() const { return *std::get<RecordPtr>(v_); }

 private:
  // Containers are never changed after construction; they are held mutable only
  // so that the last owner can take their members apart without recursion.
  using StringPtr = std::shared_ptr<const std::string>;
  using ListPtr = std::shared_ptr<List>;
  using MapPtr = std::shared_ptr<Map>;
  using RecordPtr = std::shared_ptr<Record>;
  // Held apart so that the rare times do not widen every value.
  using TimePtr = std::shared_ptr<const Time>;

  // Whether this value holds a list, map or record that no other value shares.
  bool ownsContainerAlone() const;
  // Moves the members of a container that only this value owns into `out`.
  template <class Pending>
  void releaseMembers(Pending& out);

  // The alternatives follow the order of Kind, a viewed text beside an owned one.
  std::variant<std::monostate, bool, int64_t, double, StringPtr, std::string_view, ListPtr, MapPtr, TimePtr,
               RecordPtr>
      v_;
  static constexpr Kind kKindOf[] = {Kind::Null,   Kind::Bool, Kind::Int, Kind::Double, Kind::String,
                                     Kind::String, Kind::List, Kind::Map, Kind::Time,   Kind::Record};
};

struct Value::Record {
  std::pmr::string typeName;
  std::pmr::vector<std::pair<std::string, Value>> fields;

  // The field called `name`, or nullptr.
  const Value* find(std::string_view name) const;
};

}  // namespace kestrune::tmpl
