// The one JSON writer of the service: object members in ascending byte order,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD,
// doubles in their shortest round-trip form, compact or indented by two spaces.
#pragma once

#include <string>

#include "json/value.h"

namespace kestrune::json {

enum class Layout { Compact, Indented };

// Appends the text of `value` to `out`.
void writeTo(std::string& out, const Value& value, Layout layout = Layout::Compact);

// The text of `value`.
std::string write(const Value& value, Layout layout = Layout::Compact);

// Appends `text` as a JSON string literal with the escapes above.
void writeString(std::string& out, std::string_view text);

}  // namespace kestrune::json
