// Divera down while a thousand messages arrive, with retries on: every sender is
// answered 202 well within the client's time-out, and once Divera is back every
// alarm reaches it exactly once, each message's in the order of its rules. Prints
// the time from Divera's recovery to the last alarm.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/ingress_fixture.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using namespace ingress_testing;
using Clock = std::chrono::steady_clock;

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(OutboxLoad, ADiveraOutageWhileAThousandMessagesArriveLosesNoneAndRepeatsNone) {
  constexpr int kMessages = 1000;
  constexpr int kSenders = 25;
  testing::TestService service([](config::Config& cfg) {
    ingressSetup(cfg);
    config::Mapping second = probeMapping("b");
    second.NotificationType = 3;
    cfg.Mappings = std::vector<config::Mapping>{probeMapping("a"), second};
    cfg.Divera.RetryMinutes = 15;
  });
  std::atomic<bool> down{true};
  std::mutex mu;
  std::vector<std::string> accepted;  // bodies in the order Divera accepted them
  service.divera().on("POST", "/api/v2/alarms", [&](const fakes::RecordedRequest& r) {
    if (down.load()) return fakes::Reply{.status = 503, .body = "down"};
    std::lock_guard lock(mu);
    accepted.push_back(r.body);
    return fakes::Reply{.body = std::string(kDiveraReply)};
  });

  const uint16_t port = service.port();  // started here, before the senders share it
  std::atomic<int> next{0};
  std::atomic<int> queued{0};
  std::atomic<long long> slowest{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int n = next++; n < kMessages; n = next++) {
        const std::string text = "Meldung " + std::to_string(n) + ".";
        const auto sent = Clock::now();
        const auto reply =
            testing::fetch(port, "POST /in/webhook/alarm?token=" + std::string(kWebhookToken) +
                                     " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(text.size()) + "\r\n\r\n" + text);
        const long long took = millis(Clock::now() - sent);
        for (long long seen = slowest.load(); took > seen && !slowest.compare_exchange_weak(seen, took);) {
        }
        if (reply && reply->status == 202) {
          ++queued;
        } else {
          ADD_FAILURE() << text << ": " << (reply ? reply->statusLine + " " + reply->body : "no reply")
                        << " after " << took << " ms";
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(queued.load(), kMessages);
  EXPECT_LT(slowest.load(), 15'000) << "the client's time-out";

  const auto recovered = Clock::now();
  down.store(false);
  const auto all = [&] {
    std::lock_guard lock(mu);
    return accepted.size() >= 2 * kMessages;
  };
  while (!all() && Clock::now() - recovered < 120s) std::this_thread::sleep_for(20ms);
  const auto drained = Clock::now() - recovered;
  std::this_thread::sleep_for(300ms);  // room for a duplicate, which must not come

  std::lock_guard lock(mu);
  ASSERT_EQ(accepted.size(), static_cast<size_t>(2 * kMessages));
  std::map<std::string, std::vector<size_t>> byMessage;  // "Meldung n." to the places of its alarms
  for (size_t i = 0; i < accepted.size(); ++i) {
    const std::string& body = accepted[i];
    const size_t at = body.find("Meldung ");
    ASSERT_NE(at, std::string::npos) << body;
    const std::string key = body.substr(at, body.find('.', at) - at);
    // The rule's own mark: a sends notification type 2, b type 3.
    const bool second = body.find(R"("notification_type":3)") != std::string::npos;
    auto& places = byMessage[key];
    EXPECT_EQ(places.size(), second ? 1u : 0u) << key << ": " << (second ? "b before a" : "a twice");
    places.push_back(i);
  }
  EXPECT_EQ(byMessage.size(), static_cast<size_t>(kMessages));
  std::printf(
      "[figure] Divera down: %d messages from %d senders answered 202, slowest in %lld ms; "
      "%d alarms delivered %lld ms after Divera came back, each once, in rule order\n",
      kMessages, kSenders, slowest.load(), 2 * kMessages, millis(drained));
}

}  // namespace
}  // namespace kestrune::httpserver
