// Deliveries under load: a bound on those calling Divera at one time, beyond which a
// sender is told at once to come back, no Divera call for a sender whose reply could
// no longer be written, and waiting for Divera holding no thread, so that many wait
// at once however few workers there are, and a sender who leaves, or the server
// stopping, ends its call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

TEST(Overload, DeliveriesWaitForDiveraTogetherOnOneWorker) {
  constexpr int kSenders = 20;
  testing::TestService service(ingressSetup);
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = "{}", .delay = 1s});
  http::Options options;
  options.maxWorkers = 1;  // a delivery holding a thread would wait its turn for this one
  const uint16_t port = service.port(options);

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<testing::LoopbackClient>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<testing::LoopbackClient>(port));
    ASSERT_TRUE(senders.back()->send(alarmRequest("Brand " + std::to_string(i))));
  }
  for (auto& sender : senders) {
    const auto reply = sender->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(service.divera().maxConcurrent(), static_cast<size_t>(kSenders));
}

TEST(Overload, ASenderWhoLeavesEndsItsDiveraCall) {
  // One delivery at a time: the second sender gets its turn only once the first
  // delivery has ended.
  testing::TestService service(ingressSetup, {}, {.maxDeliveries = 1});
  std::atomic<int> calls = 0;
  service.divera().on("POST", "/api/v2/alarms", [&](const fakes::RecordedRequest&) {
    return fakes::Reply{.body = "{}", .delay = ++calls == 1 ? 30s : 0s};
  });
  const uint16_t port = service.port();
  {
    testing::LoopbackClient leaving(port);
    ASSERT_TRUE(leaving.send(alarmRequest("eins")));
    ASSERT_TRUE(service.divera().waitForRequests(1, 10s));
  }
  ASSERT_TRUE(service.log().waitFor("request canceled", 10s)) << service.log().text();
  const auto next = testing::fetch(port, alarmRequest("zwei"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(Overload, StoppingTheServerEndsTheDiveraCallsInFlight) {
  constexpr int kSenders = 4;
  testing::TestService service(ingressSetup);
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = "{}", .delay = 30s});
  http::Options options;
  options.ioThreads = 2;  // calls in flight on more than one loop
  const uint16_t port = service.port(options);
  std::vector<std::unique_ptr<testing::LoopbackClient>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<testing::LoopbackClient>(port));
    ASSERT_TRUE(senders.back()->send(alarmRequest("Brand " + std::to_string(i))));
  }
  ASSERT_TRUE(service.divera().waitForRequests(kSenders, 10s));

  const auto stopping = std::chrono::steady_clock::now();
  service.stopServing();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  // Each delivery ended, as cancelled, before the server was gone.
  const std::string log = service.log().text();
  int cancelled = 0;
  for (size_t at = log.find("request canceled"); at != std::string::npos;
       at = log.find("request canceled", at + 1)) {
    ++cancelled;
  }
  EXPECT_EQ(cancelled, kSenders) << log;
  for (auto& sender : senders) EXPECT_TRUE(sender->waitClosed(5s));
}

}  // namespace
}  // namespace kestrune::httpserver
