// One-way digests of texts, for remembering that a text was seen without keeping it.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::base {

// The SHA-256 digest of `text` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

}  // namespace kestrune::base
