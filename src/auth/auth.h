// The cryptography of the admin side: the stored form of the administrator's
// password ("sha256$<rounds>$<salt>$<digest>") and the signed session token of
// the admin cookie ("<payload>.<signature>"). Stateless; safe for concurrent use.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"

namespace kestrune::auth {

// Hashes the password's bytes with a fresh 16-byte salt from `random`; fails
// when the random source (or, in a broken libcrypto, SHA-256) fails.
base::Result<std::string> HashPassword(std::string_view password,
                                       base::RandomSource& random = base::systemRandom());

// Whether `encoded` is a well-formed stored hash (of at least the minimum round
// count) of `password`; every malformed or foreign input gives false. The work
// grows with the password's length and the stored round count, so callers bound
// the one and the other is ours. When `stop` fires the stretching ends early with
// an error of kind Cancelled.
base::Result<bool> CheckPassword(std::stop_token stop, std::string_view encoded, std::string_view password);

// The same without a way to stop; false where the above fails.
bool CheckPassword(std::string_view encoded, std::string_view password);

// A token naming `username` that VerifySession accepts under the same secret
// until the second of `expires` has passed; fails only when HMAC-SHA-256 does.
base::Result<std::string> SignSession(std::string_view secret, std::string_view username,
                                      base::Instant expires);

// What a verified session token says.
struct Session {
  std::string username;
  int64_t expires = 0;  // the last second of validity, in Unix seconds
};

// The contents of a token signed with `secret` that has not expired at `now`, or
// nothing for every rejected token.
std::optional<Session> OpenSession(std::string_view secret, std::string_view token, base::Instant now);

// The user name of OpenSession's session, or nothing.
std::optional<std::string> VerifySession(std::string_view secret, std::string_view token, base::Instant now);

// A name for `token` that can be stored without being usable as the token: its
// SHA-256 in URL-safe Base64 without padding.
std::string SessionID(std::string_view token);

}  // namespace kestrune::auth
