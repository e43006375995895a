// The sender token that an Authorization header value carries, read the same way
// whether the value arrived as the header or inside another carrier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::httpserver {

// The token of "Bearer <token>" (scheme in any letter case, then one blank; the token
// trimmed), or the empty text when `authorization` is no such value.
std::string_view bearerFromAuthorization(std::string_view authorization);

// The token of "Bearer <token>" (scheme in any letter case, then one blank; the token
// trimmed) or of Basic credentials (the password, or the user name when the password is
// empty); nullopt when `authorization` is neither or its token is empty.
std::optional<std::string> tokenFromAuthorization(std::string_view authorization);

}  // namespace kestrune::httpserver
