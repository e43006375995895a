// Deliveries under load: a bound on those calling Divera at one time, beyond which a
// sender is told at once to come back, and no Divera call for a sender whose reply
// could no longer be written.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "httpserver/ingress_fixture.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using ingress_testing::ingressSetup;
using ingress_testing::kNtfyToken;

std::string alarmRequest(std::string_view text) {
  return "POST /in/ntfy/alarm HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         std::string(kNtfyToken) + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
         std::string(text);
}

TEST(Overload, RefusesDeliveriesBeyondTheBoundAtOnce) {
  testing::TestService service(ingressSetup, {}, {.maxDeliveries = 1});
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = "{}", .delay = 1500ms});
  testing::LoopbackClient first(service.port());
  ASSERT_TRUE(first.send(alarmRequest("eins")));
  ASSERT_TRUE(service.divera().waitForRequests(1, 10s));

  const auto started = std::chrono::steady_clock::now();
  const auto refused = testing::fetch(service.port(), alarmRequest("zwei"));
  ASSERT_TRUE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // not queued behind the first
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers.get("Retry-After"), "5");
  EXPECT_EQ(refused->body, "{\"error\":\"too many deliveries in progress, try again later\"}\n");

  const auto delivered = first.readReply();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->status, 200);
  // The place is free again; dry-run deliveries never count.
  const auto next = testing::fetch(service.port(), alarmRequest("drei"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(service.divera().requests().size(), 2u);
}

TEST(Overload, CallsDiveraOnlyWhileTheReplyCanStillBeWritten) {
  testing::TestService service(ingressSetup);
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = "{}", .delay = 10s});
  struct Case {
    const char* name;
    std::chrono::milliseconds writeDeadlineIn;
    size_t divera;  // requests Divera gets
  };
  const Case cases[] = {
      // Within the margin kept for writing the reply: the call never starts.
      {"no time left", 200ms, 0},
      // The call starts, but its time-out is cut to end before the reply's deadline.
      {"little time left", 1500ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = service.divera().requests().size();
    http::Request request = testing::makeRequest("POST", "/in/ntfy/alarm", "Brand",
                                                 {{"Authorization", "Bearer ntfy-secret-token"}});
    const auto started = std::chrono::steady_clock::now();
    request.writeDeadline = started + c.writeDeadlineIn;
    const http::Response reply = service.handler()(request);
    EXPECT_LE(std::chrono::steady_clock::now(), request.writeDeadline);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(service.divera().requests().size() - before, c.divera);
  }
}

}  // namespace
}  // namespace kestrune::httpserver
