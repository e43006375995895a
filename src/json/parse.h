// Reading JSON text into generic values with the service's rules: every number
// becomes a double, a later duplicate member wins, invalid UTF-8 inside strings
// becomes U+FFFD, nesting is bounded only by a generous depth limit.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace kestrune::json {

// Deepest nesting of arrays and objects that a text may have.
inline constexpr size_t kMaxDepth = 10000;

// Exactly one JSON value; white space may surround it, nothing else may follow.
// A text that is not fails as invalid input, a text too large to hold as
// resource exhausted.
base::Result<Value> parse(std::string_view text);

// The first JSON value of a stream; whatever follows it is ignored.
base::Result<Value> parseFirst(std::string_view text);

namespace detail {

// How a parse holds numbers: all as doubles, or integers written without
// fraction or exponent as int64 (uint64 above its range) so that record fields
// can insist on exact integers.
enum class Numbers { Double, Exact };

// The parse behind parse() and parseFirst(), also used by the record reader.
base::Result<Value> parseText(std::string_view text, bool firstOnly, Numbers numbers);

}  // namespace detail
}  // namespace kestrune::json
