// The admin side's defence against cross-site request forgery beyond SameSite
// cookies: browsers say where a request comes from (Sec-Fetch-Site, or Origin
// in older ones), and writes that a page of another origin started are refused.
// Internal to httpserver.
#pragma once

#include "http/handler.h"

namespace kestrune::httpserver {

// `next`, except that a request to the admin side (login, logout, /ui) with a method
// other than GET, HEAD and OPTIONS gets 403 when Sec-Fetch-Site is present and neither
// "same-origin" nor "none", or, without it, when Origin is present and its host is not
// the request's Host. Requests that carry neither, as non-browser clients send them, pass.
http::Handler crossOriginProtection(http::Handler next);

}  // namespace kestrune::httpserver
