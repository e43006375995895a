// The admin session cookie: its name, read by the gate, and the Set-Cookie value
// written by login and logout. Internal to httpserver.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrune::httpserver {

inline constexpr std::string_view kSessionCookie = "ks_session";

// "ks_session=<value>; Path=/; Max-Age=<seconds>; HttpOnly; SameSite=Strict". The
// service listens without TLS, so the cookie never carries Secure.
inline std::string sessionCookie(std::string_view value, std::chrono::seconds maxAge) {
  std::string cookie(kSessionCookie);
  cookie.append("=").append(value).append("; Path=/; Max-Age=").append(std::to_string(maxAge.count()));
  cookie.append("; HttpOnly; SameSite=Strict");
  return cookie;
}

}  // namespace kestrune::httpserver
