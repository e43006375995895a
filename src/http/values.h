// Query and form values: each name with its values in order of appearance, and
// the standard reader of "a=1&b=2" text that fills them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::http {

// Names in byte order, each with its values in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first value of `name`, or the empty text when it has none.
std::string_view firstValue(const Values& values, std::string_view name);

// Values that were read together with the first failure met on the way; the
// failed pairs are left out, the others are kept.
struct ParsedValues {
  Values values;
  std::optional<base::Error> error;
};

// Reads URL-encoded text: pairs split at "&", name and value at the first "=",
// "+" as a blank and percent-escapes decoded; a pair holding ";" or a malformed
// escape is dropped and reported.
ParsedValues parseQuery(std::string_view text);

}  // namespace kestrune::http
