// Deliveries that fail for a passing reason while retries are on: answered 202 once
// they are on disk, sent again in mapping order, shown and controlled on the admin
// API; refusals and an outbox that cannot be written keep the 502 of a failure.
#include "journal/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "httpserver/ingress_fixture.h"
#include "journal/journal.h"
#include "support/scratch.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using namespace ingress_testing;
namespace fs = std::filesystem;

// Two mappings for every message, so that the order of their deliveries shows.
void retryingSetup(config::Config& cfg) {
  ingressSetup(cfg);
  config::Mapping b = probeMapping("b");
  // The type is the mark by which a test tells b's request from a's in the bodies Divera receives.
  b.NotificationType = 3;
  cfg.Mappings = std::vector<config::Mapping>{probeMapping("a"), b};
  // Any passing failure is queued from here on; the same setting at 0 switches retries off and
  // gives the sender a 502 instead.
  cfg.Divera.RetryMinutes = 15;
}

// Divera answering the first `failures` alarms with `failure`, and 200 after them.
void failFirst(testing::TestService& service, int failures, fakes::Reply failure) {
  // The handler outlives this call, so the counter is shared with it rather than captured by
  // reference.
  auto count = std::make_shared<std::atomic<int>>(0);
  service.divera().on("POST", "/api/v2/alarms", [count, failures, failure](const fakes::RecordedRequest&) {
    // fetch_add returns the count before this request: with failures = 1 the first request sees 0
    // and fails, the second sees 1 and gets the 200.
    if (count->fetch_add(1) < failures) return failure;
    return fakes::Reply{.body = std::string(kDiveraReply)};
  });
}

// Runs the handler in the calling thread without a socket, so the reply is complete when this
// returns.
http::Response deliver(testing::TestService& service, std::string_view text = "Halle") {
  return service.handler()(
      testing::makeRequest("POST", "/in/webhook/alarm?token=" + std::string(kWebhookToken), text));
}

http::Response asAdmin(testing::TestService& service, std::string_view method, std::string_view target) {
  // The session is signed with the secret and user name of the current settings, so it also fits
  // after a test has called update. It runs for an hour from now, far longer than a test.
  const std::shared_ptr<const config::Config> cfg = service.store().snapshot();
  const std::string token = auth::SignSession(cfg->Server.SessionSecret, cfg->Server.AdminUsername,
                                              {.seconds = base::now().seconds + 3600})
                                .value();
  return service.handler()(testing::makeRequest(method, target, "", {{"Cookie", "ks_session=" + token}}));
}

std::vector<journal::Waiting> waiting(testing::TestService& service) {
  // Returns at most 100 deliveries, well above what a test here queues, so the size of the result
  // is the full depth of the outbox.
  return service.services().outbox()->waiting(100).value();
}

template <class Condition>
bool eventually(Condition condition) {
  // Polls up to 500 times at 20 ms, about ten seconds, and then asks once more for the result. The
  // condition is therefore evaluated repeatedly and must not change anything.
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(20ms);
  return condition();
}

