/*
 * Reads text and integers leniently from a decoded JSON object: a missing member or one of the
 * wrong kind yields an empty text or 0, never an error. Integers given as text go through
 * parsePriority, numbers through truncateToInt64.
 */
#include "httpserver/ingress_members.h"

#include <cmath>
#include <limits>

#include "base/numbers.h"

namespace kestrune::httpserver {
namespace {

int64_t truncateToInt64(double d) {
  // 2^63 is exact as a double; every double below it in magnitude truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // 2^63 itself is one past the int64 maximum, hence >=; -2^63 still fits, hence the strict <
  // below.
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

std::string str(const json::Object& object, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const json::Value* value = object.if_contains(name);
    if (value && value->is_string()) return std::string(value->get_string());
  }
  return {};
}

// The result views the caller's text, which must outlive it.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    if (!text.empty()) return text;
  }
  return {};
}

int64_t intval(const json::Object& object, std::string_view name) {
  const json::Value* value = object.if_contains(name);
  if (!value) return 0;
  if (value->is_string()) return parsePriority(value->get_string());
  // Decoded bodies hold every number as a double.
  if (value->is_double()) return truncateToInt64(value->get_double());
  return 0;
}

int64_t parsePriority(std::string_view text) {
  // The ok flag is not consulted; callers get only the value.
  return base::parseInt64(text).value;
}

}  // namespace kestrune::httpserver
