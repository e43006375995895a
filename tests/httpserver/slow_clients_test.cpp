// The service under a crowd of slow and stalled clients: a thousand
// connections that send half a request hold no thread and no answer back,
// /healthz keeps answering, and each stalled client is dropped at the
// read-header time-out. Prints its figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "http/server.h"
#include "support/admin_session.h"
#include "support/loopback.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealth = "GET /healthz HTTP/1.1\r\nHost: kestrune\r\n\r\n";

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(SlowClients, HealthzAnswersWhileAThousandHalfRequestsStall) {
  constexpr int kStalled = 1000;
  constexpr auto kReadHeaderTimeout = 3s;
  // The answer time an operator's health check may expect.
  constexpr auto kHealthLimit = 100ms;
  ASSERT_TRUE(http::raiseOpenFileLimit());
  testing::AdminSession service;
  http::Options options;
  options.readHeaderTimeout = kReadHeaderTimeout;
  testing::RunningServer running([&service](const http::Request& request) { return service.send(request); },
                                 options);

  const auto opened = Clock::now();
  std::vector<std::unique_ptr<LoopbackClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<LoopbackClient>(running.port()));
    ASSERT_TRUE(stalled.back()->connected());
    // Half a request: the header never ends.
    ASSERT_TRUE(stalled.back()->send(i % 2 ? "POST /in/ntfy/alarm HTTP/1.1\r\nHost: kestrune\r\nContent-Le"
                                           : "GET /ui/ HTT"));
  }

  // The first health check waits behind the connections still being accepted;
  // once it is answered, the server holds all of them.
  const auto settleStart = Clock::now();
  ASSERT_TRUE(testing::fetch(running.port(), kHealth));
  const auto settled = Clock::now() - settleStart;

  // Health checks while all of them are held, spread over most of the time-out.
  Clock::duration slowest{};
  int probes = 0;
  while (Clock::now() - opened < kReadHeaderTimeout - 1500ms) {
    const auto start = Clock::now();
    const auto reply = testing::fetch(running.port(), kHealth);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body.starts_with(R"({"ok":true,)")) << reply->body;
    slowest = std::max(slowest, took);
    ++probes;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(slowest, kHealthLimit);

  // None was dropped before its time.
  int held = 0;
  for (auto& client : stalled) {
    if (!client->waitClosed(0ms)) ++held;
  }
  EXPECT_EQ(held, kStalled);

  // Past the time-out every stalled client has been dropped without a reply.
  std::this_thread::sleep_until(opened + kReadHeaderTimeout);
  int dropped = 0;
  for (auto& client : stalled) {
    if (client->waitClosed(2s)) ++dropped;
  }
  const auto allDropped = Clock::now() - opened;
  EXPECT_EQ(dropped, kStalled);
  std::printf(
      "[figure] slow clients: %d half-request connections taken in within %lld ms and held; "
      "%d /healthz answers meanwhile, slowest %lld ms; %d held until the time-out, %d of %d dropped by %lld "
      "ms after connecting "
      "(read-header time-out %lld ms)\n",
      kStalled, millis(settled), probes, millis(slowest), held, dropped, kStalled, millis(allDropped),
      millis(kReadHeaderTimeout));
}

}  // namespace
}  // namespace kestrune::httpserver
