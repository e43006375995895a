#include "httpserver/server.h"
#include "httpserver/ui_html.h"

namespace kestrune::httpserver {

std::vector<Route> Server::pageRoutes() const {
  return {
      row("GET /ui/", &Server::ui, true),
      row("GET /", &Server::rootRedirect, false),
  };
}

http::Response Server::ui(const http::Request&) const {
  // The page is static; path and query below /ui/ are not looked at.
  http::Response response;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  response.body = uiHTML;
  return response;
}

http::Response Server::rootRedirect(const http::Request& request) const {
  return http::Response::redirect(request, "/ui/", 302);
}

}  // namespace kestrune::httpserver
