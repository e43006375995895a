// The body readers of the ingress adapters: JSON objects, form-encoded pairs
// read by a lenient parser, multipart forms, and plain text, each within the
// ingress limit. The form parser and its percent-decoder sit in replaceable slots.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "http/values.h"
#include "json/value.h"

namespace kestrune::httpserver {

// A request body as the adapters use it.
struct DecodedBody {
  json::Object object;  // the body's members; none for a plain-text body or JSON null
  std::string text;     // the whole body, only for bodies that are neither JSON nor a form
};

// The part of the body the adapters read: its first limits::kIngressBodyLimit bytes.
std::string_view limitedBody(const http::Request& request);

// JSON when the content type names it or the body starts with "{", then a multipart or
// form-encoded form when the content type names one, else plain text. A form's fields
// become members holding their first value; a multipart form's file parts are not read,
// their field names listed in the member "_files". Fails on malformed JSON, a top-level
// value that is no object or null, content after the value, a form the parser refuses,
// and a multipart body that is malformed, lacks its boundary or exceeds the limit.
base::Result<DecodedBody> decodeFlexible(const http::Request& request);

// decodeFlexible without the form cases: a form-encoded or multipart body is plain text.
base::Result<DecodedBody> decodeNtfy(const http::Request& request);

using FormParser = base::Result<http::Values> (*)(std::string_view text);
using Unescaper = base::Result<std::string> (*)(std::string_view text);

// The form parser decodeFlexible calls; set to parseForm when the process starts.
extern FormParser netURLParseQuery;
// The percent-decoder parseForm calls; set to queryUnescape when the process starts.
extern Unescaper urlQueryUnescape;

// Pairs split at "&" only (empty pieces skipped), name and value at the first "=", "+" as
// a blank, both decoded through urlQueryUnescape; the first decoding failure fails it all.
base::Result<http::Values> parseForm(std::string_view text);

// Decodes each "%" followed by two hexadecimal digits; a "%" with fewer than two bytes
// after it stays as it is; a "%" followed by two other bytes fails.
base::Result<std::string> queryUnescape(std::string_view text);

}  // namespace kestrune::httpserver
