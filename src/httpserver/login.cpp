#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/utf8.h"
#include "httpserver/assets.h"
#include "httpserver/limits.h"
#include "httpserver/login_page.h"
#include "httpserver/server.h"
#include "httpserver/session_cookie.h"

namespace kestrune::httpserver {
namespace {

// Code points, not bytes: an umlaut counts as one character; every invalid byte counts as one.
size_t runeCount(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); pos += base::decodeRune(text, pos).size) ++count;
  return count;
}

}  // namespace

std::vector<Route> Server::loginRoutes() const {
  return {
      blockingRow("POST /login", &Server::login, false),
      row("GET /login", &Server::loginPage, false),
      row("GET /login.css", &Server::loginStyle, false),
      row("POST /logout", &Server::logout, false),
      blockingRow("POST /ui/password", &Server::changePassword, true),
  };
}

http::Response Server::loginPage(const http::Request&) const {
  return renderLogin("");
}

http::Response Server::loginStyle(const http::Request& request) const {
  return serveAsset(request, kLoginAssets, "login.css");
}

http::Response Server::login(const http::Request& request) const {
  // A form that does not parse to the end still yields the fields read before the fault.
  const http::Form form = request.form();
  const std::shared_ptr<const config::Config> cfg = store.snapshot();
  const config::ServerConfig& server = cfg->Server;
  // Wrong user, wrong password, missing fields and an unset password all look alike.
  if (http::firstValue(form.values, "username") != server.AdminUsername ||
      !auth::CheckPassword(server.AdminPasswordHash, http::firstValue(form.values, "password"))) {
    return renderLogin("Login fehlgeschlagen");
  }
  base::Instant expires = clock();
  expires.seconds += limits::kSessionLifetime.count();
  const base::Result<std::string> token =
      auth::SignSession(server.SessionSecret, server.AdminUsername, expires);
  if (!token) return http::Response::plainText(500, token.error().text());
  http::Response response = http::Response::redirect(request, "/ui/", 303);
  response.headers.add("Set-Cookie", sessionCookie(*token, limits::kSessionLifetime));
  return response;
}

http::Response Server::logout(const http::Request& request) const {
  // Sessions live only in the browser, so dropping the cookie is all there is to do.
  http::Response response = http::Response::redirect(request, "/login", 303);
  response.headers.add("Set-Cookie", sessionCookie("", std::chrono::seconds(0)));
  return response;
}

http::Response Server::changePassword(const http::Request& request) const {
  const http::Form form = request.form();
  if (form.error) return http::Response::plainText(400, form.error->text());
  // The valid session is the authority; the current password is not asked for.
  const std::string_view password = http::firstValue(form.values, "password");
  if (runeCount(password) < limits::kMinPasswordRunes) {
    return http::Response::plainText(
        400, "Passwort muss mindestens " + std::to_string(limits::kMinPasswordRunes) + " Zeichen haben");
  }
  base::Result<std::string> hash = auth::HashPassword(password);
  if (!hash) return http::Response::plainText(500, hash.error().text());
  const base::Status saved = store.Update([&hash](config::Config& cfg) {
    cfg.Server.AdminPasswordHash = std::move(*hash);
    return base::Status();
  });
  if (!saved) return http::Response::plainText(500, saved.error().text());
  return http::Response::redirect(request, "/ui/", 303);
}

}  // namespace kestrune::httpserver