TEST(Outbox, APassingFailureIsAnswered202AndSentAgainInMappingOrder) {
  testing::TestService service(retryingSetup);
  failFirst(service, 1, fakes::Reply{.status = 503, .body = "busy"});

  const http::Response reply = deliver(service);
  EXPECT_EQ(reply.status, 202);
  // Both rules count as queued: a because it failed, b because sending it now would let it
  // overtake a. No rule has a result yet, so the list is empty.
  EXPECT_EQ(reply.body, "{\"ok\":true,\"queued\":2,\"results\":[]}\n");
  ASSERT_EQ(service.divera().requests().size(), 1u) << "b was not tried behind a failed a";
  auto queued = waiting(service);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].mappingId, "a");
  // The attempt made while the sender was waiting is already counted.
  EXPECT_EQ(queued[0].attempts, 1);
  EXPECT_EQ(queued[0].lastStatus, 503);
  EXPECT_EQ(queued[1].mappingId, "b");

  // "Jetzt senden" on the second brings the first along, and both go in their order.
  EXPECT_EQ(asAdmin(service, "POST", "/ui/api/outbox/" + std::to_string(queued[1].id) + "/send").status, 200);
  // Three requests in all: a's failed one, a again, then b.
  ASSERT_TRUE(service.divera().waitForRequests(3, 10s));
  // Divera having seen the last request does not mean that its reply has been dealt with, so the
  // test also waits for the outbox to empty before it reads the journal.
  ASSERT_TRUE(eventually([&] { return waiting(service).empty(); }));
  const auto requests = service.divera().requests();
  EXPECT_EQ(requests[1].body, requests[0].body) << "the request as first built";
  EXPECT_NE(requests[2].body.find(R"("notification_type":3,)"), std::string::npos) << requests[2].body;

  // The entry of the message holds every attempt and, once all went out, says delivered.
  journal::Journal& j = service.services().journal();
  // Entries must be written out before they can be listed.
  ASSERT_TRUE(j.flush());
  auto page = j.list({});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  const journal::Entry& entry = page->entries[0].entry;
  EXPECT_EQ(entry.outcome, journal::Outcome::Delivered);
  // The entry keeps the status the sender was given, though its outcome has since moved on to
  // delivered.
  EXPECT_EQ(entry.replyStatus, 202);
  ASSERT_EQ(entry.deliveries.size(), 3u);
  EXPECT_EQ(entry.deliveries[0].status, 503);
  EXPECT_EQ(entry.deliveries[1].mappingId, "a");
  EXPECT_EQ(entry.deliveries[2].mappingId, "b");
  EXPECT_EQ(entry.deliveries[2].status, 200);
}

TEST(Outbox, ResultsBeforeTheFailureStandAndRetryAfterSetsTheNextAttempt) {
  testing::TestService service(retryingSetup);
  auto count = std::make_shared<std::atomic<int>>(0);
  service.divera().on("POST", "/api/v2/alarms", [count](const fakes::RecordedRequest&) {
    // The first request is a's and succeeds; the next is b's and meets the 429, so just b is left
    // to queue.
    if (count->fetch_add(1) == 0) return fakes::Reply{.body = std::string(kDiveraReply)};
    return fakes::Reply{.status = 429, .body = "slow down", .headers = {{"Retry-After", "120"}}};
  });
  // Taken before the delivery, so the measured wait cannot come out below the 120 seconds of
  // Retry-After. The upper limit leaves five seconds for the delivery itself.
  const base::Instant before = base::now();
  const http::Response reply = deliver(service);
  EXPECT_EQ(reply.status, 202);
  EXPECT_TRUE(reply.body.starts_with(R"({"ok":true,"queued":1,"results":[{"mapping_id":"a",)")) << reply.body;
  const auto queued = waiting(service);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].mappingId, "b");
  const auto wait = base::between(before, queued[0].nextAttemptAt);
  EXPECT_GE(wait, 120s);
  EXPECT_LT(wait, 125s);
}

