// The login form under attack: refused attempts per client address, overlong
// passwords, clients that leave while their password is stretched, the cost of
// an unknown user name and the lines the log keeps of every attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::kAdminPassword;
using testing::makeFormRequest;

// A clock that tests move by hand.
struct ManualClock {
  std::atomic<int64_t> seconds{1'700'000'000};
  base::Clock clock() {
    return [this] { return base::Instant{seconds.load(), 0}; };
  }
};

http::Request loginFrom(std::string_view address, std::string body) {
  http::Request request = makeFormRequest("/login", std::move(body));
  request.remoteAddress = std::string(address) + ":40000";
  return request;
}

std::string goodLogin() {
  return "username=admin&password=" + std::string(kAdminPassword);
}

TEST(LoginLimits, FiveFailuresLockTheAddressOutUntilTheWaitIsOver) {
  ManualClock time;
  AdminSession admin(time.clock());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(admin.send(loginFrom("192.0.2.1", "username=admin&password=falsch")).status, 200);
  }
  // Even the right password is not looked at while the address waits.
  const http::Response locked = admin.send(loginFrom("192.0.2.1", goodLogin()));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.headers.get("Retry-After"), "60");
  EXPECT_NE(locked.body.find("Zu viele fehlgeschlagene Anmeldungen"), std::string::npos) << locked.body;
  EXPECT_FALSE(testing::sessionCookieOf(locked).has_value());
  EXPECT_EQ(admin.send(loginFrom("192.0.2.2", goodLogin())).status, 303) << "another address logs in";

  time.seconds += 60;
  EXPECT_EQ(admin.send(loginFrom("192.0.2.1", "username=admin&password=falsch")).status, 200);
  const http::Response longer = admin.send(loginFrom("192.0.2.1", goodLogin()));
  EXPECT_EQ(longer.status, 429);
  EXPECT_EQ(longer.headers.get("Retry-After"), "120");

  time.seconds += 120;
  EXPECT_EQ(admin.send(loginFrom("192.0.2.1", goodLogin())).status, 303);
  // The success forgot the failures: five more are allowed before the next lock.
  for (int i = 0; i < 4; ++i) admin.send(loginFrom("192.0.2.1", "username=admin&password=falsch"));
  EXPECT_EQ(admin.send(loginFrom("192.0.2.1", goodLogin())).status, 303);
}

TEST(LoginLimits, ThrottlesTheClientBehindATrustedProxy) {
  ManualClock time;
  AdminSession admin(time.clock());
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
    cfg.Server.TrustedProxies = {"127.0.0.1"};
    return base::Status();
  }));
  const auto viaProxy = [](std::string_view client, std::string body) {
    http::Request request = loginFrom("127.0.0.1", std::move(body));
    request.headers.add("X-Forwarded-For", client);
    return request;
  };
  for (int i = 0; i < 5; ++i) admin.send(viaProxy("198.51.100.7", "username=admin&password=falsch"));
  EXPECT_EQ(admin.send(viaProxy("198.51.100.7", goodLogin())).status, 429);
  EXPECT_EQ(admin.send(viaProxy("198.51.100.8", goodLogin())).status, 303)
      << "the proxy itself is not locked";
  EXPECT_NE(admin.log().find(R"(login failed user="admin" addr=198.51.100.7)"), std::string::npos)
      << admin.log();
}

TEST(LoginLimits, AnOverlongPasswordFailsWithoutBeingHashed) {
  AdminSession admin;
  // A client that has gone away cancels any stretching, so only a password that is never
  // stretched can still fail as an ordinary login here.
  std::stop_source gone;
  gone.request_stop();
  const auto attempt = [&](std::string password) {
    http::Request request = loginFrom("192.0.2.1", "username=admin&password=" + password);
    request.stop = gone.get_token();
    return admin.send(std::move(request));
  };
  const http::Response overlong = attempt(std::string(1'000'000, 'a'));
  EXPECT_EQ(overlong.status, 200);
  EXPECT_NE(overlong.body.find("Login fehlgeschlagen"), std::string::npos);
  EXPECT_EQ(attempt(std::string(256, 'a')).status, 503) << "256 bytes are still checked";
  EXPECT_NE(admin.log().find(R"(login failed user="admin" addr=192.0.2.1)"), std::string::npos)
      << admin.log();
}

TEST(LoginLimits, AnUnknownUserNameIsStretchedLikeTheRightOne) {
  AdminSession admin;
  // A cancelled stretching shows that the password was stretched at all.
  std::stop_source gone;
  gone.request_stop();
  for (const char* user : {"admin", "unbekannt", ""}) {
    SCOPED_TRACE(user);
    http::Request request = loginFrom("192.0.2.1", "username=" + std::string(user) + "&password=falsch");
    request.stop = gone.get_token();
    EXPECT_EQ(admin.send(std::move(request)).status, 503);
  }
}

TEST(LoginLimits, LogsEveryAttemptWithTheQuotedUserName) {
  AdminSession admin;
  admin.send(loginFrom("192.0.2.1", "username=a%22b%0Ac&password=" + std::string(kAdminPassword)));
  admin.send(loginFrom("192.0.2.1", "username=" + std::string(200, 'x') + "&password=x"));
  admin.send(loginFrom("192.0.2.9", goodLogin()));
  const std::string log = admin.log();
  // The quoted name cannot end the line or fake another field; a long name is cut short.
  EXPECT_NE(log.find(R"(login failed user="a\"b\nc" addr=192.0.2.1)"
                     "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("login failed user=\"" + std::string(64, 'x') + "\"... addr=192.0.2.1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(login succeeded user="admin" addr=192.0.2.9)"), std::string::npos) << log;
  EXPECT_EQ(log.find(kAdminPassword), std::string::npos) << "never a password";
}

}  // namespace
}  // namespace kestrune::httpserver
