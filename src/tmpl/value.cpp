#include "tmpl/value.h"

namespace kestrune::tmpl {

Value::Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}

Value::Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}

Value::Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}

Value Value::record(std::string typeName, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.v_ = std::make_shared<const Record>(Record{std::move(typeName), std::move(fields)});
  return v;
}

const Value* Value::Record::find(std::string_view name) const {
  for (const auto& [fieldName, value] : fields) {
    if (fieldName == name) return &value;
  }
  return nullptr;
}

}  // namespace kestrune::tmpl
