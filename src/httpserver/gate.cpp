#include "auth/auth.h"
#include "base/time.h"
#include "httpserver/server.h"
#include "httpserver/session_cookie.h"
#include "httpserver/sessions.h"

namespace kestrune::httpserver {
namespace {

// Whether the request carries a session of the administrator as `cfg` names
// them `now`: signed with its secret, unexpired, for its current user name, and
// not ended since.
bool hasAdminSession(const config::Config& cfg, const http::Request& request, base::Instant now) {
  const std::optional<std::string> token = request.cookie(kSessionCookie);
  if (!token) return false;
  const std::optional<auth::Session> session = auth::OpenSession(cfg.Server.SessionSecret, *token, now);
  return session && session->username == cfg.Server.AdminUsername && sessionLive(cfg.Server, *token);
}

}  // namespace

http::Handler Server::requireAdmin(http::Handler next) const {
  return [this, next = std::move(next)](const http::Request& request) -> http::Reply {
    // Read-only: the shared document, not a copy, on every gated request.
    if (!hasAdminSession(*store.snapshot(), request, clock()))
      return http::Response::redirect(request, "/login", 303);
    return next(request);
  };
}

}  // namespace kestrune::httpserver
