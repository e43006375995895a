// The multipart/form-data reader fed any body: the text up to the first NUL byte is
// the Content-Type header, the rest the body. A form that reads has named parts within
// the part limit whose bytes all come from the body; any other outcome is an error.
#include "http/multipart.h"

#include "fuzz/fuzz_support.h"
#include "http/limits.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [contentType, body] = fuzz::splitAtNul(fuzz::asText(data, size));
  const auto parts = http::parseMultipart(body, contentType);
  if (!parts) return 0;
  fuzz::require(parts->size() <= http::limits::kMultipartParts, "more parts than the limit");
  size_t bytes = 0;
  for (const http::FormPart& part : *parts) {
    fuzz::require(!part.name.empty(), "a part without a name");
    fuzz::require(body.find(part.data) != std::string_view::npos, "part data that the body does not hold");
    bytes += part.data.size();
  }
  fuzz::require(bytes <= body.size(), "more part data than body");
  return 0;
}
