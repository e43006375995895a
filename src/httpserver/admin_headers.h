// The header policy of the admin side: every reply for the admin page and its
// assets, the admin API, the login form and its stylesheet, and the gate's
// redirects carries a strict Content-Security-Policy, and the admin API's replies
// are never stored by a cache. Internal to httpserver.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace kestrune::httpserver {

// Whether `path` belongs to the admin side: the login form and its stylesheet, logout,
// and /ui with everything below it.
bool isAdminSide(std::string_view path);

// `next` with the admin side's headers set on its replies, chosen by the request
// path (so replies the router makes itself, 404, 405 and redirects, get them too);
// replies for other paths (health, ingress) pass unchanged.
http::Handler adminHeaders(http::Handler next);

}  // namespace kestrune::httpserver
