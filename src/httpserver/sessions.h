// The server's side of admin sessions, kept in the configuration document so that
// it survives a restart: the tokens ended by logout, remembered until they would
// have expired, and the ending of every session at once by a new signing secret.
// Internal to httpserver.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace kestrune::httpserver {

// Whether the session of `token` has not been ended by a logout.
bool sessionLive(const config::ServerConfig& server, std::string_view token);

// A new session token of the configured administrator, signed with the current secret,
// expiring `lifetime` after `now` or, when a logout ended the token of that second, the
// first second after it whose token is live. A token names only its user and expiry
// second, so a login right after a logout would otherwise get the ended token back.
base::Result<std::string> newSessionToken(const config::ServerConfig& server, base::Instant now,
                                          std::chrono::seconds lifetime);

// Ends the session of `token`, which `session` says expires when, and forgets the ended
// sessions that have expired by Unix second `now`. When the table is full every session
// ends instead (endAllSessions), so that no ended one ever comes back; fails only when
// no new secret can be drawn.
base::Status revokeSession(config::ServerConfig& server, std::string_view token, const auth::Session& session,
                           int64_t now);

// Ends every session by drawing a new signing secret; fails, changing nothing, when
// the random source fails.
base::Status endAllSessions(config::ServerConfig& server);

}  // namespace kestrune::httpserver
