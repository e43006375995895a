#include <string_view>

#include "httpserver/assets.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
namespace {

constexpr std::string_view kPageAssetPrefix = "/ui/assets/";
constexpr std::string_view kAdminAPIPrefix = "/ui/api/";

}  // namespace

std::vector<Route> Server::pageRoutes() const {
  return {
      row("GET /ui/", &Server::ui, true),
      row("GET /ui/assets/", &Server::uiAsset, true),
      row("GET /", &Server::rootRedirect, false),
  };
}

http::Response Server::ui(const http::Request& request) const {
  // A script asking the API for something it does not have must not get a page of HTML.
  if (request.path.starts_with(kAdminAPIPrefix)) return errorJSON(404, "not found");
  // The shell is static; path and query below /ui/ are not looked at.
  return serveAsset(request, kPageAssets, "ui.html");
}

http::Response Server::uiAsset(const http::Request& request) const {
  // The router matches the escaped path, so a name with escapes finds no row; no row
  // starts with "/" either, for a path that somehow lacks the prefix.
  const std::string_view path = request.path;
  return serveAsset(request, kPageAssets,
                    path.starts_with(kPageAssetPrefix) ? path.substr(kPageAssetPrefix.size()) : path);
}

http::Response Server::rootRedirect(const http::Request& request) const {
  return http::Response::redirect(request, "/ui/", 302);
}

}  // namespace kestrune::httpserver
