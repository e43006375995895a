// The JSON reader fed any bytes: both entry points answer with a value or an
// error, and whatever reads as a value comes back unchanged through the writer.
#include "fuzz/fuzz_support.h"
#include "json/parse.h"
#include "json/write.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto value = json::parse(text);
  const auto first = json::parseFirst(text);
  if (!value) return 0;
  // Values are compared through their compact text: the writer orders members, so
  // equal values have equal texts. (Boost's own comparison copies every member of
  // an object, which costs memory quadratic in the depth.)
  const std::string compact = json::write(*value);
  fuzz::require(first && json::write(*first) == compact,
                "parseFirst disagrees with parse on a whole document");
  for (const json::Layout layout : {json::Layout::Compact, json::Layout::Indented}) {
    const auto again = json::parse(json::write(*value, layout));
    fuzz::require(again.has_value(), "the writer's text does not read");
    fuzz::require(json::write(*again) == compact, "the writer's text reads as another value");
  }
  return 0;
}
