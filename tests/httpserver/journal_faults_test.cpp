// A journal that cannot write or is switched off never stops a delivery: the
// sender gets its reply as always, /healthz and the admin API say what is wrong,
// and a journal whose file becomes writable again catches up by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "httpserver/ingress_fixture.h"
#include "journal/journal.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using namespace ingress_testing;
namespace fs = std::filesystem;

std::string health(testing::TestService& service) {
  return service.handler()(testing::makeRequest("GET", "/healthz")).body;
}

http::Response deliver(testing::TestService& service) {
  return service.handler()(
      testing::makeRequest("POST", "/in/webhook/alarm?token=" + std::string(kWebhookToken), "Halle"));
}

template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(20ms);
  return condition();
}

TEST(ServiceJournalFaults, IngressGoesOnWhileTheJournalCannotWriteAndItCatchesUpLater) {
  // A directory where the database file belongs: no user, root included, can open it.
  testing::TestService service(ingressSetup,
                               [](const std::string& dir) { fs::create_directory(dir + "/journal.db"); });
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = std::string(kDiveraReply)});

  const http::Response reply = deliver(service);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, deliveredBody());
  EXPECT_NE(health(service).find(R"("ok":true,)"), std::string::npos);
  EXPECT_NE(health(service).find(R"("journal":"error: )"), std::string::npos) << health(service);
  const http::Response page = service.handler()(testing::makeRequest("GET", "/ui/api/journal"));
  EXPECT_NE(page.status, 500);

  // Once the file can be created, the entry waiting in memory is written.
  fs::remove(service.dir() + "/journal.db");
  EXPECT_TRUE(eventually([&] {
    return health(service).ends_with(R"("journal":"ok"})"
                                     "\n");
  })) << health(service);
  journal::Journal& j = service.services().journal();
  ASSERT_TRUE(j.flush());
  const auto entries = j.list({});
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->entries.size(), 1u);
  EXPECT_EQ(entries->entries[0].entry.outcome, journal::Outcome::Delivered);
  EXPECT_TRUE(service.log().waitFor("journal: writing again", 1s)) << service.log().text();
}

TEST(ServiceJournalFaults, ASwitchedOffJournalKeepsNothingAndSaysSo) {
  testing::TestService service(ingressSetup, [](const std::string& dir) {
    std::ofstream(dir + "/config.json")
        << R"({"journal":{"enabled":false,"retention_days":30,"max_entries":1000}})";
  });
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = std::string(kDiveraReply)});

  EXPECT_EQ(deliver(service).body, deliveredBody());
  EXPECT_TRUE(health(service).ends_with(R"("journal":"disabled"})"
                                        "\n"))
      << health(service);
  EXPECT_FALSE(fs::exists(service.dir() + "/journal.db"));
}

}  // namespace
}  // namespace kestrune::httpserver
