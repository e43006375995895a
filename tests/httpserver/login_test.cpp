/*
 * Sends requests through an `AdminSession` and checks the replies of login, login page, logout and
 * password change, along with the configuration they leave behind. A successful login yields a
 * token in the `ks_session` cookie, which later requests carry as proof of the session. The
 * password tests compare the stored hash before and after, because a refused or failed change must
 * leave it alone. Tests that need the service build their own `AdminSession`, so a changed
 * password, a cleared hash or counted failures stay within one test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "auth/auth.h"
#include "base/base64.h"
#include "base/time.h"
#include "httpserver/login_page.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::kAdminPassword;
using testing::makeFormRequest;
using testing::makeRequest;

// The whole element is matched, so a failure page whose message has lost its error class is
// noticed as well.
constexpr std::string_view kFailure = R"(<p class="err">Login fehlgeschlagen</p>)";

// The expiry second written into a session token.
int64_t tokenExpiry(std::string_view token) {
  // The part before the first dot is the payload, in the URL alphabet of base64.
  const std::string payload =
      base::base64Decode(token.substr(0, token.find('.')), base::Base64Alphabet::URL).value();
  // `stoll` stops at the first character that is not a digit, so whatever follows the number does
  // no harm: "admin|1700043200|x" would give 1700043200.
  return std::stoll(payload.substr(payload.find('|') + 1));
}

TEST(Login, RightCredentialsSetTheSessionCookie) {
  AdminSession admin;
  // The service reads the time somewhere between `before` and `after`, so the expiry can only be
  // pinned to a range. With readings of 1000 and 1001, both 44200 and 44201 are right.
  const int64_t before = base::now().seconds;
  const http::Response response =
      admin.send(makeFormRequest("/login", "username=admin&password=" + std::string(kAdminPassword)));
  const int64_t after = base::now().seconds;

  EXPECT_EQ(response.status, 303);
  EXPECT_EQ(response.headers.get("Location"), "/ui/");
  const std::vector<std::string_view> cookies = response.headers.values("Set-Cookie");
  // Stops the test here if there is no cookie, since `cookies[0]` below would read past the end.
  ASSERT_EQ(cookies.size(), 1u);
  const std::string token = testing::sessionCookieOf(response).value();
  EXPECT_EQ(cookies[0], "ks_session=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  // The token must verify against the secret in the stored configuration and give back the user
  // name it was issued for.
  EXPECT_EQ(auth::VerifySession(admin.store().Get().Server.SessionSecret, token, base::now()), "admin");
  EXPECT_GE(tokenExpiry(token), before + 43200);
  EXPECT_LE(tokenExpiry(token), after + 43200);
}

// Each case's page must equal the first one byte for byte, so the reply does not tell a caller
// whether the name, the password or the configuration was at fault.
TEST(Login, EveryFailureShowsTheSamePage) {
  struct Case {
    const char* name;
    std::string body;
    bool clearHash = false;
  };
  const std::string pw(kAdminPassword);
  // A plus sign in a form body means a blank, so the fourth case sends the right password with one
  // blank at its end and fails only as long as nobody trims the input. The last case sends correct
  // credentials; only the missing hash makes it fail.
  const Case cases[] = {
      {"user name differs in letter case", "username=Admin&password=" + pw},
      {"unknown user", "username=chef&password=" + pw},
      {"wrong password", "username=admin&password=" + pw + "x"},
      {"password with a blank added", "username=admin&password=" + pw + "+"},
      {"missing password", "username=admin"},
      {"missing fields", ""},
      {"no stored hash", "username=admin&password=" + pw, true},
  };
  std::string firstPage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case keeps the cleared hash out of the others. It also keeps the
    // failures apart: seven in one session could reach the five after which an address is answered
    // with 429.
    AdminSession admin;
    if (c.clearHash) {
      ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
        cfg.Server.AdminPasswordHash.clear();
        return base::Status();
      }));
    }
    const http::Response response = admin.send(makeFormRequest("/login", c.body));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(response.headers.has("Set-Cookie"));
    EXPECT_NE(response.body.find(kFailure), std::string::npos) << response.body;
    // The first case fills `firstPage` and is compared with itself; from the second on the
    // comparison means something.
    if (firstPage.empty()) firstPage = response.body;
    EXPECT_EQ(response.body, firstPage);
  }
}

TEST(Login, ReadsTheFirstValueWithTheBodyBeforeTheQuery) {
  struct Case {
    const char* name;
    std::string target, body;
    bool succeeds;
  };
  const std::string pw(kAdminPassword);
  // Two of these cases fail, fewer than the five failures that lock an address, so all can share
  // one session. Keep that in mind when adding cases. The broken escape in the last one does not
  // spoil a login, whereas the password form answers such input with 400.
  const Case cases[] = {
      {"body only", "/login", "username=admin&password=" + pw, true},
      {"query only", "/login?username=admin&password=" + pw, "", true},
      {"body wins over the query", "/login?username=chef", "username=admin&password=" + pw, true},
      {"query does not override the body", "/login?username=admin", "username=chef&password=" + pw, false},
      {"first of two values", "/login", "username=admin&username=chef&password=" + pw, true},
      {"second of two values is ignored", "/login", "username=chef&username=admin&password=" + pw, false},
      {"a broken pair after the fields", "/login", "username=admin&password=" + pw + "&x=%zz", true},
  };
  AdminSession admin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = admin.send(makeFormRequest(c.target, c.body));
    EXPECT_EQ(response.status, c.succeeds ? 303 : 200);
    EXPECT_EQ(testing::sessionCookieOf(response).has_value(), c.succeeds);
  }
}

// Somebody already logged in gets the form too and is not redirected.
TEST(LoginPage, ShowsTheFormWithOrWithoutSession) {
  AdminSession admin;
  for (const bool withSession : {false, true}) {
    SCOPED_TRACE(withSession ? "with session" : "without session");
    http::Request request = makeRequest("GET", "/login");
    if (withSession) testing::addSession(request, admin.sessionToken());
    const http::Response response = admin.send(std::move(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.headers.get("X-Frame-Options"), "DENY");
    const std::string& page = response.body;
    for (const char* part :
         {"<html lang=\"de\">", "<title>Kestrune Login</title>", "<h1>Kestrune</h1>",
          R"(<form method="post" action="/login">)",
          R"(name="username" placeholder="Benutzer" autocomplete="username")",
          R"(name="password" placeholder="Passwort" autocomplete="current-password")", "Anmelden</button>"}) {
      EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    // No attempt has been made yet, so no error element may show.
    EXPECT_EQ(page.find("class=\"err\">"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
  }
}

TEST(LoginPage, TakesItsStyleFromTheUngatedStylesheet) {
  AdminSession admin;
  const std::string page = admin.send(makeRequest("GET", "/login")).body;
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html")) << "the template's comment stays out";
  EXPECT_NE(page.find(R"(<link rel="stylesheet" href="/login.css">)"), std::string::npos) << page;
  EXPECT_EQ(page.find("<style"), std::string::npos);

  std::ifstream in(KESTRUNE_SOURCE_DIR "/web/login.css", std::ios::binary);
  const std::string stylesheet{std::istreambuf_iterator<char>(in), {}};
  // A file that cannot be opened also reads as empty; without this stop the comparison below could
  // pass on two empty texts.
  ASSERT_FALSE(stylesheet.empty());
  // The request carries no session: the login page needs its stylesheet before anybody has logged
  // in.
  const http::Response response = admin.send(makeRequest("GET", "/login.css"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(response.body, stylesheet);
}

// Calls `renderLogin` directly, because a refused login shows a fixed text that has nothing to
// escape. Both kinds of quotes must come out as numeric entities.
TEST(RenderLogin, EscapesTheMessage) {
  const http::Response response = renderLogin(R"(<script>alert('x')</script> & "q")");
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find(
                R"(<p class="err">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</p>)"),
            std::string::npos)
      << response.body;
  EXPECT_EQ(response.body.find("<script>"), std::string::npos);
}

TEST(Logout, DeletesTheCookieWithOrWithoutSession) {
  AdminSession admin;
  for (const bool withSession : {false, true}) {
    SCOPED_TRACE(withSession ? "with session" : "without session");
    http::Request request = makeRequest("POST", "/logout");
    if (withSession) testing::addSession(request, admin.sessionToken());
    const http::Response response = admin.send(std::move(request));
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(response.headers.get("Location"), "/login");
    const std::vector<std::string_view> cookies = response.headers.values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    // A browser drops a cookie when one with the same name and path arrives with Max-Age=0, so the
    // path must match the one set at login.
    EXPECT_EQ(cookies[0], "ks_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  }
}

http::Request passwordForm(std::string body) {
  return makeFormRequest("/ui/password", std::move(body));
}

std::string currentPasswordField() {
  return "current_password=" + std::string(kAdminPassword);
}

// Length counts in code points: nine umlauts take eighteen bytes and are still one short. No body
// here carries `current_password`, yet the length message comes back, so the length is judged
// before the current password.
TEST(ChangePassword, RefusesPasswordsShorterThanTenCodePoints) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"nine ASCII characters", "password=123456789"},
      {"nine umlauts, eighteen bytes", "password=%C3%A4%C3%B6%C3%BC%C3%A4%C3%B6%C3%BC%C3%A4%C3%B6%C3%BC"},
      {"empty", "password="},
      {"missing", ""},
      {"in another field", "passwort=1234567890"},
  };
  AdminSession admin;
  const std::string hashBefore = admin.store().Get().Server.AdminPasswordHash;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = admin.sendAsAdmin(passwordForm(c.body));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, "Passwort muss mindestens 10 Zeichen haben\n");
  }
  EXPECT_EQ(admin.store().Get().Server.AdminPasswordHash, hashBefore);
}

TEST(ChangePassword, StoresTheNewPasswordAndRenewsTheSession) {
  AdminSession admin;
  const std::string session = admin.login();
  // A second session that takes no part in the change, to show that it ends as well.
  const std::string other = admin.login();
  // Ten code points, three of them two bytes long, and a blank that is kept as it is.
  const std::string newPassword = "Grüße äö 1";
  // The plus signs decode to blanks, which count towards the ten code points. The new password
  // therefore sits exactly on the lower limit.
  http::Request change = passwordForm(currentPasswordField() + "&password=Gr%C3%BC%C3%9Fe+%C3%A4%C3%B6+1");
  testing::addSession(change, session);
  const http::Response response = admin.send(std::move(change));
  EXPECT_EQ(response.status, 303) << response.body;
  EXPECT_EQ(response.headers.get("Location"), "/ui/");

  EXPECT_TRUE(auth::CheckPassword(admin.store().Get().Server.AdminPasswordHash, newPassword));
  const http::Response oldLogin =
      admin.send(makeFormRequest("/login", "username=admin&password=" + std::string(kAdminPassword)));
  // 200 is the form shown again; a login that succeeds answers 303.
  EXPECT_EQ(oldLogin.status, 200);
  EXPECT_FALSE(admin.login("admin", newPassword).empty());

  // The page that made the change goes on with the fresh cookie; every earlier session is over.
  const std::optional<std::string> fresh = testing::sessionCookieOf(response);
  ASSERT_TRUE(fresh.has_value());
  // A session that no longer holds is answered with a redirect, so 303 means refused here and 200
  // means accepted.
  const auto statusWith = [&](std::string_view token) {
    http::Request request = makeRequest("GET", "/ui/api/config");
    testing::addSession(request, token);
    return admin.send(std::move(request)).status;
  };
  EXPECT_EQ(statusWith(*fresh), 200);
  EXPECT_EQ(statusWith(session), 303);
  EXPECT_EQ(statusWith(other), 303);
}

TEST(ChangePassword, UnreadableFormIs400WithTheParserText) {
  AdminSession admin;
  const std::string hashBefore = admin.store().Get().Server.AdminPasswordHash;
  // Eleven letters stand before the broken escape, enough for the length rule, so the 400 can only
  // come from parsing the form.
  const http::Response response = admin.sendAsAdmin(passwordForm("password=abcdefghijk%zz"));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "invalid URL escape \"%zz\"\n");
  EXPECT_EQ(admin.store().Get().Server.AdminPasswordHash, hashBefore);
}

TEST(ChangePassword, FailedSaveIs500AndKeepsTheOldPassword) {
  AdminSession admin;
  const std::string hashBefore = admin.store().Get().Server.AdminPasswordHash;
  // A directory where the temporary file must go makes the save fail.
  const std::string blocker = admin.configPath() + ".tmp";
  std::filesystem::create_directory(blocker);
  const http::Response response =
      admin.sendAsAdmin(passwordForm(currentPasswordField() + "&password=ein-neues-Passwort"));
  // Removed before the checks, so the directory is gone whatever they find.
  std::filesystem::remove(blocker);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "open " + blocker + ": Is a directory\n");
  EXPECT_EQ(admin.store().Get().Server.AdminPasswordHash, hashBefore);
  // The old password must still work in the running service, not just remain in the stored hash.
  EXPECT_TRUE(admin.login().size() > 0);
}

}  // namespace
}  // namespace kestrune::httpserver
