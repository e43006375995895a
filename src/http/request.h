// One parsed HTTP request as handlers see it, with the readers of its parts:
// query, form values, Basic credentials, cookies and the router's path values.
#pragma once

#include <boost/container/small_vector.hpp>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "http/values.h"

namespace kestrune::http {

struct Credentials {
  std::string user;
  std::string password;
};

// Form values with the first failure met while reading them (see Request::form).
struct Form {
  Values values;
  std::optional<base::Error> error;
};

class Mux;

struct Request {
  std::string method;    // as received, letter case kept ("GET")
  std::string target;    // the request target as received
  std::string path;      // the escaped path of the target ("/in/webhook/a%2Fb")
  std::string rawQuery;  // the text after "?", not decoded
  Headers headers;
  std::string body;            // at most the server's body cap
  bool bodyTruncated = false;  // the client sent more than the cap; the rest was not read
  std::stop_token stop;        // fires when the client goes away while the handler runs
  std::string remoteAddress;   // "ip:port" of the client
  bool tls = false;            // arrived over the server's own TLS
  // The reply must be written by then or it is dropped; work that acts on the world
  // should not start when it cannot finish before.
  std::chrono::steady_clock::time_point writeDeadline = std::chrono::steady_clock::time_point::max();

  // The first value of header `name` (any letter case), or the empty text.
  std::string_view header(std::string_view name) const { return headers.get(name); }

  // The query with the standard decoding; pairs that do not decode are left out.
  Values query() const;

  // The form values: for POST, PUT and PATCH with an application/x-www-form-urlencoded
  // body first the body's pairs, then the query's. A failure (a pair that does not
  // decode, a body beyond the cap) is reported beside the values read.
  Form form() const;

  // The credentials of an "Authorization: Basic ..." header (scheme in any letter case,
  // padded standard Base64 of "user:password", split at the first colon), if valid.
  std::optional<Credentials> basicAuth() const;

  // The value of the first well-formed cookie called `name` in the "Cookie" headers.
  std::optional<std::string> cookie(std::string_view name) const;

  // The percent-decoded value of the router wildcard `name`, or the empty text.
  std::string_view pathValue(std::string_view name) const;
  // Sets a path value as the router would; for callers that build requests themselves.
  void setPathValue(std::string_view name, std::string_view value);

 private:
  friend class Mux;
  // The router fills these while it routes a request it sees as const, like every
  // handler; one request is routed by one thread at a time. Kept inline: routes have
  // a wildcard or two at most.
  mutable boost::container::small_vector<std::pair<std::string, std::string>, 2> pathValues_;
};

}  // namespace kestrune::http
