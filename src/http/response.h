// The reply a handler returns: status, headers and body, and the builders of the
// common replies (plain-text errors and redirects). Writing it is the server's job.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/request.h"

namespace kestrune::http {

struct Response {
  int status = 200;
  Headers headers;
  // For HEAD requests the server sends only its length, so handlers need not care.
  std::string body;

  // A plain-text reply: "Content-Type: text/plain; charset=utf-8",
  // "X-Content-Type-Options: nosniff" and the message followed by a line feed.
  static Response plainText(int status, std::string_view message);

  // A redirect to `location` with `status` (301, 302, 303, ...). A relative location is
  // resolved against the request's path and the path part is cleaned (a trailing slash
  // kept); bytes outside ASCII are escaped. For GET and HEAD the reply carries a short
  // HTML body linking the target.
  static Response redirect(const Request& request, std::string_view location, int status);
};

// The reason phrase of a status code ("Found"), or the empty text for an unknown code.
std::string_view statusText(int status);

}  // namespace kestrune::http
