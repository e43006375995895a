// Percent-decoding of URL parts and the escape a reply needs when it repeats a URL
// in a header. Shared by the query reader, the router and redirects.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::http {

enum class PlusSign { Keep, Blank };

// Decodes every "%XX" escape (and "+" as a blank when asked, as query text does);
// a malformed escape fails with the text: invalid URL escape "%zz".
base::Result<std::string> percentDecode(std::string_view text, PlusSign plus);

// Whether every "%" of the text starts a well-formed escape "%XX".
bool validEscapes(std::string_view text);

// The text with every byte outside ASCII written as "%XX", so that it fits a header.
std::string hexEscapeNonASCII(std::string_view text);

}  // namespace kestrune::http