TEST(Outbox, QueuedRulesDecideAsWhenReachedAndAQueuedOneKeepsItsRepeatMark) {
  testing::TestService service([](config::Config& cfg) {
    retryingSetup(cfg);
    config::Mapping never = probeMapping("never");
    // Renders to nothing for the message "Halle" sent below, so this rule does not apply. It
    // stands between the two others to show that rules behind a failure are still judged one by
    // one before they are queued.
    never.ConditionTemplate = "{{if eq .Message \"nie\"}}ja{{end}}";
    config::Mapping first = probeMapping("a");
    first.RepeatS = 3600;
    cfg.Mappings = std::vector<config::Mapping>{first, never, probeMapping("c")};
  });
  // More failures than the test can use up, so nothing leaves the outbox while it is being
  // counted.
  failFirst(service, 1000, fakes::Reply{.status = 503, .body = "busy"});
  const http::Response reply = deliver(service);
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "{\"ok\":true,\"queued\":2,\"results\":[]}\n")
      << "the rule whose condition fails is left out";
  const auto queued = waiting(service);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].mappingId, "a");
  EXPECT_EQ(queued[1].mappingId, "c");

  // The same message again: a is on its way, so it counts as sent and is held back.
  const http::Response again = deliver(service);
  EXPECT_EQ(again.status, 202);
  EXPECT_NE(again.body.find(R"("mapping_id":"a",)"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(R"("suppressed":true)"), std::string::npos) << again.body;
  // Two from the first message and one from the second; a held back as a repeat adds none.
  EXPECT_EQ(waiting(service).size(), 3u) << "only c of the second message waits";
}

TEST(Outbox, AnAlarmCreatedOnRetryIsClosedByItsKeyAndAClosedOneForgotten) {
  testing::TestService service([](config::Config& cfg) {
    retryingSetup(cfg);
    config::Mapping open = probeMapping("open");
    // Both rules render the same key for the same source, which is how the close finds the alarm
    // it belongs to.
    open.KeyTemplate = "{{.Source}}";
    open.ConditionTemplate = R"({{if eq .Message "Feuer"}}ja{{end}})";
    config::Mapping close = probeMapping("close");
    close.Target = "close";
    close.KeyTemplate = "{{.Source}}";
    // The two conditions exclude each other, so a message reaches one rule: "Feuer" opens and
    // "aus" closes.
    close.ConditionTemplate = R"({{if eq .Message "aus"}}ja{{end}})";
    cfg.Mappings = std::vector<config::Mapping>{open, close};
  });
  // Both the alarm and its close first meet a busy Divera.
  service.divera().on("POST", "/api/v2/alarms",
                      [count = std::make_shared<std::atomic<int>>(0)](const fakes::RecordedRequest&) {
                        if (count->fetch_add(1) == 0) return fakes::Reply{.status = 503, .body = "busy"};
                        // The id appears in this reply alone, and this reply goes to the retry. A
                        // close sent to /close/4711 therefore proves that the id was kept from
                        // there.
                        return fakes::Reply{.body = R"({"success":true,"data":{"id":4711}})"};
                      });
  service.divera().on("POST", "/api/v2/alarms/close/4711",
                      [count = std::make_shared<std::atomic<int>>(0)](const fakes::RecordedRequest&) {
                        if (count->fetch_add(1) == 0) return fakes::Reply{.status = 503, .body = "busy"};
                        return fakes::Reply{.body = std::string(kDiveraReply)};
                      });
  gateway::OutboxWorker& worker = *service.services().outboxWorker();
  // Sends the one waiting delivery now and waits until the worker has counted it. The argument is
  // the worker's count so far: 0 before the alarm, 1 before its close. A failed ASSERT in here
  // leaves the lambda, not the test.
  const auto sendAgain = [&](uint64_t deliveredBefore) {
    const auto queued = waiting(service);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_EQ(asAdmin(service, "POST", "/ui/api/outbox/" + std::to_string(queued[0].id) + "/send").status,
              200);
    ASSERT_TRUE(eventually([&] { return worker.delivered() > deliveredBefore; }));
  };

  ASSERT_EQ(deliver(service, "Feuer").status, 202);
  sendAgain(0);
  // The alarm the retry created is the one the resolving message closes.
  ASSERT_EQ(deliver(service, "aus").status, 202);
  // The refused alarm, its retry, and the first close, which is refused too and waits in its turn.
  ASSERT_EQ(service.divera().requests().size(), 3u);
  EXPECT_EQ(service.divera().requests()[2].path, "/api/v2/alarms/close/4711");
  sendAgain(1);
  // Closed on retry, it is forgotten: nothing is left to close.
  const http::Response nothingOpen = deliver(service, "aus");
  // 200 and not 202: the rule is held back, so there is nothing to queue, and the count of
  // requests below stays at four.
  EXPECT_EQ(nothingOpen.status, 200);
  EXPECT_NE(nothingOpen.body.find(R"("suppressed":true)"), std::string::npos) << nothingOpen.body;
  EXPECT_EQ(service.divera().requests().size(), 4u);
}

