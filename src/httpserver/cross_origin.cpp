#include "httpserver/cross_origin.h"

#include <string_view>

#include "httpserver/admin_headers.h"

namespace kestrune::httpserver {
namespace {

bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// The host and port of an origin ("https://host:8443" gives "host:8443"); "null" and
// other opaque origins give the empty text, which matches no Host.
std::string_view originHost(std::string_view origin) {
  const size_t separator = origin.find("://");
  return separator == std::string_view::npos ? std::string_view() : origin.substr(separator + 3);
}

bool crossOrigin(const http::Request& request) {
  if (request.headers.has("Sec-Fetch-Site")) {
    const std::string_view site = request.header("Sec-Fetch-Site");
    return site != "same-origin" && site != "none";
  }
  const std::string_view origin = request.header("Origin");
  if (origin.empty()) return false;
  const std::string_view host = originHost(origin);
  return host.empty() || host != request.header("Host");
}

}  // namespace

http::Handler crossOriginProtection(http::Handler next) {
  return [next = std::move(next)](const http::Request& request) -> http::Reply {
    if (isAdminSide(request.path) && !isSafeMethod(request.method) && crossOrigin(request)) {
      return http::Response::plainText(403, "cross-origin request refused");
    }
    return next(request);
  };
}

}  // namespace kestrune::httpserver
