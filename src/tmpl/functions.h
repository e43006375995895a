// The functions templates call by name: Go's built-ins and the helpers known
// from ntfy's templates, each with the signature its operands are checked
// against, and the methods of times. Internal to tmpl; the parser finds names
// here, the executor checks and calls.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/template.h"
#include "tmpl/tree.h"
#include "tmpl/value.h"

namespace kestrune::tmpl {

// What a parameter accepts: any value, or only a text or an integer, which
// constants must then spell and other operands must hold.
enum class Param : uint8_t { Any, String, Int };

struct Signature {
  std::array<Param, 3> params{};  // the first `count` are the fixed parameters
  uint8_t count = 0;
  bool variadic = false;  // any number of further operands of any type

  Param at(size_t i) const { return i < count ? params[i] : Param::Any; }
};

// One call's operands, already checked against the signature, and what else it may read.
struct Call {
  tree::Builtin fn;
  std::span<const Value> args;
  const Environment& env;
  size_t maxBytes;  // the most a text, list or map it builds may take
};

using CallResult = std::expected<Value, std::string>;  // the error is the function's own message

struct Function {
  std::string_view name;
  tree::Builtin fn;
  Signature signature;
  // The texts among the operands count against the execution's budget, since
  // the function reads them through (comparisons, searches, copies).
  bool readsTexts;
  CallResult (*call)(const Call& call);  // nullptr for and and or, which the executor evaluates lazily
};

// The function called `name`, or nullptr.
const Function* findFunction(std::string_view name);

// The function behind `fn`.
const Function& functionOf(tree::Builtin fn);

struct Method {
  std::string_view name;
  Signature signature;
  Value (*call)(const Value::Time& receiver, std::span<const Value> args, const Environment& env);
};

// The method of times called `name` (Format, Local, UTC, Unix), or nullptr.
const Method* findTimeMethod(std::string_view name);

}  // namespace kestrune::tmpl
