// Go's built-in functions that operate on evaluated operands: not, len, index,
// slice, the comparisons, the print family and the escapers. and/or, which
// evaluate lazily, live with the executor. Internal to tmpl.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "tmpl/tree.h"
#include "tmpl/value.h"

namespace kestrune::tmpl {

// Whether a value counts as true in if, with, and, or and not: everything but
// false, 0, empty texts, lists and maps, and no value.
bool truth(const Value& v);

// Calls Go's built-in `fn` (not and/or) on operands that fit its signature in
// the function table. Texts built are limited to maxBytes. The error is the
// function's own message ("index out of range: 5").
std::expected<Value, std::string> callBuiltin(tree::Builtin fn, std::span<const Value> args, size_t maxBytes);

}  // namespace kestrune::tmpl
