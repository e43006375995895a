/*
 * Sends requests through the admin gate and checks who gets past it. One table of routes, each
 * with the status its handler gives once a session is accepted, serves both the refusals and the
 * admissions. The refusal test crosses that table with unusable cookies and expects the same
 * redirect to /login each time, then compares the config file with its earlier content to show
 * that no handler ran. The remaining tests change the user name or the signing secret in the store
 * and show that a token issued before the change no longer counts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "auth/auth.h"
#include "base/atomic_file.h"
#include "base/time.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeRequest;

// A negative offset gives a moment in the past: -2 yields a token that has already expired, 3600
// one that is good for an hour.
base::Instant secondsFromNow(int64_t seconds) {
  base::Instant t = base::now();
  t.seconds += seconds;
  return t;
}

// Every gated route with a request that would change something or reach Divera if it got through.
struct GatedRoute {
  const char* method;
  const char* target;
  const char* body;
  const char* contentType;
  // This is the handler's own answer, which may well be an error such as 404 or 502; it shows that
  // the request got past the gate.
  int statusWithSession;
};
// The valid-session test sends these rows in order to one AdminSession, so a row may find settings
// that an earlier one replaced. The PUT keeps admin_username at "admin" for that reason: another
// name would end the session for the rows after it.
const GatedRoute kGatedRoutes[] = {
    {"GET", "/ui/", "", "", 200},
    {"HEAD", "/ui/", "", "", 200},
    {"GET", "/ui/mappings/edit?id=1", "", "", 200},  // the page's subtree
    {"GET", "/ui/assets/ui.css", "", "", 200},
    {"GET", "/ui/assets/js/main.mjs", "", "", 200},
    {"GET", "/ui/assets/nope.mjs", "", "", 404},  // even what is not there is behind the gate
    {"GET", "/ui/api/config", "", "", 200},
    {"PUT", "/ui/api/config",
     R"({"server":{"listen":":9999","admin_username":"admin"},"divera":{"timeout_seconds":5}})",
     "application/json", 200},
    {"GET", "/ui/api/divera247/catalog", "", "", 400},  // no access key configured
    {"POST", "/ui/api/preview", R"({"mapping":{"source":"gotify"}})", "application/json", 200},
    {"GET", "/ui/api/vocabulary", "", "", 200},
    {"POST", "/ui/password", "current_password=Feuerwehr-Passwort&password=ein-ganz-neues-Passwort",
     "application/x-www-form-urlencoded", 303},
    {"POST", "/ui/test-divera", "", "", 502},  // no access key configured
};

http::Request routeRequest(const GatedRoute& route) {
  return makeRequest(route.method, route.target, route.body, route.contentType);
}

// Nine cookie cases meet thirteen routes here, 117 requests in all, and the answer may depend on
// neither the route nor the reason for the refusal.
TEST(RequireAdmin, RedirectsEveryGatedRouteWithoutAValidSession) {
  AdminSession admin;
  const config::Config cfg = admin.store().Get();
  // Signing with the store's own secret leaves the expiry or the user name as the only thing wrong
  // in those two cases.
  const std::string secret = cfg.Server.SessionSecret;
  const std::string valid = admin.sessionToken();
  std::string tampered = valid;
  // The last character is swapped for a different one whatever it was: 'A' becomes 'B', anything
  // else becomes 'A'.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string cookieHeader;  // empty: no Cookie header
  };
  const Case cases[] = {
      {"no cookie", ""},
      {"not a token", "ks_session=kaputt"},
      {"empty token", "ks_session="},
      {"another secret",
       "ks_session=" + auth::SignSession("anderes-secret", "admin", secondsFromNow(3600)).value()},
      {"expired", "ks_session=" + auth::SignSession(secret, "admin", secondsFromNow(-2)).value()},
      {"another user", "ks_session=" + auth::SignSession(secret, "chef", secondsFromNow(3600)).value()},
      {"tampered signature", "ks_session=" + tampered},
      {"valid token under another name", "session=" + valid},
      {"first ks_session cookie is not valid", "ks_session=kaputt; ks_session=" + valid},
  };
  // The copy is taken before the loop, since the config and password routes would rewrite this
  // file if they ran.
  const std::string fileBefore = base::readFile(admin.configPath()).value();
  for (const Case& c : cases) {
    for (const GatedRoute& route : kGatedRoutes) {
      SCOPED_TRACE(std::string(c.name) + ": " + route.method + " " + route.target);
      http::Request request = routeRequest(route);
      if (!c.cookieHeader.empty()) request.headers.add("Cookie", c.cookieHeader);
      const http::Response response = admin.send(std::move(request));
      EXPECT_EQ(response.status, 303);
      // The target matters as much as the status, because a successful password change answers 303
      // too.
      EXPECT_EQ(response.headers.get("Location"), "/login");
      EXPECT_EQ(response.headers.get("X-Frame-Options"), "DENY");
      EXPECT_FALSE(response.headers.has("Set-Cookie"));
    }
  }
  // Nothing behind the gate ran: no replacement, no password change.
  EXPECT_EQ(base::readFile(admin.configPath()).value(), fileBefore);
}

TEST(RequireAdmin, LetsAValidSessionThrough) {
  AdminSession admin;
  for (const GatedRoute& route : kGatedRoutes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    http::Request request = routeRequest(route);
    // The first ks_session cookie counts, whatever follows it.
    request.headers.add("Cookie", "ks_session=" + admin.sessionToken() + "; ks_session=kaputt");
    const http::Response response = admin.send(std::move(request));
    EXPECT_EQ(response.status, route.statusWithSession) << response.body;
    // The password row expects 303 even on success, so only the target tells its own redirect from
    // the gate's.
    EXPECT_NE(response.headers.get("Location"), "/login");
  }
}

// Only the name changes here, so the old token still carries a signature made with the current
// secret and is refused for its user name alone.
TEST(RequireAdmin, SessionEndsWhenTheUserNameChanges) {
  AdminSession admin;
  const std::string token = admin.sessionToken();
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
    cfg.Server.AdminUsername = "chef";
    return base::Status();
  }));
  http::Request stale = makeRequest("GET", "/ui/");
  testing::addSession(stale, token);
  EXPECT_EQ(admin.send(std::move(stale)).status, 303);

  // A fresh login under the new name shows that the gate still opens, and that the refusal above
  // came from the old token.
  const std::string chef = admin.login("chef");
  ASSERT_FALSE(chef.empty());
  http::Request fresh = makeRequest("GET", "/ui/");
  testing::addSession(fresh, chef);
  EXPECT_EQ(admin.send(std::move(fresh)).status, 200);
}

TEST(RequireAdmin, SessionEndsWhenTheSecretChanges) {
  AdminSession admin;
  const std::string token = admin.sessionToken();
  // The user name stays as it was, so the signature is what no longer fits.
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
    cfg.Server.SessionSecret = "ein-neues-secret";
    return base::Status();
  }));
  http::Request request = makeRequest("GET", "/ui/api/config");
  testing::addSession(request, token);
  EXPECT_EQ(admin.send(std::move(request)).status, 303);
}

}  // namespace
}  // namespace kestrune::httpserver
