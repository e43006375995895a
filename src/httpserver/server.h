// The service's HTTP face: the shared context of every request handler, the route
// table with its admin gate, assembled from one small table per area, and the
// handlers themselves. Handlers are functions from a request to its reply; the
// engine in src/http does the I/O and runs them on its I/O threads, so a handler that
// may block says so in its row or hands its work back (http/reply.h).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/time.h"
#include "config/store.h"
#include "http/handler.h"
#include "httpserver/limits.h"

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

class AcceptedTokensCache;
class InFlight;
class Services;
struct IngressAdapter;
struct IngressRoute;

// One row of the route table: a pattern as http::Mux reads it, its handler, and
// whether the admin session gate guards it.
struct Route {
  std::string_view pattern;
  http::Handler handler;
  bool gated = false;
};

// How far the service lets its work grow; the defaults are those of httpserver/limits.h.
struct ServerOptions {
  size_t maxDeliveries = limits::kMaxDeliveriesInProgress;  // deliveries calling Divera at one time
};

class Server {
 public:
  // Serves through the long-lived objects of `services`, which must outlive the server.
  static Server New(const Services& services, ServerOptions options = {}) {
    return Server(services, options);
  }

  // Every route of the service with its handler, area by area.
  std::vector<Route> routes() const;

  // A router over `table`, each gated row behind requireAdmin, wrapped in the
  // security-header layers; a pattern the router refuses ends the process.
  http::Handler router(const std::vector<Route>& table) const;

  // The service's root handler: router(routes()).
  http::Handler Handler() const;

 private:
  Server(const Services& services, ServerOptions options);

  using Method = http::Response (Server::*)(const http::Request&) const;
  // A row whose handler calls `method` on this server on the I/O thread: `method` must not block.
  Route row(std::string_view pattern, Method method, bool gated) const;
  // A row whose handler calls `method` on this server on a worker thread, for methods that may block.
  Route blockingRow(std::string_view pattern, Method method, bool gated) const;

  // ---- The areas' route tables, each in the file of its area ----
  std::vector<Route> healthRoutes() const;
  std::vector<Route> loginRoutes() const;
  std::vector<Route> adminAPIRoutes() const;
  std::vector<Route> pageRoutes() const;
  std::vector<Route> ingressRoutes() const;

  // GET /healthz: 200 with "ok" and the current time; reads nothing else.
  http::Response health(const http::Request& request) const;

  // ---- Admin login, session gate and password change ----
  // Runs `next` only for a request with a valid session of the configured administrator;
  // every other request, of any method, gets 303 to "/login".
  http::Handler requireAdmin(http::Handler next) const;
  // GET /login: the login form, with or without a session.
  http::Response loginPage(const http::Request& request) const;
  // GET /login.css: the login form's stylesheet, with or without a session.
  http::Response loginStyle(const http::Request& request) const;
  // POST /login: with the right user name and password 303 to "/ui/" and a new session
  // cookie; otherwise the login form again with "Login fehlgeschlagen".
  http::Response login(const http::Request& request) const;
  // POST /logout: deletes the session cookie in the browser and answers 303 to "/login".
  http::Response logout(const http::Request& request) const;
  // POST /ui/password (gated): stores the hash of a new password of at least ten
  // characters and answers 303 to "/ui/"; sessions stay valid.
  http::Response changePassword(const http::Request& request) const;

  // ---- Admin configuration API, preview and Divera connection test ----
  // GET and PUT /ui/api/config (gated): the configuration without its two secrets,
  // and its replacement, which keeps the secrets stored at that moment.
  http::Response apiConfig(const http::Request& request) const;
  // GET /ui/api/vocabulary (gated): the source and target words the mapping editor offers,
  // with their German labels, so that the page never keeps its own copy of them.
  http::Response apiVocabulary(const http::Request& request) const;
  // POST /ui/api/preview (gated): what a mapping would send for a test message; sends nothing.
  http::Response apiPreview(const http::Request& request) const;
  // POST /ui/test-divera (gated): one read-only Divera call, its answer passed through.
  http::Response testDivera(const http::Request& request) const;

  // ---- Admin page ----
  // GET /ui/ and every GET path below it that no other route takes (gated): the admin page.
  http::Response ui(const http::Request& request) const;
  // GET /ui/assets/<path> (gated): the page's stylesheet and modules; 404 for other paths.
  http::Response uiAsset(const http::Request& request) const;
  // GET / and every GET path no other route takes: 302 to the admin page.
  http::Response rootRedirect(const http::Request& request) const;

  // ---- Divera catalog ----
  // GET /ui/api/divera247/catalog: the account's units, groups, persons and vehicles.
  http::Response apiDiveraCatalog(const http::Request& request) const;

  // ---- Ingress: the one path of every adapter's request ----
  // Checks the sender's token as soon as its channel is known, builds the message with
  // the route's function and delivers it.
  http::Reply ingest(const IngressAdapter& adapter, const IngressRoute& route,
                     const http::Request& request) const;
  // Whether `cfg` lets everyone in or accepts the request's token for `source` and `channel`.
  bool authorized(const std::shared_ptr<const config::Config>& cfg, std::string_view source,
                  std::string_view channel, const http::Request& request) const;
  // Dispatches `message` on `cfg` under the request's stop token: 200 with the results,
  // or the error logged and 502 with its text and the results made before it. Only
  // deliveries that call Divera leave the I/O thread.
  http::Reply deliver(const std::shared_ptr<const config::Config>& cfg, const http::Request& request,
                      model::InboundMessage message) const;

  config::Store& store;
  const gateway::Dispatcher& dispatcher;
  const divera::Client& divera;
  base::Logger& logger;
  const base::Clock& clock;
  // The accepted tokens of the current snapshot; derived from the store, never observable.
  std::shared_ptr<AcceptedTokensCache> tokens;
  // The deliveries calling Divera now, shared by copies of the server.
  std::shared_ptr<InFlight> deliveries;
};

// Sets X-Content-Type-Options, X-Frame-Options and Referrer-Policy on every reply of `next`.
http::Handler securityHeaders(http::Handler next);

}  // namespace kestrune::httpserver
