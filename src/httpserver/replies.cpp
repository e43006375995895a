/*
 * Builds the JSON replies that handlers share and adds a retry delay to finished ones.
 */
#include "httpserver/replies.h"

#include "json/write.h"

namespace kestrune::httpserver {

http::Response jsonReply(int status, std::string body) {
  http::Response response;
  response.status = status;
  // Its own and the security headers every reply gets.
  response.headers.reserve(4);
  response.headers.set("Content-Type", "application/json");
  body += '\n';
  response.body = std::move(body);
  return response;
}

http::Response errorJSON(int status, std::string_view message) {
  std::string body = "{\"error\":";
  // The text passes through the JSON writer rather than being pasted in, so a quote inside a
  // message cannot end the string early.
  json::writeString(body, message);
  body += '}';
  return jsonReply(status, std::move(body));
}

http::Response withRetryAfter(http::Response response, int64_t seconds) {
  response.headers.set("Retry-After", std::to_string(seconds));
  return response;
}

}  // namespace kestrune::httpserver
