#include "httpserver/ingress_token.h"

#include "httpserver/authorization_token.h"
#include "httpserver/ntfy_dialect.h"
#include "httpserver/replies.h"

namespace kestrune::httpserver {

std::string bearerOrToken(const http::Request& request) {
  const http::Values query = request.query();
  if (std::string_view token = http::firstValue(query, "token"); !token.empty()) return std::string(token);
  if (std::string_view key = request.header("X-Gotify-Key"); !key.empty()) return std::string(key);
  if (auto token = tokenFromAuthorization(request.header("Authorization"))) return std::move(*token);
  if (auto token = tokenFromAuthParam(http::firstValue(query, "auth"))) return std::move(*token);
  return {};
}

http::Response unauthorized() {
  return errorJSON(401, "unauthorized");
}

}  // namespace kestrune::httpserver
