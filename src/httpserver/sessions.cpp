/*
 * Tells whether an admin token still counts, issues new ones and ends them singly or all at once.
 * The state is the signing secret and the list of ended sessions in the `server` passed in, and
 * storing a changed `server` is left to the caller.
 */
#include "httpserver/sessions.h"

#include <algorithm>
#include <string>

#include "httpserver/limits.h"

namespace kestrune::httpserver {

bool sessionLive(const config::ServerConfig& server, std::string_view token) {
  if (server.RevokedSessions.empty()) return true;
  const std::string id = auth::SessionID(token);
  return std::ranges::none_of(server.RevokedSessions,
                              [&](const config::RevokedSession& revoked) { return revoked.ID == id; });
}

base::Result<std::string> newSessionToken(const config::ServerConfig& server, base::Instant now,
                                          std::chrono::seconds lifetime) {
  base::Instant expires = now;
  expires.seconds += lifetime.count();
  // Each ended session rules out one second at most, so this ends within their number.
  for (size_t later = 0;; ++later, ++expires.seconds) {
    base::Result<std::string> token = auth::SignSession(server.SessionSecret, server.AdminUsername, expires);
    // If the token for second 1000 was ended and is the only entry, it is refused at later = 0,
    // and the one for 1001 is returned at later = 1 without a look.
    if (!token || later >= server.RevokedSessions.size() || sessionLive(server, *token)) return token;
  }
}

base::Status revokeSession(config::ServerConfig& server, std::string_view token, const auth::Session& session,
                           int64_t now) {
  // Expired entries go before the size is checked, so that they never cause every session to end.
  std::erase_if(server.RevokedSessions, [now](const config::RevokedSession& r) { return r.Expires < now; });
  if (server.RevokedSessions.size() >= limits::kMaxRevokedSessions) return endAllSessions(server);
  server.RevokedSessions.push_back({auth::SessionID(token), session.expires});
  return {};
}

base::Status endAllSessions(config::ServerConfig& server) {
  base::Result<std::string> secret = config::randomSecret();
  if (!secret) return base::fail(std::move(secret.error()));
  server.SessionSecret = std::move(*secret);
  // No token signed with the old secret opens anything any more.
  server.RevokedSessions.clear();
  return {};
}

}  // namespace kestrune::httpserver