TEST(Outbox, AttemptsGoWithTheSettingsOfTheirMoment) {
  testing::TestService service(retryingSetup);
  // With a single rule there is one request per attempt, so requests[0] and requests[1] are the
  // same alarm before and after the change.
  service.update([](config::Config& cfg) { cfg.Mappings = std::vector<config::Mapping>{probeMapping("a")}; });
  // Divera is busy for the old key; only the mended one gets through.
  service.divera().on("POST", "/api/v2/alarms", [](const fakes::RecordedRequest& r) {
    const auto key = r.query.find("accesskey");
    // A query name maps to a list of values. Comparing the whole list also demands that the key is
    // sent exactly once.
    if (key != r.query.end() && key->second == std::vector<std::string>{"mended-key"}) {
      return fakes::Reply{.body = std::string(kDiveraReply)};
    }
    return fakes::Reply{.status = 503, .body = "busy"};
  });
  ASSERT_EQ(deliver(service).status, 202);
  // The administrator mends the access key; the waiting alarm goes out with it.
  service.update([](config::Config& cfg) { cfg.Divera.AccessKey = "mended-key"; });
  const auto queued = waiting(service);
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_EQ(asAdmin(service, "POST", "/ui/api/outbox/" + std::to_string(queued[0].id) + "/send").status, 200);
  ASSERT_TRUE(eventually([&] { return waiting(service).empty(); }));
  const auto requests = service.divera().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The access key comes from the settings at the time of the attempt, while the body is the one
  // kept from the first.
  EXPECT_EQ(requests[1].query.at("accesskey"), std::vector<std::string>{"mended-key"});
  EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST(Outbox, RefusalsAndSwitchedOffRetriesAnswer502AndQueueNothing) {
  struct Case {
    const char* name;
    int64_t retryMinutes;
    fakes::Reply failure;
  };
  // The first two are answers that a later attempt would not change, so they fail at once despite
  // 15 minutes of retries. The third would be queued if retries were on.
  const Case cases[] = {
      {"wrong access key", 15, {.status = 403, .body = "forbidden"}},
      {"bad request", 15, {.status = 400, .body = "bad"}},
      {"retries off", 0, {.status = 503, .body = "busy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case, so that the requests and the outbox are counted from zero.
    testing::TestService service(retryingSetup);
    service.update([&](config::Config& cfg) { cfg.Divera.RetryMinutes = c.retryMinutes; });
    // Just the first request fails, so an unwanted second one would succeed and show up in the
    // count below.
    failFirst(service, 1, c.failure);
    const http::Response reply = deliver(service);
    EXPECT_EQ(reply.status, 502);
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"Divera247 API HTTP )")) << reply.body;
    EXPECT_TRUE(waiting(service).empty());
    // Mended or not, nothing is sent again by surprise.
    std::this_thread::sleep_for(100ms);
    // One request also means that b was not sent after a was refused.
    EXPECT_EQ(service.divera().requests().size(), 1u);
  }
}

TEST(Outbox, AnOutboxThatCannotBeWrittenAnswers502) {
  struct Case {
    const char* name;
    bool fill;  // a full disk, else a file system that turned read-only
  };
  for (const Case c : {Case{"full disk", true}, Case{"read-only", false}}) {
    SCOPED_TRACE(c.name);
    // One mebibyte, small enough to fill quickly.
    testing::Tmpfs tmpfs(1 << 20);
    MOUNT_OR_SKIP(tmpfs);
    const std::string target = tmpfs.file("journal.db");
    // The link moves just the database to the small file system; the service's own directory stays
    // outside it and is not affected by the full or read-only state.
    testing::TestService service(
        retryingSetup, [&](const std::string& dir) { fs::create_symlink(target, dir + "/journal.db"); });
    // Repeats are held back for an hour: a message the outbox could not take is no repeat.
    service.update([](config::Config& cfg) {
      // Mappings is optional and may be dereferenced here because retryingSetup has set it.
      for (config::Mapping& m : *cfg.Mappings) m.RepeatS = 3600;
    });
    failFirst(service, 1000, fakes::Reply{.status = 503, .body = "busy"});
    // Whatever the journal still has to write goes to disk before the file system is filled or
    // locked, so the failure falls on the delivery under test.
    ASSERT_TRUE(service.services().journal().flush());
    if (c.fill) {
      std::ofstream filler(tmpfs.file("filler"), std::ios::binary);
      const std::string block(64 << 10, 'x');
      // Writes blocks of 64 KiB until the stream fails, after 16 at the latest. The file stays
      // when the stream closes, and so does the shortage of space.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    } else {
      ASSERT_TRUE(tmpfs.remount(true));
    }
    // At 200 KiB the message is larger than a block of the filler, so it cannot fit into a
    // remainder too small for one.
    const http::Response reply = deliver(service, std::string(200 << 10, 'y'));
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"Divera247 API HTTP 503: busy)")) << reply.body;
    EXPECT_TRUE(service.log().waitFor("outbox: ", 1s)) << service.log().text();
    const std::string same(200 << 10, 'y');
    EXPECT_EQ(deliver(service, same).status, 502);
    const auto requests = service.divera().requests();
    ASSERT_EQ(requests.size(), 2u);
    // Had the failed message left its repeat mark, a would be held back the second time and this
    // request would be b's, with another notification type in its body.
    EXPECT_EQ(requests[1].body, requests[0].body) << "the first rule's again, not held back as a repeat";
    if (!c.fill) {
      // The service is destroyed before tmpfs, in reverse order of declaration, so it still shuts
      // down on this file system and finds it writable.
      ASSERT_TRUE(tmpfs.remount(false));
    }
  }
}

