#include "tmpl/value.h"

#include <atomic>
#include <boost/container/small_vector.hpp>

namespace kestrune::tmpl {
namespace {

// Containers share one block with their count, taken from the resource that holds
// their members, so that a container built in an arena stays there entirely.
template <class T, class C>
std::shared_ptr<T> shared(C&& container) {
  return std::allocate_shared<T>(container.get_allocator(), std::forward<C>(container));
}

// Nested containers a destruction takes apart before it needs the heap for more.
constexpr size_t kInlinePending = 8;

}  // namespace

Value::Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}

Value::Value(List list) : v_(shared<List>(std::move(list))) {}

Value::Value(Map map) : v_(shared<Map>(std::move(map))) {}

Value::Value(Time t) : v_(std::make_shared<const Time>(t)) {}

Value::Value(Time t, std::pmr::memory_resource* memory)
    : v_(std::allocate_shared<const Time>(std::pmr::polymorphic_allocator<Time>(memory), t)) {}

Value Value::view(std::string_view text) {
  Value v;
  v.v_ = text;
  return v;
}

Value Value::record(std::string typeName, std::vector<std::pair<std::string, Value>> fields) {
  Record made{std::pmr::string(typeName), {}};
  made.fields.assign(std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  return record(std::move(made));
}

Value Value::record(Record record) {
  Value v;
  v.v_ = std::allocate_shared<Record>(record.fields.get_allocator(), std::move(record));
  return v;
}

// Data from outside may nest thousands of levels deep; destroying it member by
// member from a work list keeps the stack flat.
Value::~Value() {
  // Most values that go are copies of a container that others still hold.
  if (!ownsContainerAlone()) return;
  boost::container::small_vector<Value, kInlinePending> pending;
  releaseMembers(pending);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    last.releaseMembers(pending);
  }
}

bool Value::ownsContainerAlone() const {
  // A use count of one means no other value shares the container, and none can
  // start to, since the only reference is the one being destroyed. The fence
  // orders our changes after the reads of owners that let go on other threads.
  const auto sole = [](const auto& ptr) {
    if (ptr.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  };
  if (const auto* list = std::get_if<ListPtr>(&v_)) return sole(*list);
  if (const auto* map = std::get_if<MapPtr>(&v_)) return sole(*map);
  if (const auto* record = std::get_if<RecordPtr>(&v_)) return sole(*record);
  return false;
}

template <class Pending>
void Value::releaseMembers(Pending& out) {
  if (!ownsContainerAlone()) return;
  const auto take = [&out](Value& member) {
    const Kind k = member.kind();
    if (k == Kind::List || k == Kind::Map || k == Kind::Record) out.push_back(std::move(member));
  };
  if (auto* list = std::get_if<ListPtr>(&v_)) {
    for (Value& member : **list) take(member);
  } else if (auto* map = std::get_if<MapPtr>(&v_)) {
    for (auto& [key, member] : **map) take(member);
  } else if (auto* record = std::get_if<RecordPtr>(&v_)) {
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
