// Sessions that the server ends: logout (also across a restart), a password
// change (every session but the new one of the page that made it) and "end all
// sessions"; and the password change's own checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <vector>

#include "auth/auth.h"
#include "base/logger.h"
#include "httpserver/limits.h"
#include "httpserver/server.h"
#include "httpserver/services.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::kAdminPassword;
using testing::makeFormRequest;
using testing::makeRequest;

// Asks for a page behind the session gate, so the status tells whether `token` is accepted: 200
// lets it in, 303 sends it away. Taking a bare handler lets a test also probe a service that it
// built itself.
int statusWith(const http::Handler& handler, std::string_view token) {
  http::Request request = makeRequest("GET", "/ui/api/config");
  testing::addSession(request, token);
  return http::resolve(handler(request)).status;
}

// The same probe against the service inside `admin`. The lambda holds `admin` by reference, which
// is enough because the handler is used only during this call.
int statusWith(const AdminSession& admin, std::string_view token) {
  return statusWith([&](const http::Request& r) { return admin.send(r); }, token);
}

// Posts a form with exactly the given token as its session, so a test can choose which session
// acts. Some callers drop the reply and check the stored configuration instead.
http::Response postWith(const AdminSession& admin, std::string target, std::string body,
                        std::string_view token) {
  http::Request request = makeFormRequest(std::move(target), std::move(body));
  testing::addSession(request, token);
  return admin.send(std::move(request));
}

TEST(Logout, EndsTheSessionOnTheServerAlsoAfterARestart) {
  // Tokens carry the second they expire and nothing else, so the two logins are a second apart.
  std::atomic<int64_t> now{base::now().seconds};
  // The clock reads `now` on each call, so `++now` moves the service's time without a sleep. It
  // starts at real time because the service built below is given no clock, and `other` must still
  // be unexpired there.
  AdminSession admin([&] { return base::Instant{now.load(), 0}; });
  const std::string session = admin.login();
  ++now;
  const std::string other = admin.login();
  const http::Response out = postWith(admin, "/logout", "", session);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(statusWith(admin, session), 303) << "the token no longer opens the page";
  EXPECT_EQ(statusWith(admin, other), 200) << "other sessions go on";
  EXPECT_NE(admin.log().find(R"(logout user="admin" addr=127.0.0.1)"), std::string::npos) << admin.log();

  // A service started anew over the same file still refuses it.
  std::ostringstream log;
  base::Logger logger(log);
  // Built from the file that `admin` wrote, so whatever the logout has to remember must have
  // reached that file by now.
  auto services = Services::build({.configPath = admin.configPath(), .logger = logger}).value();
  const Server restarted = Server::New(*services);
  const http::Handler handler = restarted.Handler();
  // The pair belongs together: 303 alone could also mean that the signing secret had changed, but
  // then `other`, signed with the same one, would be refused as well.
  EXPECT_EQ(statusWith(handler, session), 303);
  EXPECT_EQ(statusWith(handler, other), 200);
}

// A token names only its user and expiry second: logging in again within the second
// of a logout must not hand back the token that logout ended.
TEST(Logout, ALoginInTheSameSecondGetsALiveSession) {
  // The clock stands still, so every login below falls into the same second and would get the same
  // expiry if nothing stepped in.
  const int64_t now = 1'700'000'000;
  AdminSession admin([&] { return base::Instant{now, 0}; });
  std::vector<std::string> ended;
  // Three rounds, because the third login has to avoid two ended tokens and not just the latest
  // one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string session = admin.login();
    EXPECT_EQ(statusWith(admin, session), 200);
    EXPECT_EQ(std::ranges::count(ended, session), 0) << "an ended token came back";
    EXPECT_EQ(postWith(admin, "/logout", "", session).status, 303);
    EXPECT_EQ(statusWith(admin, session), 303);
    ended.push_back(session);
  }
}

