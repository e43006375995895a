// The request target split into the escaped path and the raw query. Internal to
// the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::http {

struct Target {
  std::string path;
  std::string rawQuery;
};

// Reads an origin-form ("/a/b?x=1") or absolute-form ("http://host/a?x=1") target;
// fails (nullopt) for other forms and for a path with a malformed percent-escape.
std::optional<Target> parseTarget(std::string_view target);

}  // namespace kestrune::http
