#include "httpserver/authorization_token.h"

#include "base/strings.h"
#include "http/basic_auth.h"
#include "http/headers.h"

namespace kestrune::httpserver {

std::optional<std::string> tokenFromAuthorization(std::string_view authorization) {
  static constexpr std::string_view kBearer = "bearer ";
  if (authorization.size() >= kBearer.size() &&
      http::equalFold(authorization.substr(0, kBearer.size()), kBearer)) {
    if (const std::string_view token = base::trimSpace(authorization.substr(kBearer.size()));
        !token.empty()) {
      return std::string(token);
    }
  }
  if (const auto credentials = http::parseBasicAuthorization(authorization)) {
    std::string token = credentials->password.empty() ? credentials->user : credentials->password;
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

}  // namespace kestrune::httpserver
