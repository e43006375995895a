// How values print: the default form of every kind (as in {{.Raw}}), the
// print, println and printf functions with their verbs, flags, width and
// precision, and the type names that error messages use. Internal to tmpl.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace kestrune::tmpl {

// The name of the value's type in error messages ("string", "float64", "model.InboundMessage").
std::string typeName(const Value& v);

// Appends the default form of `v`: texts unchanged, doubles in their shortest
// round-trip form, lists as [a b], maps as map[k:v] sorted by key, records as
// {v1 v2}, instants as "2024-05-01 18:04:05.123 +0000 UTC", no value as "<nil>".
void appendValue(std::string& out, const Value& v);

// Appends the operands in their default form, with a blank between two
// operands when neither is a text.
void appendPrint(std::string& out, std::span<const Value> args);

// Appends the operands in their default form, separated by blanks, and a line feed.
void appendPrintln(std::string& out, std::span<const Value> args);

// Appends `format` with its directives replaced by the formatted operands;
// false when the text grows beyond `maxBytes` (out then holds a partial text).
bool appendPrintf(std::string& out, std::string_view format, std::span<const Value> args, size_t maxBytes);

}  // namespace kestrune::tmpl
