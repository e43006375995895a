#include <string_view>

#include "base/strings.h"
#include "httpserver/authorization_token.h"
#include "httpserver/metrics.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
std::vector<Route> Server::metricsRoutes() const {
  // Scrapers hold no session: the route checks its own bearer token.
  return {row("GET /metrics", &Server::metricsText, false)};
}

http::Response Server::metricsText(const http::Request& request) const {
  const std::string& expected = store.snapshot()->Server.MetricsToken;
  // Without a token nothing is served, and nothing tells a stranger that anything could be.
  if (expected.empty()) return http::Response::plainText(404, "404 page not found");
  const std::string_view presented = bearerFromAuthorization(request.header("Authorization"));
  if (presented.empty() || !base::constantTimeEqual(presented, expected)) {
    http::Response response = http::Response::plainText(401, "unauthorized");
    response.headers.set("WWW-Authenticate", "Bearer realm=\"kestrune metrics\"");
    return response;
  }
  http::Response response;
  response.headers.set("Content-Type", std::string(kMetricsContentType));
  response.body = metrics.text();
  return response;
}

}  // namespace kestrune::httpserver