TEST(Outbox, BeyondTheBoundOfDeliveriesInProgressMessagesAreQueued) {
  // One place for a delivery in progress, which the first message takes and holds.
  testing::TestService service(retryingSetup, {}, {.maxDeliveries = 1});
  service.update([](config::Config& cfg) { cfg.Mappings = std::vector<config::Mapping>{probeMapping("a")}; });
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Divera's reply is held until the test releases it, so the test decides how long the place
  // stays taken rather than relying on a delay.
  service.divera().on("POST", "/api/v2/alarms", [release](const fakes::RecordedRequest&) {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return fakes::Reply{.body = std::string(kDiveraReply)};
  });
  // Needs a thread of its own, since the handler does not return until Divera has answered.
  std::thread first([&] { EXPECT_EQ(deliver(service, "eins").status, 200); });
  // Without this wait "zwei" could get the place first and be the one that blocks.
  ASSERT_TRUE(service.divera().waitForRequests(1, 10s));

  const auto started = std::chrono::steady_clock::now();
  const http::Response queued = deliver(service, "zwei");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(queued.status, 202);
  // Queued without having been tried: the one request Divera has at this point is that of "eins".
  EXPECT_EQ(queued.body, "{\"ok\":true,\"queued\":1,\"results\":[]}\n");
  // Must come before the join, which would otherwise wait for a reply that is never released.
  release->store(true);
  first.join();
  // No request to send now is made here, unlike after a failure in the tests above; the worker
  // picks the delivery up by itself.
  ASSERT_TRUE(service.divera().waitForRequests(2, 10s)) << "sent by the worker at once";
  EXPECT_NE(service.divera().requests()[1].body.find("zwei"), std::string::npos);
}

