#include "httpserver/server.h"

#include <array>
#include <iterator>

#include "http/mux.h"
#include "httpserver/accepted_tokens.h"
#include "httpserver/admin_headers.h"
#include "httpserver/client_address.h"
#include "httpserver/cross_origin.h"
#include "httpserver/hash_gate.h"
#include "httpserver/in_flight.h"
#include "httpserver/limits.h"
#include "httpserver/login_page.h"
#include "httpserver/login_throttle.h"
#include "httpserver/sender_limiter.h"
#include "httpserver/services.h"

namespace kestrune::httpserver {

Server::Server(const Services& services, ServerOptions options)
    : store(services.store()),
      dispatcher(services.dispatcher()),
      ruleMemory(services.ruleMemory()),
      divera(services.divera()),
      logger(services.logger()),
      clock(services.clock()),
      journal(services.journal()),
      metrics(services.metrics()),
      tokens(std::make_shared<AcceptedTokensCache>()),
      hashing(std::make_shared<HashGate>(HashGate::defaultSlots())),
      logins(std::make_shared<LoginThrottle>()),
      senders(std::make_shared<SenderLimiter>()),
      deliveries(std::make_shared<InFlight>(options.maxDeliveries)) {
  config::makeOnInstall<AcceptedTokens>(store, tokens);
}

std::vector<Route> Server::routes() const {
  // The route list, one area after the other. The router takes the most specific
  // pattern whatever the order, so the order is for reading only.
  static constexpr std::array kAreas = {
      &Server::healthRoutes, &Server::loginRoutes,   &Server::adminAPIRoutes, &Server::journalRoutes,
      &Server::pageRoutes,   &Server::ingressRoutes, &Server::metricsRoutes,
  };
  std::vector<Route> all;
  for (const auto area : kAreas) {
    std::vector<Route> rows = (this->*area)();
    all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return all;
}

Route Server::row(std::string_view pattern, Method method, bool gated) const {
  return {pattern, [this, method](const http::Request& request) { return (this->*method)(request); }, gated};
}

Route Server::blockingRow(std::string_view pattern, Method method, bool gated) const {
  return {pattern,
          [this, method](const http::Request& request) {
            return http::Reply::blocking([this, method, &request] { return (this->*method)(request); });
          },
          gated};
}

http::Handler Server::router(const std::vector<Route>& table) const {
  auto mux = std::make_shared<http::Mux>();
  for (const Route& route : table) {
    http::Handler handler = route.gated ? requireAdmin(route.handler) : route.handler;
    // The table is fixed at build time, so a pattern the router refuses is a programming error.
    if (auto status = mux->handle(route.pattern, std::move(handler)); !status) {
      logger.fatal("route " + std::string(route.pattern) + ": " + status.error().text());
    }
  }
  return securityHeaders(adminHeaders(
      crossOriginProtection([mux](const http::Request& request) { return mux->serve(request); })));
}

Client Server::client(const http::Request& request) const {
  return clientOf(request, store.snapshot()->Server.TrustedProxies);
}

http::Handler Server::Handler() const {
  // The login page's template is part of the program; a broken one must stop start-up, not a login.
  if (const auto& tpl = loginTpl(); !tpl) logger.fatal("login template: " + tpl.error().text());
  return router(routes());
}

http::Handler securityHeaders(http::Handler next) {
  static const std::string hsts = "max-age=" + std::to_string(limits::kHSTSMaxAge.count());
  return [next = std::move(next)](const http::Request& request) {
    return next(request).then([tls = request.tls](http::Response& response) {
      response.headers.set("X-Content-Type-Options", "nosniff");
      response.headers.set("X-Frame-Options", "DENY");
      response.headers.set("Referrer-Policy", "no-referrer");
      // Only where we hold the certificate ourselves: behind a proxy, the proxy's TLS
      // and its headers are its own business.
      if (tls) response.headers.set("Strict-Transport-Security", hsts);
    });
  };
}

}  // namespace kestrune::httpserver
