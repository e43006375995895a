// Header values of the form `value *( ";" name "=" ( token / quoted-string ) )`, as
// Content-Type and Content-Disposition write them: the leading value and its parameters,
// quoted values unquoted. Syntax only; what a value or parameter means is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrune::http {

struct ParameterizedValue {
  std::string value;                                        // lower-cased: "multipart/form-data"
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, values as sent

  // The value of the parameter `name` (given in lower case), if present.
  std::optional<std::string_view> param(std::string_view name) const;
};

// Whether `c` may appear in an HTTP token (letters, digits and !#$%&'*+-.^_`|~).
bool isTokenChar(unsigned char c);

// Reads `text`; the leading value is a token that may hold "/", blanks around it and
// around ";" are skipped, a quoted value may escape any byte with "\". A missing value,
// a malformed or repeated parameter or an unterminated quote is InvalidInput.
base::Result<ParameterizedValue> parseParameterizedValue(std::string_view text);

}  // namespace kestrune::http
