// The escapers behind the js and urlquery functions (html and the HTML-escaping
// mode use base::appendHTMLEscaped). Internal to tmpl.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::tmpl {

// Backslash escapes for \ ' " and \uXXXX for < > & = and control or
// non-printable characters, so the text is safe inside a JavaScript string.
void appendJSEscaped(std::string& out, std::string_view text);

// Form-style query escaping: blanks become "+", bytes other than letters,
// digits and "-_.~" become %XX.
void appendQueryEscaped(std::string& out, std::string_view text);

}  // namespace kestrune::tmpl
