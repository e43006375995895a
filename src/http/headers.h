// Header fields of requests and replies: an ordered list of name-value pairs
// whose names compare without regard to ASCII letter case, as HTTP defines them.
// It keeps fields as given; checking them for the wire is the server's job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::http {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or the empty text when no field has that name. Views
  // returned here and by values() stay valid until the headers change.
  std::string_view get(std::string_view name) const;
  // Whether at least one field has the name `name`.
  bool has(std::string_view name) const;
  // Every value of `name`, in the order the fields were received or added.
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every field named `name` by one field holding `value`.
  void set(std::string_view name, std::string_view value);
  // Appends a field and keeps those already present.
  void add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void erase(std::string_view name);
  // Makes room for `count` fields in all, so that adding them allocates no list.
  void reserve(size_t count) { fields_.reserve(count); }

  // All fields in order.
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, the comparison HTTP uses for names and tokens.
bool equalFold(std::string_view a, std::string_view b);

// Whether the comma-separated list `list` holds `token` (ASCII case-insensitive),
// as in "Connection: keep-alive, close".
bool hasToken(std::string_view list, std::string_view token);

}  // namespace kestrune::http
