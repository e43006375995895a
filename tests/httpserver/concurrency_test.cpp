// The service's writers at the same time: configuration PUTs from several
// administrator tabs while the password changes. Every write goes through the
// store's read-modify-write, so none may undo another; run under
// ThreadSanitizer (make tsan) it also shows that no data is shared unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeFormRequest;
using testing::makeRequest;

TEST(Concurrency, ConfigPutsAndPasswordChangesLoseNoUpdate) {
  constexpr int kWriters = 4;
  constexpr int kPutsEach = 25;
  constexpr int kPasswordChanges = 4;
  AdminSession admin;
  const std::string token = admin.sessionToken();

  std::atomic<int> putsDone = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPutsEach; ++i) {
        // Each tab sends the whole editable document, as the page does.
        const std::string body = R"({"version":1,"server":{"listen":":8080","admin_username":"admin"},)"
                                 R"("divera":{"timeout_seconds":)" +
                                 std::to_string(1 + (w * kPutsEach + i) % 300) + "}}";
        http::Request request = makeRequest("PUT", "/ui/api/config", body, "application/json");
        testing::addSession(request, token);
        if (admin.send(std::move(request)).status == 200) {
          ++putsDone;
        } else {
          ++failures;
        }
      }
    });
  }
  std::string lastPassword;
  threads.emplace_back([&] {
    for (int i = 0; i < kPasswordChanges; ++i) {
      lastPassword = "Neues-Passwort-" + std::to_string(i);
      http::Request request = makeFormRequest("/ui/password", "password=" + lastPassword);
      testing::addSession(request, token);
      if (admin.send(std::move(request)).status != 303) ++failures;
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(putsDone.load(), kWriters * kPutsEach);
  // The last password set is the one that signs in, whatever PUTs came after it.
  const config::Config stored = admin.store().Get();
  EXPECT_TRUE(auth::CheckPassword(stored.Server.AdminPasswordHash, lastPassword));
  const http::Response login =
      admin.send(makeFormRequest("/login", "username=admin&password=" + lastPassword));
  EXPECT_EQ(login.status, 303) << login.body;
  std::printf(
      "[figure] concurrent admin writes: %d config PUTs from %d threads and %d password changes, "
      "%d failed, password hash kept: %s\n",
      putsDone.load(), kWriters, kPasswordChanges, failures.load(),
      auth::CheckPassword(stored.Server.AdminPasswordHash, lastPassword) ? "yes" : "no");
}

}  // namespace
}  // namespace kestrune::httpserver
