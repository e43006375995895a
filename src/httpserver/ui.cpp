#include "httpserver/server.h"
#include "httpserver/ui_html.h"

namespace kestrune::httpserver {

http::Response Server::ui(const http::Request&) const {
  // The page is static; path and query below /ui/ are not looked at.
  http::Response response;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  response.body = uiHTML;
  return response;
}

}  // namespace kestrune::httpserver
