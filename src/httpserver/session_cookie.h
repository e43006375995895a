// The admin session cookie: its name, read by the gate, and the Set-Cookie value
// written by login, logout and the password change. Internal to httpserver.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrune::httpserver {

inline constexpr std::string_view kSessionCookie = "ks_session";

// "ks_session=<value>; Path=/; Max-Age=<seconds>; HttpOnly; SameSite=Strict", with
// "; Secure" when the browser reached us over TLS (our own or a trusted proxy's), so that
// it never sends the cookie over plain HTTP.
inline std::string sessionCookie(std::string_view value, std::chrono::seconds maxAge, bool secure) {
  std::string cookie(kSessionCookie);
  cookie.append("=").append(value).append("; Path=/; Max-Age=").append(std::to_string(maxAge.count()));
  cookie.append("; HttpOnly; SameSite=Strict");
  if (secure) cookie.append("; Secure");
  return cookie;
}

}  // namespace kestrune::httpserver
