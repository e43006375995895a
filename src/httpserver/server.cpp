#include "httpserver/server.h"

#include <array>

#include "http/mux.h"
#include "httpserver/admin_headers.h"
#include "httpserver/login_page.h"

namespace kestrune::httpserver {

// The route table: every pattern the service answers, its handler, and whether
// the admin session gate guards it. Registration order is irrelevant to routing
// (the most specific pattern wins) but kept stable for reading.
struct Routes {
  using Method = http::Response (Server::*)(const http::Request&) const;
  struct Route {
    std::string_view pattern;
    Method handler;
    bool gated;
  };

  static constexpr std::array kTable = {
      Route{"GET /healthz", &Server::health, false},
      // ---- Admin login, page, configuration API, catalog, preview and connection test ----
      Route{"POST /login", &Server::login, false},
      Route{"GET /login", &Server::loginPage, false},
      Route{"GET /login.css", &Server::loginStyle, false},
      Route{"POST /logout", &Server::logout, false},
      Route{"GET /ui/", &Server::ui, true},
      Route{"GET /ui/assets/", &Server::uiAsset, true},
      Route{"GET /ui/api/config", &Server::apiConfig, true},
      Route{"PUT /ui/api/config", &Server::apiConfig, true},
      Route{"GET /ui/api/divera247/catalog", &Server::apiDiveraCatalog, true},
      Route{"POST /ui/api/preview", &Server::apiPreview, true},
      Route{"GET /ui/api/vocabulary", &Server::apiVocabulary, true},
      Route{"POST /ui/password", &Server::changePassword, true},
      Route{"POST /ui/test-divera", &Server::testDivera, true},
      // ---- Ingress: each adapter checks the sender's token itself ----
      Route{"POST /in/webhook/{channel}", &Server::webhook, false},
      Route{"PUT /in/webhook/{channel}", &Server::webhook, false},
      Route{"POST /in/ntfy", &Server::ntfyJSON, false},
      Route{"PUT /in/ntfy", &Server::ntfyJSON, false},
      Route{"POST /ntfy", &Server::ntfyJSON, false},
      Route{"PUT /ntfy", &Server::ntfyJSON, false},
      Route{"POST /in/ntfy/{topic}", &Server::ntfyTopic, false},
      Route{"PUT /in/ntfy/{topic}", &Server::ntfyTopic, false},
      Route{"GET /in/ntfy/{topic}/trigger", &Server::ntfyTrigger, false},
      Route{"GET /in/ntfy/{topic}/send", &Server::ntfyTrigger, false},
      Route{"GET /in/ntfy/{topic}/publish", &Server::ntfyTrigger, false},
      Route{"POST /ntfy/{topic}", &Server::ntfyTopic, false},
      Route{"PUT /ntfy/{topic}", &Server::ntfyTopic, false},
      Route{"GET /ntfy/{topic}/trigger", &Server::ntfyTrigger, false},
      Route{"GET /ntfy/{topic}/send", &Server::ntfyTrigger, false},
      Route{"GET /ntfy/{topic}/publish", &Server::ntfyTrigger, false},
      Route{"POST /in/gotify/message", &Server::gotify, false},
      Route{"POST /message", &Server::gotify, false},
      // ---- Root ----
      Route{"GET /", &Server::rootRedirect, false},
  };
};

http::Handler Server::Handler() const {
  // The login page's template is part of the program; a broken one must stop start-up, not a login.
  if (const auto& tpl = loginTpl(); !tpl) logger.fatal("login template: " + tpl.error().text());
  auto mux = std::make_shared<http::Mux>();
  for (const Routes::Route& route : Routes::kTable) {
    http::Handler handler = [this, method = route.handler](const http::Request& request) {
      return (this->*method)(request);
    };
    if (route.gated) handler = requireAdmin(std::move(handler));
    // The table is fixed at build time, so a pattern the router refuses is a programming error.
    if (auto status = mux->handle(route.pattern, std::move(handler)); !status) {
      logger.fatal("route " + std::string(route.pattern) + ": " + status.error().text());
    }
  }
  return securityHeaders(adminHeaders([mux](const http::Request& request) { return mux->serve(request); }));
}

http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](const http::Request& request) {
    http::Response response = next(request);
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.headers.set("X-Frame-Options", "DENY");
    response.headers.set("Referrer-Policy", "no-referrer");
    return response;
  };
}

}  // namespace kestrune::httpserver
