/*
 * Sends a table of requests through one admin session and checks the status and security headers
 * of each reply. The rows fall into three groups: the admin pages and the login form with its
 * stylesheet carry the policy, /ui/api/ and /ui/test-divera add no-store to it, and /healthz, /in/
 * and the root carry neither. X-Frame-Options must be DENY on every row.
 */
#include <gtest/gtest.h>

#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeFormRequest;
using testing::makeRequest;

// Compared as one whole string, so a reordered directive or a changed blank fails the test just as
// a missing directive does.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

TEST(AdminHeaders, PolicyOnTheAdminSideAndNoStoreOnItsAPI) {
  struct Case {
    const char* name;
    http::Request request;
    bool asAdmin;
    int status;
    bool policy;
    bool noStore;
  };
  // Error replies and redirects are listed on purpose: the policy must also be on a 303, 400, 404,
  // 405 or 502, not just on a page that was served.
  const Case cases[] = {
      {"the page", makeRequest("GET", "/ui/"), true, 200, true, false},
      {"a page asset", makeRequest("GET", "/ui/assets/js/main.mjs"), true, 200, true, false},
      {"an unknown asset", makeRequest("GET", "/ui/assets/nope.mjs"), true, 404, true, false},
      {"the gate's redirect", makeRequest("GET", "/ui/assets/ui.css"), false, 303, true, false},
      {"the login form", makeRequest("GET", "/login"), false, 200, true, false},
      {"its stylesheet", makeRequest("GET", "/login.css"), false, 200, true, false},
      {"a failed login", makeFormRequest("/login", "username=x&password=y"), false, 200, true, false},
      {"the logout", makeRequest("POST", "/logout"), false, 303, true, false},
      {"the password change", makeFormRequest("/ui/password", "password=kurz"), true, 400, true, false},
      {"the configuration", makeRequest("GET", "/ui/api/config"), true, 200, true, true},
      {"the configuration, gated", makeRequest("GET", "/ui/api/config"), false, 303, true, true},
      {"the vocabulary", makeRequest("GET", "/ui/api/vocabulary"), true, 200, true, true},
      {"a method the API lacks", makeRequest("DELETE", "/ui/api/config"), true, 405, true, true},
      {"the Divera test", makeRequest("POST", "/ui/test-divera"), true, 502, true, true},
      {"health", makeRequest("GET", "/healthz"), false, 200, false, false},
      {"ingress", makeRequest("POST", "/in/webhook/alarm", "x", "text/plain"), false, 401, false, false},
      {"the root redirect", makeRequest("GET", "/"), false, 302, false, false},
  };
  AdminSession admin;
  for (const Case& c : cases) {
    // Names the row in a failure message; as the checks below are EXPECTs, the remaining rows
    // still run.
    SCOPED_TRACE(c.name);
    const http::Response response = c.asAdmin ? admin.sendAsAdmin(c.request) : admin.send(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("Content-Security-Policy"), c.policy ? kPolicy : "");
    // Compares two booleans: a row with noStore false accepts any other Cache-Control value.
    EXPECT_EQ(response.headers.get("Cache-Control") == "no-store", c.noStore);
    EXPECT_EQ(response.headers.get("X-Frame-Options"), "DENY");
  }
}

}  // namespace
}  // namespace kestrune::httpserver
