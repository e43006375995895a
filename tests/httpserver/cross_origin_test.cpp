// Cross-site request forgery against the admin side: what browsers say about a
// request's origin decides whether a write gets through; reads and the senders'
// routes are left alone.
#include <gtest/gtest.h>

#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeRequest;

// Sends each of the 8 routes under each of the 12 header combinations, 96 requests in all, to one
// AdminSession. State left behind by one request is therefore seen by those after it.
TEST(CrossOriginProtection, RefusesWritesThatAnotherSiteStarted) {
  struct Case {
    const char* name;
    const char* secFetchSite;  // nullptr: header absent
    const char* origin;        // nullptr: header absent
    bool refused;
  };
  const Case cases[] = {
      {"no headers, as curl sends it", nullptr, nullptr, false},
      {"same-origin", "same-origin", "http://kestrune.lan:8080", false},
      {"typed by the user", "none", nullptr, false},
      {"same-site: another port or a sibling host", "same-site", "http://kestrune.lan:9999", true},
      {"cross-site", "cross-site", "https://evil.example", true},
      {"the fetch metadata decides over a matching origin", "cross-site", "http://kestrune.lan:8080", true},
      {"unknown fetch metadata", "elsewhere", nullptr, true},
      {"older browser, matching origin", nullptr, "http://kestrune.lan:8080", false},
      {"older browser, another port", nullptr, "http://kestrune.lan:9999", true},
      {"older browser, another host", nullptr, "https://evil.example", true},
      {"older browser, opaque origin", nullptr, "null", true},
      {"older browser, empty origin", nullptr, "", false},
  };
  struct Route {
    const char* method;
    const char* target;
    const char* body;
    const char* contentType;
  };
  // The bodies are chosen to fail in the handlers: a wrong password, a password change without the
  // current one, and text that is not JSON. Rows that pass the origin check thus leave the login
  // and the configuration as they were.
  const Route routes[] = {
      {"POST", "/login", "username=admin&password=falsch", "application/x-www-form-urlencoded"},
      {"POST", "/logout", "", ""},
      {"POST", "/ui/password", "password=ein-neues-Passwort", "application/x-www-form-urlencoded"},
      {"POST", "/ui/sessions/end", "", ""},
      {"PUT", "/ui/api/config", "kaputt", "application/json"},
      {"POST", "/ui/api/preview", "kaputt", "application/json"},
      {"POST", "/ui/test-divera", "", ""},
      {"DELETE", "/ui/api/config", "", ""},
  };
  AdminSession admin;
  // Remembered for the check after the loops: ending the sessions would replace this secret.
  const std::string secret = admin.store().Get().Server.SessionSecret;
  for (const Case& c : cases) {
    for (const Route& route : routes) {
      SCOPED_TRACE(std::string(c.name) + ": " + route.method + " " + route.target);
      http::Request request = makeRequest(route.method, route.target, route.body, route.contentType);
      request.headers.add("Host", "kestrune.lan:8080");
      if (c.secFetchSite != nullptr) request.headers.add("Sec-Fetch-Site", c.secFetchSite);
      if (c.origin != nullptr) request.headers.add("Origin", c.origin);
      // Ending the sessions would spoil the session of the later rows.
      if (std::string_view(route.target) != "/ui/sessions/end" || c.refused) {
        // Refused rows do carry the session on /ui/sessions/end, so that only the origin check
        // stands between the request and its effect. Accepted rows go there without one.
        testing::addSession(request, admin.sessionToken());
      }
      const http::Response response = admin.send(std::move(request));
      if (c.refused) {
        EXPECT_EQ(response.status, 403);
        EXPECT_EQ(response.body, "cross-origin request refused\n");
        // The refusal has to carry the security headers as well, not just the pages.
        EXPECT_EQ(response.headers.get("X-Frame-Options"), "DENY");
      } else {
        // Any other status will do, even an error: it shows that the request got past the origin
        // check, not that the route succeeded.
        EXPECT_NE(response.status, 403);
      }
    }
  }
  EXPECT_EQ(admin.store().Get().Server.SessionSecret, secret) << "no refused request ended the sessions";
}

// Every request here claims to come from another site, yet none may be answered with 403.
TEST(CrossOriginProtection, LeavesReadsAndSendersAlone) {
  AdminSession admin;
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The 401 of the sender routes is the point: the request reached their own credential check,
  // which the administrator's session cookie does not satisfy. OPTIONS gets 405 for its method,
  // not a refusal for its origin.
  const Case cases[] = {
      {"GET", "/login", 200},       {"GET", "/ui/api/config", 200},     {"HEAD", "/ui/", 200},
      {"OPTIONS", "/ui/", 405},     {"POST", "/in/webhook/alarm", 401},  // senders post from anywhere
      {"POST", "/ntfy/alarm", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Request request = makeRequest(c.method, c.target, "x");
    request.headers.add("Host", "kestrune.lan:8080");
    request.headers.add("Sec-Fetch-Site", "cross-site");
    request.headers.add("Origin", "https://evil.example");
    EXPECT_EQ(admin.sendAsAdmin(std::move(request)).status, c.status);
  }
}

}  // namespace
}  // namespace kestrune::httpserver
