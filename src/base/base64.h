// Base64 in the standard ("+/") and URL-safe ("-_") alphabets, with or without
// "=" padding. Decoding is strict: foreign characters, misplaced or unexpected
// padding and non-zero trailing bits are rejected.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::base {

enum class Base64Alphabet { Standard, URL };
enum class Base64Padding { None, Padded };

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet,
                         Base64Padding padding = Base64Padding::None);

Result<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet,
                                 Base64Padding padding = Base64Padding::None);

}  // namespace kestrune::base
