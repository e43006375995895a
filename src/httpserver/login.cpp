#include <string>
#include <string_view>

#include "auth/auth.h"
#include "httpserver/assets.h"
#include "httpserver/client_address.h"
#include "httpserver/hash_gate.h"
#include "httpserver/limits.h"
#include "httpserver/login_page.h"
#include "httpserver/login_throttle.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "httpserver/session_cookie.h"
#include "httpserver/sessions.h"

namespace kestrune::httpserver {
namespace {

constexpr std::string_view kLoginFailed = "Login fehlgeschlagen";
constexpr std::string_view kTooManyFailures =
    "Zu viele fehlgeschlagene Anmeldungen. Bitte später erneut versuchen.";

// The cookie that makes the browser forget its session.
std::string deletedSessionCookie(const Client& client) {
  return sessionCookie("", std::chrono::seconds(0), client.tls);
}

}  // namespace

std::vector<Route> Server::loginRoutes() const {
  return {
      blockingRow("POST /login", &Server::login, false),
      row("GET /login", &Server::loginPage, false),
      row("GET /login.css", &Server::loginStyle, false),
      blockingRow("POST /logout", &Server::logout, false),
      // Hashing a password and saving the ended sessions both wait for more than memory.
      blockingRow("POST /ui/password", &Server::changePassword, true),
      blockingRow("POST /ui/sessions/end", &Server::endSessions, true),
  };
}

http::Response Server::loginPage(const http::Request&) const {
  return renderLogin("");
}

http::Response Server::loginStyle(const http::Request& request) const {
  return serveAsset(request, kLoginAssets, "login.css");
}

http::Response Server::login(const http::Request& request) const {
  const Client from = client(request);
  if (const int64_t wait = logins->wait(from.address, clock().seconds); wait > 0) {
    return withRetryAfter(renderLogin(kTooManyFailures, 429), wait);
  }
  // A form that does not parse to the end still yields the fields read before the fault.
  const http::Form form = request.form();
  const std::string_view user = http::firstValue(form.values, "username");
  const std::string_view password = http::firstValue(form.values, "password");
  const std::shared_ptr<const config::Config> cfg = store.snapshot();
  const config::ServerConfig& server = cfg->Server;

  // Wrong user, wrong or overlong password, missing fields and an unset password all
  // look alike. The password is checked whatever the user name, so that an unknown
  // name takes as long as the right one.
  bool accepted = false;
  if (password.size() <= limits::kMaxPasswordBytes) {
    const base::Result<HashSlot> slot = hashSlot();
    if (!slot)
      return withRetryAfter(renderLogin(slot.error().text(), 503), limits::kHashBusyRetryAfter.count());
    const base::Result<bool> matches = auth::CheckPassword(request.stop, server.AdminPasswordHash, password);
    // Only a client that has gone away cancels; nobody reads this reply.
    if (!matches) return http::Response::plainText(503, matches.error().text());
    accepted = *matches && user == server.AdminUsername;
  }
  if (!accepted) {
    logins->failed(from.address, clock().seconds);
    adminEvent(AdminEvent::LoginFailed, user, from);
    return renderLogin(kLoginFailed);
  }

  const base::Result<std::string> token = newSessionToken(server, clock(), limits::kSessionLifetime);
  if (!token) return http::Response::plainText(500, token.error().text());
  logins->succeeded(from.address);
  adminEvent(AdminEvent::LoginSucceeded, user, from);
  http::Response response = http::Response::redirect(request, "/ui/", 303);
  response.headers.add("Set-Cookie", sessionCookie(*token, limits::kSessionLifetime, from.tls));
  return response;
}

base::Result<HashSlot> Server::hashSlot() const {
  std::optional<HashSlot> slot = hashing->enter(limits::kHashSlotWait);
  if (!slot) {
    return base::fail("Der Server ist ausgelastet. Bitte gleich erneut versuchen.",
                      base::ErrorKind::Unavailable);
  }
  return std::move(*slot);
}

http::Response Server::logout(const http::Request& request) const {
  const Client from = client(request);
  http::Response response = http::Response::redirect(request, "/login", 303);
  response.headers.add("Set-Cookie", deletedSessionCookie(from));
  const std::optional<std::string> token = request.cookie(kSessionCookie);
  if (!token) return response;

  // Only a session this server would still accept needs remembering as ended.
  std::string user;
  const base::Status saved = store.Update([&](config::Config& cfg) {
    const base::Instant now = clock();
    const std::optional<auth::Session> session = auth::OpenSession(cfg.Server.SessionSecret, *token, now);
    if (!session || !sessionLive(cfg.Server, *token)) return base::Status();
    user = session->username;
    return revokeSession(cfg.Server, *token, *session, now.seconds);
  });
  if (!saved) {
    // The browser forgets the cookie anyway, but the token would still open the page.
    http::Response failed = http::Response::plainText(500, saved.error().text());
    failed.headers.add("Set-Cookie", deletedSessionCookie(from));
    return failed;
  }
  if (!user.empty()) adminEvent(AdminEvent::LoggedOut, user, from);
  return response;
}

http::Response Server::endSessions(const http::Request& request) const {
  const Client from = client(request);
  std::string user;
  const base::Status saved = store.Update([&](config::Config& cfg) {
    user = cfg.Server.AdminUsername;
    return endAllSessions(cfg.Server);
  });
  if (!saved) return http::Response::plainText(500, saved.error().text());
  adminEvent(AdminEvent::SessionsEnded, user, from);
  http::Response response = http::Response::redirect(request, "/login", 303);
  response.headers.add("Set-Cookie", deletedSessionCookie(from));
  return response;
}

}  // namespace kestrune::httpserver
