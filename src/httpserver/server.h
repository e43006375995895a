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

  // A new router with every route, wrapped in the security-header layers.
  http::Handler Handler() const;

 private:
  Server(config::Store& store, gateway::Dispatcher& dispatcher, divera::Client& divera, base::Logger& logger)
      : store(store), dispatcher(dispatcher), divera(divera), logger(logger) {}

  friend struct Routes;

  // GET /healthz: 200 with "ok" and the current time; reads nothing else.
  http::Response health(const http::Request& request) const;
  // GET / and every GET path no other route takes: 302 to the admin page.
  http::Response rootRedirect(const http::Request& request) const;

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

  // ---- Divera catalog ----
  // GET /ui/api/divera247/catalog: the account's units, groups, persons and vehicles.
  http::Response apiDiveraCatalog(const http::Request& request) const;
  // ---- Ingress: the token check and delivery every adapter wraps around its parsing ----
  // Whether the configuration lets everyone in or accepts the request's token for `source`
  // ("webhook", "ntfy" or "gotify") and `channel` (empty for Gotify).
  bool authorized(std::string_view source, std::string_view channel, const http::Request& request) const;
  // Dispatches `message` under the request's stop token: 200 with the results, or the
  // error logged and 502 with its text and the results made before it.
  http::Response deliver(const http::Request& request, const model::InboundMessage& message) const;

  // ---- Ingress adapters ----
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
