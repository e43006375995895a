// The readers of credentials fed any request line of tokens: the text up to the
// first NUL byte is the "Authorization" header, the rest the query, and the
// first byte decides whether an "X-Gotify-Key" header comes along. Basic
// credentials split at the first colon, and the sender token found is one of
// the texts the request carries, or what its "auth" parameter encodes.
#include "fuzz/fuzz_support.h"
#include "http/request.h"
#include "httpserver/ingress_token.h"
#include "httpserver/ntfy_dialect.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto [authorization, query] = fuzz::splitAtNul(fuzz::asText(data + 1, size - 1));
  http::Request request;
  request.headers.set("Authorization", authorization);
  if (data[0] & 1) request.headers.set("X-Gotify-Key", "gotify-key");
  request.rawQuery = query;

  const auto credentials = request.basicAuth();
  if (credentials) {
    fuzz::require(credentials->user.find(':') == std::string::npos, "a user name with a colon");
  }
  const std::string token = httpserver::bearerOrToken(request);
  if (token.empty()) return 0;
  const bool fromQuery = token == http::firstValue(request.query(), "token");
  const bool fromHeader =
      token == request.header("X-Gotify-Key") || authorization.find(token) != std::string_view::npos;
  const bool fromBasic = credentials && (token == credentials->password || token == credentials->user);
  const bool fromAuthParam =
      token == httpserver::tokenFromAuthParam(http::firstValue(request.query(), "auth"));
  fuzz::require(fromQuery || fromHeader || fromBasic || fromAuthParam, "a token the request does not carry");
  return 0;
}
