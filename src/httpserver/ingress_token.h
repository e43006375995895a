// How an ingress request presents its sender token. Which tokens are accepted
// is accepted_tokens.h's business, because it needs the configuration.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace kestrune::httpserver {

// The token of the first carrier that yields one: the query parameter "token", the header
// "X-Gotify-Key", the Authorization header as tokenFromAuthorization reads it, then the
// query parameter "auth" as tokenFromAuthParam reads it. Empty when none does.
std::string bearerOrToken(const http::Request& request);

// The reply to a request whose token is not accepted: 401 {"error":"unauthorized"}.
http::Response unauthorized();

}  // namespace kestrune::httpserver
