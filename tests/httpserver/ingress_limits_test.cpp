// Guessing sender tokens: a client address that had too many tokens refused is
// turned away from every ingress route for a while, whatever it presents.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "httpserver/limits.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeRequest;

// Hands requests straight to the service through an AdminSession and moves its clock by hand. One
// valid token is configured for ntfy, webhook and Gotify senders alike, so once an address is
// limited, a 429 for that token can only come from the limit. Each test first uses up one
// address's burst with refused tokens, then looks at what the valid token gets there, on other
// routes or from a neighbouring address.
constexpr std::string_view kToken = "tok-3f9a1c2e8b7d";

http::Request sendFrom(std::string_view address, std::string target, std::string_view token) {
  http::Request request = makeRequest("POST", std::move(target), "Brand");
  request.remoteAddress = std::string(address) + ":40000";
  request.headers.add("Authorization", "Bearer " + std::string(token));
  return request;
}

// The clock is declared before the session that reads it, so it is built first and destroyed last.
// It stands still unless a test advances it, which keeps the bucket from refilling in the middle
// of a loop.
class IngressLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
      cfg.Ingress.NtfyTokens = config::TokenMap{{"*", std::string(kToken)}};
      cfg.Ingress.WebhookTokens = config::TokenMap{{"*", std::string(kToken)}};
      cfg.Ingress.GotifyTokens = std::vector<std::string>{std::string(kToken)};
      return base::Status();
    }));
  }

  std::atomic<int64_t> now{1'700'000'000};
  AdminSession admin{[this] { return base::Instant{now.load(), 0}; }};
};

TEST_F(IngressLimits, ThirtyRefusedTokensCloseEveryRouteUntilTheBucketRefills) {
  // The valid token never counts, however often it is sent.
  for (int i = 0; i < 40; ++i)
    ASSERT_NE(admin.send(sendFrom("192.0.2.1", "/ntfy/alarm", kToken)).status, 401);
  // Every guess of the burst, the last one included, is still answered 401; only the request after
  // it meets the limit.
  for (size_t i = 0; i < limits::kSenderCheckBurst; ++i) {
    ASSERT_EQ(admin.send(sendFrom("192.0.2.1", "/ntfy/alarm", "geraten")).status, 401) << "guess " << i + 1;
  }
  for (const char* target : {"/ntfy/alarm", "/in/webhook/leitstelle", "/message", "/in/ntfy/alarm"}) {
    SCOPED_TRACE(target);
    const http::Response refused = admin.send(sendFrom("192.0.2.1", target, kToken));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers.get("Retry-After"), "60");
    EXPECT_EQ(refused.body, "{\"error\":\"too many refused tokens\"}\n");
  }
  EXPECT_NE(admin.send(sendFrom("192.0.2.2", "/ntfy/alarm", kToken)).status, 429) << "other addresses go on";

  // One refusal line per address and minute.
  const std::string line = "ingress limited addr=192.0.2.1: too many refused tokens";
  const std::string log = admin.log();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // First and last match are the same position, so the four refusals above left a single line.
  EXPECT_EQ(log.find(line), log.rfind(line));

  // One refill interval gives back one check. The valid token does not use it up, the wrong one
  // does, and so the valid token that follows is limited again; the order of these three requests
  // matters.
  now += limits::kSenderCheckRefill.count();
  EXPECT_NE(admin.send(sendFrom("192.0.2.1", "/ntfy/alarm", kToken)).status, 429) << "one check is back";
  EXPECT_EQ(admin.send(sendFrom("192.0.2.1", "/ntfy/alarm", "geraten")).status, 401);
  EXPECT_EQ(admin.send(sendFrom("192.0.2.1", "/ntfy/alarm", kToken)).status, 429);
  const std::string later = admin.log();
  EXPECT_NE(later.rfind(line), later.find(line)) << "a minute on, the next line";
}

TEST_F(IngressLimits, AMissingTokenIsARefusedOne) {
  for (size_t i = 0; i < limits::kSenderCheckBurst; ++i) {
    // Built by hand because sendFrom adds an Authorization header to every request.
    http::Request bare = makeRequest("POST", "/in/webhook/leitstelle", "Brand");
    bare.remoteAddress = "192.0.2.3:40000";
    ASSERT_EQ(admin.send(std::move(bare)).status, 401);
  }
  // The misses were on the webhook route and this goes to ntfy, so both must draw on the same
  // count.
  EXPECT_EQ(admin.send(sendFrom("192.0.2.3", "/ntfy/alarm", kToken)).status, 429);
}

TEST_F(IngressLimits, CountsTheClientBehindATrustedProxy) {
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
    cfg.Server.TrustedProxies = {"127.0.0.1"};
    return base::Status();
  }));
  const auto viaProxy = [](std::string_view client, std::string_view token) {
    http::Request request = sendFrom("127.0.0.1", "/ntfy/alarm", token);
    request.headers.add("X-Forwarded-For", client);
    return request;
  };
  for (size_t i = 0; i < limits::kSenderCheckBurst; ++i) admin.send(viaProxy("198.51.100.9", "geraten"));
  EXPECT_EQ(admin.send(viaProxy("198.51.100.9", kToken)).status, 429);
  EXPECT_NE(admin.send(viaProxy("198.51.100.10", kToken)).status, 429);
}

}  // namespace
}  // namespace kestrune::httpserver
