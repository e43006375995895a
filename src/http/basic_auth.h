// HTTP Basic credentials read from an Authorization header value, wherever the value
// came from: the header itself or a carrier that holds a copy of it.
#pragma once

#include <optional>
#include <string_view>

#include "http/request.h"

namespace kestrune::http {

// The credentials of `authorization` when it reads "Basic <b64>" (scheme in any letter
// case, padded standard Base64 of "user:password", split at the first colon), if valid.
std::optional<Credentials> parseBasicAuthorization(std::string_view authorization);

}  // namespace kestrune::http
