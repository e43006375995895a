// The router's path cleaning and matching fed any method and target (split at
// the first NUL byte): clean paths are canonical, every request gets a reply
// of the router's kinds, and following its redirects ends.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/mux.h"
#include "http/path.h"
#include "http/target.h"

using namespace kestrune;

namespace {

// A small table of its own with every shape the router knows: subtrees, wildcards,
// literals beside wildcards, and methods that share a path.
const http::Mux& routes() {
  static const http::Mux mux = [] {
    static constexpr const char* kPatterns[] = {
        "GET /status",
        "POST /session",
        "GET /session",
        "GET /app/",
        "GET /app/api/items",
        "PUT /app/api/items",
        "POST /hooks/{name}",
        "POST /pub",
        "POST /pub/{topic}",
        "GET /pub/{topic}/fire",
        "GET /alt/{topic}/send",
        "POST /a/b/c",
        "GET /",
    };
    http::Mux m;
    for (const char* pattern : kPatterns) {
      const std::string name = pattern;
      fuzz::require(m.handle(pattern,
                             [name](const http::Request&) {
                               http::Response response;
                               response.body = name;
                               return response;
                             })
                        .has_value(),
                    "a route of the table was refused");
    }
    return m;
  }();
  return mux;
}

void checkCleanPath(std::string_view path) {
  const std::string clean = http::cleanPath(path);
  fuzz::require(clean.starts_with('/'), "a clean path is not rooted");
  fuzz::require(clean.find("//") == std::string::npos, "a clean path holds repeated slashes");
  const std::string framed = clean + (clean.ends_with('/') ? "" : "/");
  fuzz::require(framed.find("/./") == std::string::npos && framed.find("/../") == std::string::npos,
                "a clean path holds dot segments");
  fuzz::require(http::cleanPath(clean) == clean, "cleaning a clean path changes it");
}

http::Request makeRequest(std::string_view method, const http::Target& target) {
  http::Request request;
  request.method = method;
  request.path = target.path;
  request.rawQuery = target.rawQuery;
  request.target = target.path + (target.rawQuery.empty() ? "" : "?" + target.rawQuery);
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [method, target] = fuzz::splitAtNul(fuzz::asText(data, size));
  checkCleanPath(target);
  const auto parsed = http::parseTarget(target);
  if (!parsed) return 0;
  http::Request request = makeRequest(method, *parsed);
  // A redirect goes to a clean path, and from there at most to the subtree's
  // root with its slash; a longer chain would be a loop for a browser.
  for (int hop = 0;; ++hop) {
    http::Reply reply = routes().serve(request);
    // The table's handlers answer at once, as do the router's own replies.
    fuzz::require(reply.ready(), "a reply that is not made at once");
    const http::Response& response = reply.response();
    const int s = response.status;
    fuzz::require(s == 200 || s == 301 || s == 404 || s == 405, "a reply of an unexpected status");
    if (s == 405) fuzz::require(!response.headers.get("Allow").empty(), "a 405 without Allow");
    if (s != 301) break;
    fuzz::require(hop < 2, "redirects do not end");
    const auto location = http::parseTarget(response.headers.get("Location"));
    fuzz::require(location.has_value(), "a redirect to a target that does not read");
    request = makeRequest(method, *location);
  }
  return 0;
}
