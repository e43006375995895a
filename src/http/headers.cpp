/*
 * Finds fields by walking the list from the front, with equalFold() deciding each match, so a
 * lookup costs time in proportion to the number of fields. Changes keep the order of the remaining
 * fields, and set() falls back to add() for a new name.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace kestrune::http {

bool equalFold(std::string_view a, std::string_view b) {
  // Bytes above 0x7f compare as they are, whatever the locale.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  // The sizes are compared first because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (equalFold(base::trimASCIISpace(list.substr(0, comma)), token)) return true;
    // On the last item comma is npos, and comma + 1 would wrap to 0, removing nothing and looping
    // forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Headers::get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (equalFold(field.name, name)) return field.value;
  }
  // A field with an empty value gives the same result; has() tells the two apart.
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& field) { return equalFold(field.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& field : fields_) {
    if (equalFold(field.name, name)) out.push_back(field.value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& field) { return equalFold(field.name, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  // The field keeps its place so that replies list headers in the order they were first set.
  first->value = value;
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& field) { return equalFold(field.name, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Both texts are copied before the list grows, so they may be views into it.
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return equalFold(field.name, name); });
}

}  // namespace kestrune::http
