// The URL-encoded form and query reader fed any bytes, as a query and as the
// body of a form post: pairs that read are kept, failures are reported.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "http/request.h"
#include "http/values.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [body, query] = fuzz::splitAtNul(fuzz::asText(data, size));
  const http::ParsedValues parsed = http::parseQuery(body);
  for (const auto& [name, values] : parsed.values) fuzz::require(!values.empty(), "a name without values");

  http::Request request;
  request.method = "POST";
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = body;
  request.rawQuery = query;
  const http::Form form = request.form();
  // Every pair of the body is in the form, before those of the query.
  for (const auto& [name, values] : parsed.values) {
    const auto found = form.values.find(name);
    fuzz::require(found != form.values.end(), "a body pair is missing from the form");
    fuzz::require(found->second.size() >= values.size() &&
                      std::equal(values.begin(), values.end(), found->second.begin()),
                  "the form does not start with the body's values");
  }
  fuzz::require(parsed.error.has_value() <= form.error.has_value(), "the body's failure was not reported");
  return 0;
}
