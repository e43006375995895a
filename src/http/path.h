// The canonical form of a request path, as the router compares and redirects it.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::http {

// The rooted path without "." and ".." segments and repeated slashes, keeping a
// trailing slash; the empty path becomes "/". Works on the escaped path, so
// "%2E%2E" is an ordinary segment.
std::string cleanPath(std::string_view path);

// Whether cleanPath(path) == path, found without building anything.
bool isCleanPath(std::string_view path);

}  // namespace kestrune::http
