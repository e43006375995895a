// The header text decoder fed any value: the result is always valid UTF-8, and a
// value that is valid UTF-8 without an encoded word comes back unchanged.
#include "http/header_text.h"

#include <string>

#include "base/utf8.h"
#include "fuzz/fuzz_support.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value = fuzz::asText(data, size);
  const std::string text = http::decodeHeaderText(value);
  fuzz::require(base::isValidUTF8(text), "decoded text that is not UTF-8");
  if (base::isValidUTF8(value) && value.find("=?") == std::string_view::npos) {
    fuzz::require(text == value, "plain UTF-8 text was changed");
  }
  return 0;
}
