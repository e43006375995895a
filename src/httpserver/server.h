// The service's HTTP face: the shared context of every request handler, the route
// table with its admin gate, and the handlers themselves. Handlers are functions
// from a request to its reply; the engine in src/http does the I/O.
#pragma once

#include "base/logger.h"
#include "config/store.h"
#include "http/handler.h"

namespace kestrune::divera {
class Client;
}
namespace kestrune::gateway {
class Dispatcher;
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
  Server(config::Store& store, gateway::Dispatcher& dispatcher, divera::Client& divera,
         base::Logger& logger)
      : store(store), dispatcher(dispatcher), divera(divera), logger(logger) {}

  friend struct Routes;

  // GET /healthz: 200 with "ok" and the current time; reads nothing else.
  http::Response health(const http::Request& request) const;
  // GET / and every GET path no other route takes: 302 to the admin page.
  http::Response rootRedirect(const http::Request& request) const;

  // Divera catalog
  // GET /ui/api/divera247/catalog: the account's units, groups, persons and vehicles.
  http::Response apiDiveraCatalog(const http::Request& request) const;

  config::Store& store;
  gateway::Dispatcher& dispatcher;
  divera::Client& divera;
  base::Logger& logger;
};

// Sets X-Content-Type-Options, X-Frame-Options and Referrer-Policy on every reply of `next`.
http::Handler securityHeaders(http::Handler next);

}  // namespace kestrune::httpserver
