// GET /metrics: only for the configured bearer token, and the counters, the
// histogram and the gauges that the service's requests move.
#include "httpserver/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/ingress_fixture.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using namespace ingress_testing;

constexpr std::string_view kMetricsToken = "scrape-me-9f2";

// An empty `authorization` sends no header at all, which is a different case from a header holding
// only the scheme, "Bearer ".
http::Response scrape(testing::TestService& service, std::string_view authorization) {
  if (authorization.empty()) return service.handler()(testing::makeRequest("GET", "/metrics"));
  return service.handler()(testing::makeRequest("GET", "/metrics", "", {{"Authorization", authorization}}));
}

TEST(MetricsRoute, AnswersOnlyTheConfiguredBearerToken) {
  testing::TestService service;
  const std::string bearer = "Bearer " + std::string(kMetricsToken);
  // Without a configured token the route is not there at all, whatever the request brings.
  EXPECT_EQ(scrape(service, "").status, 404);
  // With no token configured, an empty bearer token must not count as equal to the empty setting.
  EXPECT_EQ(scrape(service, "Bearer ").status, 404);

  // The setting changes while the service runs and applies to the next request: the same route
  // that answered 404 now answers 401 or 200.
  service.update([](config::Config& cfg) { cfg.Server.MetricsToken = kMetricsToken; });
  // The wrong token differs from the right one in its last character only, and the prefix lacks
  // just the ending, so a comparison that stops early would let one of them in. The scheme is
  // matched without regard to letter case, as HTTP asks; the token is not varied that way here.
  const struct {
    const char* name;
    std::string authorization;
    int status;
  } cases[] = {
      {"no header", "", 401},
      {"empty token", "Bearer ", 401},
      {"wrong token", "Bearer scrape-me-9f3", 401},
      {"a prefix of it", "Bearer scrape-me", 401},
      {"as Basic credentials", "Basic OnNjcmFwZS1tZS05ZjI=", 401},
      {"the token", bearer, 200},
      {"scheme in other letter case", "bearer " + std::string(kMetricsToken), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response reply = scrape(service, c.authorization);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      // A refusal must not carry metrics in its body either.
      EXPECT_EQ(reply.body.find("kestrune_"), std::string::npos);
    }
  }
  EXPECT_EQ(scrape(service, bearer).headers.get("Content-Type"), kMetricsContentType);
}

