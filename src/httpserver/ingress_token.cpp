/*
 * Finds the sender token in a request by trying its carriers in a fixed order, and builds the 401
 * reply. An empty carrier counts as absent, so the search moves on to the next one.
 */
#include "httpserver/ingress_token.h"

#include "base/strings.h"
#include "http/headers.h"
#include "httpserver/replies.h"

namespace kestrune::httpserver {

std::string bearerOrToken(const http::Request& request) {
  const http::Values query = request.query();
  if (std::string_view token = http::firstValue(query, "token"); !token.empty()) return std::string(token);
  if (std::string_view key = request.header("X-Gotify-Key"); !key.empty()) return std::string(key);
  if (std::string_view token = bearerToken(request); !token.empty()) return std::string(token);
  if (const auto credentials = request.basicAuth()) {
    // Clients may put the token in either half of Basic credentials: "abc:" yields "abc", while
    // "user:abc" also yields "abc".
    return credentials->password.empty() ? credentials->user : credentials->password;
  }
  return {};
}

std::string_view bearerToken(const http::Request& request) {
  static constexpr std::string_view kBearer = "bearer ";
  const std::string_view authorization = request.header("Authorization");
  // The length check comes first, so a shorter header is never compared; the scheme matches in any
  // letter case.
  if (authorization.size() < kBearer.size() ||
      !http::equalFold(authorization.substr(0, kBearer.size()), kBearer)) {
    return {};
  }
  return base::trimSpace(authorization.substr(kBearer.size()));
}

http::Response unauthorized() {
  return errorJSON(401, "unauthorized");
}

}  // namespace kestrune::httpserver