TEST(Outbox, TheAdminAPIListsAndDiscardsWaitingDeliveries) {
  testing::TestService service(retryingSetup);
  // A 502 from Divera counts as a passing failure just as a 503 does, so both rules are queued.
  failFirst(service, 1000, fakes::Reply{.status = 502, .body = "gateway"});
  ASSERT_EQ(deliver(service).status, 202);

  const http::Response listed = asAdmin(service, "GET", "/ui/api/outbox");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("summary":{"waiting":2,"oldest_queued_at":")"), std::string::npos)
      << listed.body;
  EXPECT_NE(listed.body.find(R"("expired_24h":0,"retry_minutes":15})"), std::string::npos) << listed.body;
  // The two literals join into one text, so this also pins the order of the fields. The error
  // holds Divera's status and its body.
  EXPECT_NE(listed.body.find(R"("mapping_id":"a","mapping_name":"Probe a","kind":"alarm","attempts":1,)"
                             R"("last_status":502,"last_error":"Divera247 API HTTP 502: gateway",)"),
            std::string::npos)
      << listed.body;
  EXPECT_EQ(asAdmin(service, "GET", "/ui/api/outbox").status, 200);
  // Without the session cookie the request is redirected instead of answered.
  EXPECT_EQ(service.handler()(testing::makeRequest("GET", "/ui/api/outbox")).status, 303) << "gated";

  const auto queued = waiting(service);
  ASSERT_EQ(queued.size(), 2u);
  const std::string discard = "/ui/api/outbox/" + std::to_string(queued[0].id) + "/discard";
  EXPECT_EQ(asAdmin(service, "POST", discard).status, 200);
  // An id that is well formed but no longer waiting gives 404; one that is not a number gives 400.
  EXPECT_EQ(asAdmin(service, "POST", discard).status, 404) << "gone already";
  EXPECT_EQ(asAdmin(service, "POST", "/ui/api/outbox/x/discard").status, 400);
  // Discarding a leaves b waiting, although both came from one message.
  EXPECT_EQ(waiting(service).size(), 1u);
  EXPECT_TRUE(service.log().waitFor("outbox: delivery " + std::to_string(queued[0].id) + " discarded", 1s));

  journal::Journal& j = service.services().journal();
  // The query below goes through a second connection to the same file, so the event must have been
  // written before it is opened.
  ASSERT_TRUE(j.flush());
  auto db = journal::Database::open(service.dir() + "/journal.db", journal::Database::Mode::ReadWrite);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->queryText("SELECT kind || ' ' || detail FROM admin_events").value(),
            "outbox_discarded delivery " + std::to_string(queued[0].id));
}

TEST(Outbox, MetricsShowDepthAttemptsAndExpiries) {
  testing::TestService service(retryingSetup);
  service.update([](config::Config& cfg) { cfg.Server.MetricsToken = "m-token"; });
  failFirst(service, 1000, fakes::Reply{.status = 503, .body = "busy"});
  ASSERT_EQ(deliver(service).status, 202);
  const http::Response metrics =
      service.handler()(testing::makeRequest("GET", "/metrics", "", {{"Authorization", "Bearer m-token"}}));
  // The line breaks on both sides tie the match to a whole line, so 2 does not match 20.
  EXPECT_NE(metrics.body.find("\nkestrune_outbox_waiting_deliveries 2\n"), std::string::npos) << metrics.body;
  // Divera has had one request already, but that was made while the sender waited. This counter
  // takes in the attempts made from the outbox, unlike the attempts of a waiting delivery, which
  // start at 1.
  EXPECT_NE(metrics.body.find("\nkestrune_outbox_attempts_total 0\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("\nkestrune_outbox_expired_total 0\n"), std::string::npos) << metrics.body;
}

}  // namespace
}  // namespace kestrune::httpserver
