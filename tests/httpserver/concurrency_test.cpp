// The service's readers and writers at the same time, over loopback: 200
// ingress requests at once, configuration PUTs from several administrator tabs
// and password changes. Every write goes through the store's
// read-modify-write, so none may undo another; run under ThreadSanitizer
// (make tsan) the test also shows that no data is shared unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "httpserver/ingress_fixture.h"

namespace kestrune::httpserver {
namespace {

using ingress_testing::ingressSetup;
using ingress_testing::kNtfyToken;

std::string rawRequest(std::string_view method, std::string_view target, std::string_view headers,
                       std::string_view body) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(Concurrency, IngressAdminWritesAndPasswordChangesLoseNoUpdate) {
  constexpr int kIngress = 200;
  constexpr int kWriters = 4;
  constexpr int kPutsEach = 10;
  constexpr int kPasswordChanges = 3;
  const std::string firstPassword = "Erstes-Passwort";
  testing::TestService service([&](config::Config& cfg) {
    ingressSetup(cfg);
    cfg.Server.AdminPasswordHash = auth::HashPassword(firstPassword).value();
  });
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = R"({"success":true})"});
  const uint16_t port = service.port();
  // A password change ends every session, so each request carries one signed with the
  // secret of the moment, as a tab that logs in again would.
  const auto cookie = [&service] {
    const config::Config current = service.store().Get();
    base::Instant expires = base::now();
    expires.seconds += 3600;
    return "Cookie: ks_session=" +
           auth::SignSession(current.Server.SessionSecret, current.Server.AdminUsername, expires).value() +
           "\r\n";
  };

  std::atomic<int> delivered = 0;
  std::atomic<int> puts = 0;
  std::atomic<int> failures = 0;
  std::latch start(kIngress + kWriters + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kIngress; ++i) {
    threads.emplace_back([&, i] {
      const std::string request =
          rawRequest("POST", "/in/ntfy/alarm", "Authorization: Bearer " + std::string(kNtfyToken) + "\r\n",
                     "Brand " + std::to_string(i));
      start.arrive_and_wait();
      const auto reply = testing::fetch(port, request);
      if (reply && reply->status == 200) {
        ++delivered;
      } else {
        ++failures;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kPutsEach; ++i) {
        // Each tab sends a whole editable document, as the page does; it keeps the
        // tokens and the mapping that the ingress requests need.
        const std::string body =
            R"({"version":1,"server":{"listen":":8080","admin_username":"admin"},)"
            R"("divera":{"base_url":")" +
            service.divera().baseURL() + R"(","access_key":"k","timeout_seconds":)" +
            std::to_string(10 + w * kPutsEach + i) + R"(},"ingress":{"ntfy_tokens":{"*":")" +
            std::string(kNtfyToken) +
            R"("}},"mappings":[{"id":"probe","name":"Probe","enabled":true,"target":"Alarm"}]})";
        const auto put = [&] {
          return testing::fetch(port, rawRequest("PUT", "/ui/api/config",
                                                 cookie() + "Content-Type: application/json\r\n", body));
        };
        auto reply = put();
        // A password change between signing and serving ended that session: log in again.
        if (reply && reply->status == 303) reply = put();
        if (reply && reply->status == 200) {
          ++puts;
        } else {
          ++failures;
        }
      }
    });
  }
  std::string lastPassword = firstPassword;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kPasswordChanges; ++i) {
      const std::string current = lastPassword;
      lastPassword = "Neues-Passwort-" + std::to_string(i);
      const auto reply =
          testing::fetch(port, rawRequest("POST", "/ui/password",
                                          cookie() + "Content-Type: application/x-www-form-urlencoded\r\n",
                                          "current_password=" + current + "&password=" + lastPassword));
      if (!reply || reply->status != 303) ++failures;
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(delivered.load(), kIngress);
  EXPECT_EQ(puts.load(), kWriters * kPutsEach);
  EXPECT_EQ(service.divera().requests().size(), static_cast<size_t>(kIngress));
  // The last password set is the one that signs in, whatever PUTs came after it.
  const bool kept = auth::CheckPassword(service.store().Get().Server.AdminPasswordHash, lastPassword);
  EXPECT_TRUE(kept);
  std::printf(
      "[figure] concurrency: %d of %d simultaneous ingress requests delivered, %d config PUTs from %d "
      "threads and %d password changes beside them, %d failed; last password hash kept: %s\n",
      delivered.load(), kIngress, puts.load(), kWriters, kPasswordChanges, failures.load(),
      kept ? "yes" : "no");
}

}  // namespace
}  // namespace kestrune::httpserver
