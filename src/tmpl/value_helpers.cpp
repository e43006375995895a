// The helpers on values of any kind: defaults, the ends of lists, JSON.
#include <cmath>
#include <string>
#include <vector>

#include "base/time_layout.h"
#include "json/write.h"
#include "tmpl/builtins.h"
#include "tmpl/format.h"
#include "tmpl/helpers.h"

namespace kestrune::tmpl::helpers {
namespace {

using Error = std::unexpected<std::string>;

// sprig's "empty" is the opposite of a value's truth: no value, false, zero and
// empty texts, lists and maps; times and records are never empty.
bool empty(const Value& v) {
  return !truth(v);
}

CallResult end(const Call& call, bool front) {
  const Value& v = call.args[0];
  if (v.kind() != Value::Kind::List) {
    return Error("Cannot find " + std::string(front ? "first" : "last") + " on type " + typeName(v));
  }
  const Value::List& list = v.asList();
  if (list.empty()) return Value();
  return front ? list.front() : list.back();
}

// Times as Go writes them into JSON: RFC 3339 with up to nine fraction digits
// and the offset of the time's zone.
void writeTime(json::Writer& writer, const Value::Time& t) {
  writer.string(base::formatLayout(t.instant, t.zone, "2006-01-02T15:04:05.999999999Z07:00"));
}

// Writes `root` without recursion, since data from outside may nest deeply: each
// open list, map or record is a frame that remembers its next member. False
// when a number cannot be written in JSON or the text grows beyond maxBytes.
bool writeJSON(std::string& out, const Value& root, size_t maxBytes) {
  json::Writer writer(out, json::Layout::Compact);
  struct Frame {
    const Value* container;
    size_t next = 0;
    Value::Map::const_iterator member{};
  };
  std::vector<Frame> stack;
  // Writes a scalar at once; opens a container and pushes its frame.
  const auto put = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        writer.null();
        return true;
      case Value::Kind::Bool:
        writer.boolean(v.asBool());
        return true;
      case Value::Kind::Int:
        writer.integer(v.asInt());
        return true;
      case Value::Kind::Double:
        if (!std::isfinite(v.asDouble())) return false;
        writer.number(v.asDouble());
        return true;
      case Value::Kind::String:
        writer.string(v.asString());
        return true;
      case Value::Kind::Time:
        writeTime(writer, v.asTime());
        return true;
      case Value::Kind::List:
        writer.beginArray();
        stack.push_back(Frame{&v});
        return true;
      case Value::Kind::Map:
        writer.beginObject();
        stack.push_back(Frame{&v, 0, v.asMap().begin()});
        return true;
      case Value::Kind::Record:
        writer.beginObject();
        stack.push_back(Frame{&v});
        return true;
    }
    return false;
  };
  if (!put(root)) return false;
  while (!stack.empty()) {
    if (out.size() > maxBytes) return false;
    Frame& top = stack.back();
    const Value& container = *top.container;
    const Value* member = nullptr;
    switch (container.kind()) {
      case Value::Kind::List:
        if (top.next < container.asList().size()) member = &container.asList()[top.next++];
        break;
      case Value::Kind::Map:
        if (top.member != container.asMap().end()) {
          writer.key(top.member->first);
          member = &top.member->second;
          ++top.member;
        }
        break;
      default: {  // a record: its fields by name, in their order
        const auto& fields = container.asRecord().fields;
        if (top.next < fields.size()) {
          writer.key(fields[top.next].first);
          member = &fields[top.next++].second;
        }
      }
    }
    if (member == nullptr) {
      container.kind() == Value::Kind::List ? writer.endArray() : writer.endObject();
      stack.pop_back();
    } else if (!put(*member)) {
      return false;
    }
  }
  return out.size() <= maxBytes;
}

}  // namespace

// default FALLBACK VALUE: VALUE unless it is empty or missing.
CallResult defaultValue(const Call& call) {
  if (call.args.size() < 2 || empty(call.args[1])) return call.args[0];
  return call.args[1];
}

// coalesce VALUES...: the first value that is not empty, or no value.
CallResult coalesce(const Call& call) {
  for (const Value& v : call.args) {
    if (!empty(v)) return v;
  }
  return Value();
}

// first LIST, last LIST: an end of the list, no value for an empty one.
CallResult first(const Call& call) {
  return end(call, true);
}
CallResult last(const Call& call) {
  return end(call, false);
}

// toJson VALUE: compact JSON with the service's writing rules; records write
// their fields under their own names. A value JSON cannot hold (an infinite
// number) gives an empty text, as a failed encoding does in sprig.
CallResult toJson(const Call& call) {
  std::string out;
  if (!writeJSON(out, call.args[0], call.maxBytes)) {
    if (out.size() > call.maxBytes)
      return Error("result exceeds " + std::to_string(call.maxBytes) + " bytes");
    return Value("");
  }
  return Value(std::move(out));
}

}  // namespace kestrune::tmpl::helpers
