// The service's HTTP face: the shared context of every request handler, the route
// table with its admin gate, and the handlers themselves. Handlers are functions
// from a request to its reply; the engine in src/http does the I/O.
#pragma once

#include <string_view>

#include "base/logger.h"
#include "config/store.h"
#include "http/handler.h"

namespace kestrune::divera {
class Client;
}
namespace kestrune::gateway {
class Dispatcher;
}
namespace kestrune::model {
struct InboundMessage;
}

namespace kestrune::httpserver {

class Server {
 public:
  // Holds the four long-lived objects; checks nothing. All must outlive the server.
  static Server New(config::Store& store, gateway::Dispatcher& dispatcher, divera::Client& divera,
                    base::Logger& logger) {
    return Server(store, dispatcher, divera, logger);
  }

  // A new router with every route, wrapped in the security-header layer.
  http::Handler Handler() const;

 private:
  Server(config::Store& store, gateway::Dispatcher& dispatcher, divera::Client& divera, base::Logger& logger)
      : store(store), dispatcher(dispatcher), divera(divera), logger(logger) {}

  friend struct Routes;

  // GET /healthz: 200 with "ok" and the current time; reads nothing else.
  http::Response health(const http::Request& request) const;
  // GET / and every GET path no other route takes: 302 to the admin page.
  http::Response rootRedirect(const http::Request& request) const;

  // ---- Ingress: the token check and delivery every adapter wraps around its parsing
  // Whether the configuration lets everyone in or accepts the request's token for `source`
  // ("webhook", "ntfy" or "gotify") and `channel` (empty for Gotify).
  bool authorized(std::string_view source, std::string_view channel, const http::Request& request) const;
  // Dispatches `message` under the request's stop token: 200 with the results, or the
  // error logged and 502 with its text and the results made before it.
  http::Response deliver(const http::Request& request, const model::InboundMessage& message) const;

  // ---- Ingress adapters
  // POST and PUT /in/webhook/{channel}: a JSON, form or text body with aliased members.
  http::Response webhook(const http::Request& request) const;
  // POST and PUT /in/ntfy and /ntfy: the topic and every field in one JSON object.
  http::Response ntfyJSON(const http::Request& request) const;
  // POST and PUT /in/ntfy/{topic} and /ntfy/{topic}: the message in the body, title and
  // priority also in headers.
  http::Response ntfyTopic(const http::Request& request) const;
  // GET /in/ntfy/{topic}/{trigger,send,publish} and the same under /ntfy: all in the query.
  http::Response ntfyTrigger(const http::Request& request) const;
  // POST /in/gotify/message and /message: a Gotify push, the query standing in for an
  // empty body.
  http::Response gotify(const http::Request& request) const;

  config::Store& store;
  gateway::Dispatcher& dispatcher;
  divera::Client& divera;
  base::Logger& logger;
};

// Sets X-Content-Type-Options, X-Frame-Options and Referrer-Policy on every reply of `next`.
http::Handler securityHeaders(http::Handler next);

}  // namespace kestrune::httpserver
