/*
 * Reads a sender token by trying the Bearer form first and Basic credentials second, copying the
 * result so that it outlives the header text.
 */
#include "httpserver/authorization_token.h"

#include "base/strings.h"
#include "http/basic_auth.h"
#include "http/headers.h"

namespace kestrune::httpserver {

std::string_view bearerFromAuthorization(std::string_view authorization) {
  static constexpr std::string_view kBearer = "bearer ";
  if (authorization.size() < kBearer.size() ||
      !http::equalFold(authorization.substr(0, kBearer.size()), kBearer)) {
    return {};
  }
  // The result views the caller's text, which must outlive it; "Bearer" followed only by blanks
  // gives the empty text, just as another scheme does.
  return base::trimSpace(authorization.substr(kBearer.size()));
}

std::optional<std::string> tokenFromAuthorization(std::string_view authorization) {
  if (const std::string_view token = bearerFromAuthorization(authorization); !token.empty()) {
    return std::string(token);
  }
  if (const auto credentials = http::parseBasicAuthorization(authorization)) {
    std::string token = credentials->password.empty() ? credentials->user : credentials->password;
    // Basic credentials of just ":" have both parts empty and end as nullopt.
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

}  // namespace kestrune::httpserver
