// multipart/form-data bodies (RFC 7578 with RFC 2046's boundary rules), read whole from
// memory into their parts: name, file name, type and bytes. Which parts become which
// fields, and how large a body may be, is the caller's business.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/limits.h"

namespace kestrune::http {

struct FormPart {
  std::string name;                     // the Content-Disposition "name", never empty
  std::optional<std::string> filename;  // present (perhaps empty) for a file part
  std::string contentType;              // as sent; empty when the part has none (read as text/plain)
  std::string data;                     // the bytes between the part's header and the next boundary
};

// The parts of `body`, sent with the Content-Type header value `contentType`, in order.
// The body's line ends are CRLF, or bare LF throughout when its first boundary line ends
// so; a boundary counts only at the start of a line. Preamble and epilogue are ignored.
// Every part needs "Content-Disposition: form-data" with a non-empty name; folded header
// lines, a missing or invalid boundary, a body that ends before the closing boundary and
// more than limits::kMultipartParts parts are InvalidInput, with a text saying which.
base::Result<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view contentType);

}  // namespace kestrune::http
