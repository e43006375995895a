#include "httpserver/admin_headers.h"

#include <string_view>

namespace kestrune::httpserver {
namespace {

// Only the service's own files: no inline script or style, no style attributes, no
// framing, no foreign form targets. Data URLs for images are what CSS may embed.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Configuration, catalog and Divera answers hold the access key and the tokens.
bool isAdminAPI(std::string_view path) {
  return path.starts_with("/ui/api/") || path == "/ui/test-divera";
}

}  // namespace

bool isAdminSide(std::string_view path) {
  return path == "/login" || path == "/login.css" || path == "/logout" || path == "/ui" ||
         path.starts_with("/ui/");
}

http::Handler adminHeaders(http::Handler next) {
  return [next = std::move(next)](const http::Request& request) {
    const bool adminSide = isAdminSide(request.path);
    const bool adminAPI = isAdminAPI(request.path);
    return next(request).then([adminSide, adminAPI](http::Response& response) {
      if (adminSide) response.headers.set("Content-Security-Policy", kContentSecurityPolicy);
      if (adminAPI) response.headers.set("Cache-Control", "no-store");
    });
  };
}

}  // namespace kestrune::httpserver
