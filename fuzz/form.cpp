// The readers of URL-encoded text fed any bytes: the engine's query and form
// reader, and the ingress body decoder with its lenient and multipart form
// parsers. The first byte picks the request's content type; the body runs to
// the first NUL byte, the query follows it. Pairs that read are kept, failures
// are reported.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "http/request.h"
#include "http/values.h"
#include "httpserver/ingress_body.h"

using namespace kestrune;

namespace {

constexpr std::string_view kContentTypes[] = {
    "",
    "application/json",
    "application/x-www-form-urlencoded",
    "text/plain; charset=utf-8",
    "multipart/form-data; boundary=b",
};

void checkEngineForm(const http::Request& request) {
  const http::ParsedValues parsed = http::parseQuery(request.body);
  for (const auto& [name, values] : parsed.values) fuzz::require(!values.empty(), "a name without values");
  if (request.header("Content-Type") != kContentTypes[2]) return;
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
}

void checkIngressBody(const http::Request& request) {
  if (const auto unescaped = httpserver::queryUnescape(request.body)) {
    fuzz::require(unescaped->size() <= request.body.size(), "decoding made the text longer");
  }
  (void)httpserver::parseForm(request.body);
  for (const auto decode : {httpserver::decodeFlexible, httpserver::decodeNtfy}) {
    const auto decoded = decode(request);
    if (!decoded) continue;
    fuzz::require(decoded->text.empty() || decoded->object.empty(), "a body read both as text and as fields");
    fuzz::require(decoded->text.size() <= httpserver::limitedBody(request).size(), "text beyond the body");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto [body, query] = fuzz::splitAtNul(fuzz::asText(data + 1, size - 1));
  http::Request request;
  request.method = "POST";
  if (const std::string_view type = kContentTypes[data[0] % std::size(kContentTypes)]; !type.empty()) {
    request.headers.set("Content-Type", type);
  }
  request.body = body;
  request.rawQuery = query;
  checkEngineForm(request);
  checkIngressBody(request);
  return 0;
}
