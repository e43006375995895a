#include "tmpl/value.h"

#include <atomic>

namespace kestrune::tmpl {

Value::Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}

Value::Value(List list) : v_(std::make_shared<List>(std::move(list))) {}

Value::Value(Map map) : v_(std::make_shared<Map>(std::move(map))) {}

Value::Value(Time t) : v_(std::make_shared<const Time>(t)) {}

Value Value::record(std::string typeName, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.v_ = std::make_shared<Record>(Record{std::move(typeName), std::move(fields)});
  return v;
}

// Data from outside may nest thousands of levels deep; destroying it member by
// member from a work list keeps the stack flat.
Value::~Value() {
  const Kind k = kind();
  if (k != Kind::List && k != Kind::Map && k != Kind::Record) return;
  std::vector<Value> pending;
  releaseMembers(pending);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    last.releaseMembers(pending);
  }
}

void Value::releaseMembers(std::vector<Value>& out) {
  const auto take = [&out](Value& member) {
    const Kind k = member.kind();
    if (k == Kind::List || k == Kind::Map || k == Kind::Record) out.push_back(std::move(member));
  };
  // A use count of one means no other value shares the container, and none can
  // start to, since the only reference is the one being destroyed. The fence
  // orders our changes after the reads of owners that let go on other threads.
  const auto sole = [](const auto& ptr) {
    if (ptr.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  };
  if (auto* list = std::get_if<ListPtr>(&v_); list != nullptr && sole(*list)) {
    for (Value& member : **list) take(member);
  } else if (auto* map = std::get_if<MapPtr>(&v_); map != nullptr && sole(*map)) {
    for (auto& [key, member] : **map) take(member);
  } else if (auto* record = std::get_if<RecordPtr>(&v_); record != nullptr && sole(*record)) {
    for (auto& [name, member] : (*record)->fields) take(member);
  }
}

const Value* Value::Record::find(std::string_view name) const {
  for (const auto& [fieldName, value] : fields) {
    if (fieldName == name) return &value;
  }
  return nullptr;
}

}  // namespace kestrune::tmpl