TEST(MetricsRoute, CountsIngressRefusedSendersAndDiveraRequests) {
  testing::TestService service([](config::Config& cfg) {
    ingressSetup(cfg);
    cfg.Server.MetricsToken = kMetricsToken;
  });
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = R"({"success":true})"});
  const auto send = [&](const std::string& target) {
    return service.handler()(testing::makeRequest("POST", target, "Halle")).status;
  };
  EXPECT_EQ(send("/in/webhook/a?token=" + std::string(kWebhookToken)), 200);
  EXPECT_EQ(send("/in/webhook/a?token=" + std::string(kWebhookToken)), 200);
  // Counted as refused for its source and not among the delivered requests, which stay at 2.
  EXPECT_EQ(send("/in/webhook/a?token=wrong"), 401);
  // Switched on only after the two webhook deliveries, so the ntfy request alone counts as
  // `dry_run` and the number of Divera requests stays at 2.
  service.update([](config::Config& cfg) { cfg.Divera.DryRun = true; });
  EXPECT_EQ(send("/in/ntfy/a?token=" + std::string(kNtfyToken)), 200);
  // Writes out pending journal records before the scrape, which expects a journal size other than
  // 0.
  ASSERT_TRUE(service.services().journal().flush());

  const std::string text = scrape(service, "Bearer " + std::string(kMetricsToken)).body;
  // Lines are matched as exact text, with the labels in the order the output uses. The newline at
  // the end belongs to the match: without it a value of 2 would also be found in 20.
  for (const char* line : {
           "# TYPE kestrune_ingress_requests_total counter\n",
           "kestrune_ingress_requests_total{outcome=\"delivered\",source=\"webhook\"} 2\n",
           "kestrune_ingress_requests_total{outcome=\"dry_run\",source=\"ntfy\"} 1\n",
           "kestrune_ingress_refused_total{source=\"webhook\"} 1\n",
           // The dry run sent nothing to Divera.
           "kestrune_divera_requests_total{kind=\"alarm\",status=\"2xx\"} 2\n",
           "# TYPE kestrune_divera_request_duration_seconds histogram\n",
           "kestrune_divera_request_duration_seconds_count{kind=\"alarm\"} 2\n",
           "kestrune_divera_request_duration_seconds_bucket{kind=\"alarm\",le=\"+Inf\"} 2\n",
           "# TYPE kestrune_journal_dropped_records_total counter\nkestrune_journal_dropped_records_total "
           "0\n",
           "# TYPE kestrune_journal_bytes gauge\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("kestrune_journal_bytes 0\n"), std::string::npos) << text;
}

// Status 0 stands for a request without an HTTP answer and is reported as "none". 404 and 429 fall
// together into 4xx, and the two 503 into 5xx.
TEST(Metrics, StatusClassesAndWorkerThreads) {
  Metrics metrics({});
  // Six requests of 0.25 s add up to the sum of 1.5. A bucket includes its upper bound, so all six
  // are in le="0.25" and none is in le="0.1".
  for (int64_t status : {0, 201, 404, 429, 503, 503}) metrics.countDivera("news", status, 250ms);
  // The gauge's value comes from this callback, so the text must show its 3.
  metrics.watchWorkers([] { return size_t{3}; });
  const std::string text = metrics.text();
  for (const char* line : {
           "kestrune_divera_requests_total{kind=\"news\",status=\"none\"} 1\n",
           "kestrune_divera_requests_total{kind=\"news\",status=\"2xx\"} 1\n",
           "kestrune_divera_requests_total{kind=\"news\",status=\"4xx\"} 2\n",
           "kestrune_divera_requests_total{kind=\"news\",status=\"5xx\"} 2\n",
           "kestrune_divera_request_duration_seconds_bucket{kind=\"news\",le=\"0.1\"} 0\n",
           "kestrune_divera_request_duration_seconds_bucket{kind=\"news\",le=\"0.25\"} 6\n",
           "kestrune_divera_request_duration_seconds_sum{kind=\"news\"} 1.5\n",
           "# TYPE kestrune_worker_threads gauge\nkestrune_worker_threads 3\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // Readings left empty leave their metrics out.
  EXPECT_EQ(text.find("kestrune_journal_"), std::string::npos);
}

// Series are found again without a lock once seen; threads that meet a series for
// the first time together must still all count into the one series, and more label
// values than the fast list holds must still be counted.
TEST(Metrics, CountsFromManyThreadsIntoOneSeriesEach) {
  Metrics metrics({});
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  {
    // The vector dies at the end of this block and each `jthread` joins in its destructor, so all
    // counting is over before the text is read. Without the block the totals could still be
    // moving.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Even and odd rounds alternate between two sources, so the threads meet on both series
        // from their first rounds on.
        for (int i = 0; i < kEach; ++i) metrics.countIngress(i % 2 == 0 ? "ntfy" : "gotify", "delivered");
      });
    }
  }
  for (int i = 0; i < 100; ++i) metrics.countRefused("source-" + std::to_string(i));
  // Counts a late series once more: it must be found again and reach 2, not appear a second time
  // with 1.
  metrics.countRefused("source-99");
  const std::string text = metrics.text();
  // 8 threads with 500 rounds each make 4000 counts, half of them for each source: 2000.
  const std::string half = std::to_string(kThreads * kEach / 2);
  // The plain literals are wrapped in `std::string` because the elements of a braced list in a
  // range-for must share one type.
  for (const std::string& line : {
           "kestrune_ingress_requests_total{outcome=\"delivered\",source=\"ntfy\"} " + half + "\n",
           "kestrune_ingress_requests_total{outcome=\"delivered\",source=\"gotify\"} " + half + "\n",
           std::string("kestrune_ingress_refused_total{source=\"source-0\"} 1\n"),
           std::string("kestrune_ingress_refused_total{source=\"source-99\"} 2\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

}  // namespace
}  // namespace kestrune::httpserver
