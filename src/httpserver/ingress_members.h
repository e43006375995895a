// Readers of single members of a decoded ingress body, shared by the adapters:
// the first text member of several names, the first non-empty text, and the
// integer rules for priorities.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kestrune::httpserver {

// The text of the first of `names` whose member holds text, even an empty one; members of
// other kinds are passed over. Empty when none holds text.
std::string str(const json::Object& object, std::initializer_list<std::string_view> names);

// The first non-empty text, or the empty text.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts);

// The member `name` as an integer: a text by parsePriority, a number truncated toward zero
// (saturated at the int64 limits), 0 for anything else or when missing.
int64_t intval(const json::Object& object, std::string_view name);

// An optional sign and decimal digits only, saturated at the int64 limits; 0 otherwise.
int64_t parsePriority(std::string_view text);

}  // namespace kestrune::httpserver
