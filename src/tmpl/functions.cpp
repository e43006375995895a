/*
 * Holds the constant tables that link each template function and time method to its signature and
 * implementation. A name is looked up once with findFunction, whose row carries the enumerator,
 * and functionOf gets back from the enumerator to the row by plain indexing. That indexing relies
 * on the rows following the enumeration's order, which a compile-time check enforces. Go's
 * built-ins share one adapter, while the helpers are entered directly.
 */
#include "tmpl/functions.h"

#include <iterator>

#include "tmpl/builtins.h"
#include "tmpl/helpers.h"

namespace kestrune::tmpl {
namespace {

using tree::Builtin;
using P = Param;

// Room is for three parameters; a longer list would write past the array, which the compiler
// rejects as the tables are constant expressions.
constexpr Signature fixed(std::initializer_list<Param> params) {
  Signature s;
  for (Param p : params) s.params[s.count++] = p;
  return s;
}

// The listed parameters are the fixed leading ones; operands after them may be of any type. An
// empty list means no operand has a prescribed type.
constexpr Signature variadic(std::initializer_list<Param> params) {
  Signature s = fixed(params);
  s.variadic = true;
  return s;
}

// Passes the enumerator on, so that one function pointer serves all the built-ins called through
// it. `and` and `or` have a null pointer in the table instead, so callers must handle these two
// before calling.
CallResult goBuiltin(const Call& call) {
  return callBuiltin(call.fn, call.args, call.maxBytes);
}

// Go's built-ins take any values (printf's format excepted); the helpers' text and
// integer parameters follow sprig's Go signatures, so that the same operands fail.
constexpr Function kFunctions[] = {
    {"and", Builtin::And, variadic({P::Any}), false, nullptr},
    {"or", Builtin::Or, variadic({P::Any}), false, nullptr},
    {"not", Builtin::Not, fixed({P::Any}), false, goBuiltin},
    {"len", Builtin::Len, fixed({P::Any}), false, goBuiltin},
    {"index", Builtin::Index, variadic({P::Any}), false, goBuiltin},
    {"slice", Builtin::Slice, variadic({P::Any}), false, goBuiltin},
    {"eq", Builtin::Eq, variadic({P::Any}), true, goBuiltin},
    {"ne", Builtin::Ne, fixed({P::Any, P::Any}), true, goBuiltin},
    {"lt", Builtin::Lt, fixed({P::Any, P::Any}), true, goBuiltin},
    {"le", Builtin::Le, fixed({P::Any, P::Any}), true, goBuiltin},
    {"gt", Builtin::Gt, fixed({P::Any, P::Any}), true, goBuiltin},
    {"ge", Builtin::Ge, fixed({P::Any, P::Any}), true, goBuiltin},
    {"print", Builtin::Print, variadic({}), false, goBuiltin},
    {"printf", Builtin::Printf, variadic({P::String}), false, goBuiltin},
    {"println", Builtin::Println, variadic({}), false, goBuiltin},
    {"html", Builtin::Html, variadic({}), false, goBuiltin},
    {"js", Builtin::Js, variadic({}), false, goBuiltin},
    {"urlquery", Builtin::Urlquery, variadic({}), false, goBuiltin},

    {"upper", Builtin::Upper, fixed({P::String}), true, helpers::upper},
    {"lower", Builtin::Lower, fixed({P::String}), true, helpers::lower},
    {"title", Builtin::Title, fixed({P::String}), true, helpers::title},
    {"trim", Builtin::Trim, fixed({P::String}), true, helpers::trim},
    {"trimPrefix", Builtin::TrimPrefix, fixed({P::String, P::String}), true, helpers::trimPrefix},
    {"trimSuffix", Builtin::TrimSuffix, fixed({P::String, P::String}), true, helpers::trimSuffix},
    {"replace", Builtin::Replace, fixed({P::String, P::String, P::String}), true, helpers::replace},
    {"contains", Builtin::Contains, fixed({P::String, P::String}), true, helpers::contains},
    {"hasPrefix", Builtin::HasPrefix, fixed({P::String, P::String}), true, helpers::hasPrefix},
    {"hasSuffix", Builtin::HasSuffix, fixed({P::String, P::String}), true, helpers::hasSuffix},
    {"substr", Builtin::Substr, fixed({P::Int, P::Int, P::String}), true, helpers::substr},
    {"trunc", Builtin::Trunc, fixed({P::Int, P::String}), true, helpers::trunc},
    {"split", Builtin::Split, fixed({P::String, P::String}), true, helpers::split},
    {"join", Builtin::Join, fixed({P::String, P::Any}), true, helpers::join},
    {"default", Builtin::Default, variadic({P::Any}), false, helpers::defaultValue},
    {"coalesce", Builtin::Coalesce, variadic({}), false, helpers::coalesce},
    {"first", Builtin::First, fixed({P::Any}), false, helpers::first},
    {"last", Builtin::Last, fixed({P::Any}), false, helpers::last},
    {"toJson", Builtin::ToJson, fixed({P::Any}), true, helpers::toJson},
    {"regexFind", Builtin::RegexFind, fixed({P::String, P::String}), true, helpers::regexFind},
    {"regexReplaceAll", Builtin::RegexReplaceAll, fixed({P::String, P::String, P::String}), true,
     helpers::regexReplaceAll},
    {"now", Builtin::Now, fixed({}), false, helpers::now},
    {"date", Builtin::Date, fixed({P::String, P::Any}), true, helpers::date},
};

// Searched by name alone, so unlike the function table its rows may stand in any order.
constexpr Method kTimeMethods[] = {
    {"Format", fixed({P::String}), helpers::formatMethod},
    {"Local", fixed({}), helpers::localMethod},
    {"UTC", fixed({}), helpers::utcMethod},
    {"Unix", fixed({}), helpers::unixMethod},
};

// functionOf() indexes the table by the enumeration.
constexpr bool inEnumOrder() {
  for (size_t i = 0; i < std::size(kFunctions); ++i) {
    // Row i must carry the enumerator with value i; two swapped rows fail here.
    if (static_cast<size_t>(kFunctions[i].fn) != i) return false;
  }
  // Catches rows missing at the end, which the loop cannot notice. Date has to be the last
  // enumerator: when one is added behind it, this line must name the new one.
  return std::size(kFunctions) == static_cast<size_t>(Builtin::Date) + 1;
}
// Turns a misplaced row into a build error, where functionOf would otherwise return another
// function's signature and implementation.
static_assert(inEnumOrder(), "one row per function, in the order of tree::Builtin");

}  // namespace

// Compares names exactly, case included. The pointer refers to a static row, so it may be kept for
// as long as the program runs.
const Function* findFunction(std::string_view name) {
  for (const Function& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// No search and no failure result: `fn` must be one of the enumerators, each of which has its row
// by the check above.
const Function& functionOf(tree::Builtin fn) {
  return kFunctions[static_cast<size_t>(fn)];
}

// A null result means times have no such method; the row found is static, like those of
// findFunction.
const Method* findTimeMethod(std::string_view name) {
  for (const Method& m : kTimeMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace kestrune::tmpl
