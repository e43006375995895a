// Reading JSON text into generic values with the service's rules: every number
// becomes a double, a later duplicate member wins, invalid UTF-8 inside strings
// becomes U+FFFD, nesting is bounded only by a generous depth limit.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace kestrune::json {

// Exactly one JSON value; white space may surround it, nothing else may follow.
base::Result<Value> parse(std::string_view text);

// The first JSON value of a stream; whatever follows it is ignored.
base::Result<Value> parseFirst(std::string_view text);

}  // namespace kestrune::json