TEST(Logout, RemembersEndedSessionsOnlyUntilTheyExpire) {
  std::atomic<int64_t> now{1'700'000'000};
  AdminSession admin([&] { return base::Instant{now.load(), 0}; });
  const std::string first = admin.login();
  postWith(admin, "/logout", "", first);
  EXPECT_EQ(admin.store().Get().Server.RevokedSessions.size(), 1u);
  // A logout with a cookie the server does not accept remembers nothing.
  postWith(admin, "/logout", "", "kaputt");
  EXPECT_EQ(admin.store().Get().Server.RevokedSessions.size(), 1u);

  // One second beyond a full session lifetime after the first login, so the remembered entry for
  // `first` is no longer needed.
  now += limits::kSessionLifetime.count() + 1;
  const std::string second = admin.login();
  postWith(admin, "/logout", "", second);
  // One entry rather than two shows that the second logout dropped the expired one while adding
  // its own. The ID check below proves that the survivor is the new entry.
  const std::vector<config::RevokedSession> revoked = admin.store().Get().Server.RevokedSessions;
  ASSERT_EQ(revoked.size(), 1u) << "the expired entry is gone";
  EXPECT_EQ(revoked[0].ID, auth::SessionID(second));
}

TEST(Logout, AFullTableEndsEverySessionRatherThanForgetOne) {
  AdminSession admin;
  const std::string secret = admin.store().Get().Server.SessionSecret;
  std::vector<std::string> ended;
  for (size_t i = 0; i < limits::kMaxRevokedSessions; ++i) {
    // Signed ahead of time so that each token differs; the gate only needs them unexpired.
    base::Instant expires = base::now();
    // Token 0 expires after 60 seconds, token 1 after 61, and so on. The minute of headroom keeps
    // the early entries from expiring during the loop, which would free places in the table.
    expires.seconds += 60 + static_cast<int64_t>(i);
    ended.push_back(auth::SignSession(secret, "admin", expires).value());
    postWith(admin, "/logout", "", ended.back());
  }
  const std::string live = admin.sessionToken();
  // A table that is exactly full still leaves other sessions alone; only the next logout tips it
  // over.
  EXPECT_EQ(statusWith(admin, live), 200);
  EXPECT_EQ(statusWith(admin, ended.front()), 303);

  // This is one logout more than the table can hold. The new secret makes every earlier signature
  // invalid, so the list can be emptied without bringing an ended token back, as the last check
  // confirms.
  postWith(admin, "/logout", "", admin.login());
  EXPECT_NE(admin.store().Get().Server.SessionSecret, secret);
  EXPECT_TRUE(admin.store().Get().Server.RevokedSessions.empty());
  EXPECT_EQ(statusWith(admin, live), 303);
  EXPECT_EQ(statusWith(admin, ended.front()), 303);
}

TEST(EndSessions, RotatesTheSecretAndLeadsToTheLogin) {
  AdminSession admin;
  const std::string secret = admin.store().Get().Server.SessionSecret;
  const std::string session = admin.login();
  // Both logins may fall into the same second and the clock is not moved between them: the test
  // holds even if the tokens are equal, since a new secret ends both.
  const std::string other = admin.login();
  const http::Response response = postWith(admin, "/ui/sessions/end", "", session);
  EXPECT_EQ(response.status, 303);
  EXPECT_EQ(response.headers.get("Location"), "/login");
  // Max-Age=0 makes the browser drop its cookie at once.
  EXPECT_EQ(response.headers.get("Set-Cookie"), "ks_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_NE(admin.store().Get().Server.SessionSecret, secret);
  EXPECT_EQ(statusWith(admin, session), 303);
  EXPECT_EQ(statusWith(admin, other), 303);
  EXPECT_NE(admin.log().find(R"(sessions ended user="admin" addr=127.0.0.1)"), std::string::npos);
  EXPECT_EQ(statusWith(admin, admin.login()), 200) << "logging in again works at once";
  // Without a session nothing happens.
  EXPECT_EQ(admin.send(makeFormRequest("/ui/sessions/end", "")).status, 303);
}

TEST(ChangePassword, AsksForTheCurrentPasswordAndBoundsTheNewOne) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string current = "current_password=" + std::string(kAdminPassword);
  // The limit is tested on both sides, 257 bytes refused and 256 accepted. An overlong current
  // password gets the same answer as any wrong one.
  const Case cases[] = {
      {"no current password", "password=ein-neues-Passwort", 400, "Das aktuelle Passwort ist falsch.\n"},
      {"wrong current password", "current_password=falsch&password=ein-neues-Passwort", 400,
       "Das aktuelle Passwort ist falsch.\n"},
      {"overlong current password",
       "current_password=" + std::string(300, 'x') + "&password=ein-neues-Passwort", 400,
       "Das aktuelle Passwort ist falsch.\n"},
      {"new password of 257 bytes", current + "&password=" + std::string(257, 'x'), 400,
       "Das Passwort darf höchstens 256 Byte lang sein.\n"},
      {"new password of 256 bytes", current + "&password=" + std::string(256, 'x'), 303, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case keeps failed attempts and the changed password of the last
    // case from leaking into another.
    AdminSession admin;
    const std::string hashBefore = admin.store().Get().Server.AdminPasswordHash;
    const http::Response response = admin.sendAsAdmin(makeFormRequest("/ui/password", c.body));
    EXPECT_EQ(response.status, c.status);
    // Only refusals have a text to compare, and they must leave the stored hash untouched.
    if (c.status != 303) {
      EXPECT_EQ(response.body, c.reply);
      EXPECT_EQ(admin.store().Get().Server.AdminPasswordHash, hashBefore);
    }
  }
}

TEST(ChangePassword, AWrongCurrentPasswordCountsAsAFailedLogin) {
  AdminSession admin;
  const std::string wrong = "current_password=falsch&password=ein-neues-Passwort";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(admin.sendAsAdmin(makeFormRequest("/ui/password", wrong)).status, 400);
  // The sixth attempt carries the right password, so 429 can only come from the five failures
  // before it.
  const http::Response locked = admin.sendAsAdmin(makeFormRequest(
      "/ui/password", "current_password=" + std::string(kAdminPassword) + "&password=ein-neues-Passwort"));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.headers.get("Retry-After"), "60");
  EXPECT_EQ(
      admin.send(makeFormRequest("/login", "username=admin&password=" + std::string(kAdminPassword))).status,
      429)
      << "the login form of the same address waits too";
  EXPECT_NE(admin.log().find(R"(password change failed user="admin" addr=127.0.0.1)"), std::string::npos);
}

TEST(ChangePassword, LogsTheChangeAndMarksTheFreshCookieSecureBehindATLSProxy) {
  AdminSession admin;
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
    cfg.Server.TrustedProxies = {"127.0.0.0/8"};
    return base::Status();
  }));
  http::Request request = makeFormRequest(
      "/ui/password", "current_password=" + std::string(kAdminPassword) + "&password=ein-neues-Passwort");
  request.headers.add("X-Forwarded-For", "198.51.100.4");
  request.headers.add("X-Forwarded-Proto", "https");
  const http::Response response = admin.sendAsAdmin(std::move(request));
  ASSERT_EQ(response.status, 303);
  EXPECT_TRUE(response.headers.get("Set-Cookie").ends_with("; HttpOnly; SameSite=Strict; Secure"))
      << response.headers.get("Set-Cookie");
  EXPECT_NE(admin.log().find(R"(password changed user="admin" addr=198.51.100.4)"), std::string::npos)
      << admin.log();
  // The new password must not reach the log in clear text.
  EXPECT_EQ(admin.log().find("ein-neues-Passwort"), std::string::npos);
}

TEST(Login, MarksTheCookieSecureOnlyForTLSThroughATrustedProxy) {
  AdminSession admin;
  // Logs in as if connected from `peer`, always claiming HTTPS, so only the trust in the peer
  // differs between calls. The cookie is copied into a string because the response is a temporary.
  const auto cookieOf = [&](std::string_view peer) {
    http::Request request =
        makeFormRequest("/login", "username=admin&password=" + std::string(kAdminPassword));
    request.remoteAddress = std::string(peer) + ":5000";
    request.headers.add("X-Forwarded-Proto", "https");
    return std::string(admin.send(std::move(request)).headers.get("Set-Cookie"));
  };
  EXPECT_FALSE(cookieOf("10.1.1.1").ends_with("; Secure")) << "no proxy is trusted yet";
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
    cfg.Server.TrustedProxies = {"10.0.0.0/8"};
    return base::Status();
  }));
  EXPECT_TRUE(cookieOf("10.1.1.1").ends_with("; Secure"));
  EXPECT_FALSE(cookieOf("192.0.2.1").ends_with("; Secure"))
      << "an untrusted peer's header counts for nothing";
}

}  // namespace
}  // namespace kestrune::httpserver
