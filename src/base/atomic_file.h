// Whole-file operations for anything that keeps state on disk: reading a whole
// file, and replacing one in a single step so that a crash or power loss leaves
// either the old or the new content, never a mix or an empty file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::base {

// The whole content of the file at `path`; errors carry errno's code ("open <path>: ...").
Result<std::string> readFile(const std::string& path);

// Writes `content` to `path` + ".tmp" with permission 0600, forces it to disk,
// renames it over `path` and forces the directory entry to disk. Missing parent
// directories are created with permission 0700. Errors name the operation and
// the file; a failure after the temporary file was created leaves it behind.
Status replaceFile(const std::string& path, std::string_view content);

}  // namespace kestrune::base
