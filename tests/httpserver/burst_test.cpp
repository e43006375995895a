// A burst of ingress requests in dry-run mode over loopback: every request is
// answered with its delivery, none is lost, and the log shows no error.
// Prints its figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/ingress_fixture.h"

namespace kestrune::httpserver {
namespace {

using Clock = std::chrono::steady_clock;
using ingress_testing::ingressSetup;
using ingress_testing::kNtfyToken;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// non-ASCII bytes become where plain char is signed.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(Burst, TenThousandDryRunRequestsAreAllAnswered) {
  constexpr int kClients = 25;
  constexpr int kEach = 400;  // requests per kept-alive connection
  testing::TestService service([](config::Config& cfg) {
    ingressSetup(cfg);
    // Set after ingressSetup, so nothing that call writes into cfg can undo it.
    cfg.Divera.DryRun = true;
  });
  const uint16_t port = service.port();

  // Atomic because all 25 client threads count into these three at once.
  std::atomic<int> answered = 0;
  std::atomic<int> wrong = 0;
  std::atomic<int> lost = 0;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // One connection per thread, and the next request goes out after the reply to the last was
      // read, so at most 25 requests are in flight.
      testing::LoopbackClient client(port);
      for (int i = 0; i < kEach; ++i) {
        // The text is different for each request, such as "Brand 3-17", so a reply that carries
        // another client's message is counted as wrong below.
        const std::string body = "Brand " + std::to_string(c) + "-" + std::to_string(i);
        const std::string request =
            "POST /in/ntfy/alarm HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
            std::string(kNtfyToken) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body;
        const auto reply = client.send(request) ? client.readReply() : std::nullopt;
        if (!reply) {
          // A client whose connection breaks gives up, so its unanswered requests count as lost at
          // once: a failure at i = 10 adds 390. That keeps answered plus lost at 10000.
          lost += kEach - i;
          return;
        }
        ++answered;
        // The dry run echoes the alarm it would have sent, this message's text in it.
        if (reply->status != 200 ||
            !reply->body.starts_with(R"({"ok":true,"results":[{"mapping_id":"probe")") ||
            reply->body.find(body) == std::string::npos) {
          ++wrong;
        }
      }
    });
  }
  // The counters and the log are read after this, when no client is still sending.
  for (std::thread& t : clients) t.join();
  // The time is only printed; no limit is checked, so a slow machine does not fail the test.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

  // Lowered so that the searches below find "Error" and "ERROR" as well.
  const std::string log = lowered(service.log().text());
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(log.find("error"), std::string::npos) << log.substr(0, 500);
  EXPECT_EQ(log.find("fail"), std::string::npos) << log.substr(0, 500);
  // The replies show what would have been sent; this shows that nothing reached the fake Divera.
  EXPECT_TRUE(service.divera().requests().empty());
  std::printf(
      "[figure] dry-run burst: %d of %d requests answered 200 (%d wrong, %d lost) in %lld ms "
      "over %d connections; %zu log lines, no error\n",
      answered.load(), kClients * kEach, wrong.load(), lost.load(), static_cast<long long>(took.count()),
      kClients, static_cast<size_t>(std::count(log.begin(), log.end(), '\n')));
}

}  // namespace
}  // namespace kestrune::httpserver
